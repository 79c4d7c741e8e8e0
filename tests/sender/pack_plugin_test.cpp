/*
 * Checks loading a packing plug-in library into a PackPluginBinding, dispatching a queue item by
 * its kind to the matching pack function, and releasing the binding. LoadPackPlugin fills the
 * module handle and function pointers, PackWithPlugin appends the plug-in's output to a string and
 * reports success, and ReleasePackPlugin runs finalize and clears the binding. A test plug-in
 * exports call counters and answers according to the device id, so each outcome can be seen from
 * outside.
 */
#include "sender/pack_plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/platform.h"
#include "test_plugin_paths.h"

namespace larkway {
namespace {

// One test plug-in exports every function; the other exports only the GPS packer.
const std::wstring kFullPlugin = test_plugins::FullPluginPath();
const std::wstring kGpsOnlyPlugin = test_plugins::GpsOnlyPluginPath();

// Zeroes the whole item first and copies at most size-1 bytes, so ids and names stay terminated
// even when too long.
QueueItem ItemOf(uint32_t kind, const char* deviceId, const char* deviceName = "") {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = kind;
  std::strncpy(item.deviceId, deviceId, sizeof(item.deviceId) - 1);
  std::strncpy(item.deviceName, deviceName, sizeof(item.deviceName) - 1);
  return item;
}

// Returns -1 when the counter is not exported, so a missing export fails the comparisons instead
// of crashing.
int32_t PluginCounter(void* module, const char* name) {
  auto fn = reinterpret_cast<int32_t (*)()>(platform::SharedLibrarySymbol(module, name));
  return fn ? fn() : -1;
}

TEST(PackPlugin, MissingOrUnnamedLibraryLeavesTheBindingUnloaded) {
  for (const std::wstring& path : {std::wstring(L""), std::wstring(L"no_such_pack_plugin_library"),
                                   kFullPlugin + L".missing"}) {
    PackPluginBinding binding;
    // Preset so the test shows a failed load clears the flag rather than leaving it.
    binding.loaded = true;  // cleared by the load
    LoadPackPlugin(binding, path);
    EXPECT_FALSE(binding.loaded);
    EXPECT_EQ(binding.module, nullptr);
    EXPECT_EQ(binding.initialize, nullptr);
    EXPECT_EQ(binding.packGpsData, nullptr);
    QueueItem item = ItemOf(1, "ABCDE");
    std::string out;
    // With no functions bound, packing fails and the output string is left untouched.
    EXPECT_FALSE(PackWithPlugin(binding, item, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(PackPlugin, LoadsAllFunctionsAndInitializesOnceEachLoad) {
  PackPluginBinding binding;
  LoadPackPlugin(binding, kFullPlugin);
  ASSERT_TRUE(binding.loaded) << "cannot load the test plug-in";
  EXPECT_NE(binding.module, nullptr);
  EXPECT_NE(binding.initialize, nullptr);
  EXPECT_NE(binding.finalize, nullptr);
  EXPECT_NE(binding.packGpsData, nullptr);
  EXPECT_NE(binding.packAlarmData, nullptr);
  EXPECT_NE(binding.packTransportData, nullptr);

  void* module = binding.module;
  const int32_t inits = PluginCounter(module, "TestPlugin_InitCount");
  const int32_t finals = PluginCounter(module, "TestPlugin_FinalizeCount");
  EXPECT_GE(inits, 1);

  // The count read through the first handle rises by one, so the second load reaches the same
  // mapped library and initializes it again.
  PackPluginBinding second;
  LoadPackPlugin(second, kFullPlugin);
  EXPECT_EQ(PluginCounter(module, "TestPlugin_InitCount"), inits + 1);

  ReleasePackPlugin(second);
  EXPECT_FALSE(second.loaded);
  EXPECT_EQ(second.finalize, nullptr);
  ReleasePackPlugin(binding);
  // Finalize ran once per release; the library itself stays mapped.
  EXPECT_EQ(PluginCounter(module, "TestPlugin_FinalizeCount"), finals + 2);
}

TEST(PackPlugin, OutputIsCutAtTheLengthAndAtTheFirstNul) {
  PackPluginBinding binding;
  LoadPackPlugin(binding, kFullPlugin);
  ASSERT_TRUE(binding.loaded);
  // By the expected results, a reported length of 1023 appends 1023 bytes while 1024, 5000 and a
  // negative length fail with nothing appended. The 1024-byte capacity seen in the ECHO test is
  // thus a hard limit. An embedded NUL cuts the output, so EMBEDDED appends only AB.
  const struct {
    const char* deviceId;
    bool ok;
    std::string appended;
  } cases[] = {
      {"ABCDE", true, "ABCDE"},
      {"EMBEDDED", true, "AB"},
      {"NOWRITE", true, ""},
      {"LEN1023", true, std::string(1023, 'Q')},
      {"FAIL", false, ""},
      {"LEN5000", false, ""},
      {"LENNEG", false, ""},
      {"LEN1024", false, ""},
      {"UNKNOWN", false, ""},
  };
  // Kinds 1, 2 and 3 reach the GPS, alarm and transport packers; each must cut and reject output
  // the same way.
  for (uint32_t kind : {1u, 2u, 3u}) {
    for (const auto& tc : cases) {
      QueueItem item = ItemOf(kind, tc.deviceId);
      // The prefix shows the output is appended, and left exactly as it was on failure.
      std::string out = "pre|";
      EXPECT_EQ(PackWithPlugin(binding, item, out), tc.ok) << tc.deviceId << " kind " << kind;
      EXPECT_EQ(out, "pre|" + tc.appended) << tc.deviceId << " kind " << kind;
    }
  }
  ReleasePackPlugin(binding);
}

TEST(PackPlugin, PassesTheWholeItemWithLengthZeroAndAZeroedAlarmBuffer) {
  PackPluginBinding binding;
  LoadPackPlugin(binding, kFullPlugin);
  ASSERT_TRUE(binding.loaded);
  for (uint32_t kind : {1u, 2u, 3u}) {
    // The plug-in receives the whole item: its kind, the 1024-byte capacity, an initial length of
    // 0 and the device name.
    QueueItem item = ItemOf(kind, "ECHO", "Truck 9");
    std::string out;
    EXPECT_TRUE(PackWithPlugin(binding, item, out));
    EXPECT_EQ(out, "kind=" + std::to_string(kind) + " cap=1024 len=0 name=Truck 9");
  }
  // For the alarm kind the plug-in reports zero, showing the buffer arrives zeroed.
  QueueItem alarm = ItemOf(2, "ZEROCHK");
  std::string out;
  EXPECT_TRUE(PackWithPlugin(binding, alarm, out));
  EXPECT_EQ(out, "zero");

  // Kind 4 has no packer, so it fails and appends nothing.
  QueueItem other = ItemOf(4, "ABCDE");
  out.clear();
  EXPECT_FALSE(PackWithPlugin(binding, other, out));
  EXPECT_TRUE(out.empty());
  ReleasePackPlugin(binding);
}

TEST(PackPlugin, GpsOnlyPluginDropsAlarmAndPortData) {
  PackPluginBinding binding;
  LoadPackPlugin(binding, kGpsOnlyPlugin);
  ASSERT_TRUE(binding.loaded);
  // Initialize and finalize are optional: the load succeeds with them null.
  EXPECT_EQ(binding.initialize, nullptr);
  EXPECT_EQ(binding.finalize, nullptr);
  EXPECT_NE(binding.packGpsData, nullptr);
  EXPECT_EQ(binding.packAlarmData, nullptr);
  EXPECT_EQ(binding.packTransportData, nullptr);

  std::string out;
  QueueItem status = ItemOf(1, "ABCDE");
  EXPECT_TRUE(PackWithPlugin(binding, status, out));
  QueueItem alarm = ItemOf(2, "ABCDE");
  // Kinds without a bound packer fail without appending, so the output holds only the first item's
  // text.
  EXPECT_FALSE(PackWithPlugin(binding, alarm, out));
  QueueItem port = ItemOf(3, "ABCDE");
  EXPECT_FALSE(PackWithPlugin(binding, port, out));
  EXPECT_EQ(out, "ABCDE");
  ReleasePackPlugin(binding);
  EXPECT_FALSE(binding.loaded);
}

}  // namespace
}  // namespace larkway
