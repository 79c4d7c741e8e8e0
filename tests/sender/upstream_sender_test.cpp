/*
 * Tests UpstreamSender's queue and its plug-in handling. The queue tests check how Configure turns
 * the device, alarm and port-type lists into tables, which items Offer and the Push calls accept
 * or queue, the queue's size bound, how TakeBatch takes items, and a producer and consumer working
 * at once. Helpers build QueueItems by zeroing them and copying typed records in and out of the
 * raw record bytes. The ownership test reads the call counters that the test pack plug-in exports,
 * to follow when the sender loads and releases its binding.
 */
#include "sender/upstream_sender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_capture.h"
#include "base/file_log.h"
#include "base/platform.h"
#include "format/port_alarm_command.h"
#include "test_plugin_paths.h"

namespace larkway {
namespace {

// "部标设备数据转发，设备号：" in GBK.
const std::string kPushGbk =
    "\xB2\xBF\xB1\xEA\xC9\xE8\xB1\xB8\xCA\xFD\xBE\xDD\xD7\xAA\xB7\xA2\xA3\xAC\xC9\xE8\xB1\xB8\xBA\xC5\xA3\xBA";

// Builds a zeroed item whose device id is also copied to the start of record, so a typed record
// read from it carries the same id. At most 31 id bytes are copied and the rest stays zero.
QueueItem BlankItem(uint32_t kind, const std::string& id) {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = kind;
  std::memcpy(item.deviceId, id.data(), id.size() < 31 ? id.size() : 31);
  std::memcpy(item.record, item.deviceId, sizeof(item.deviceId));
  return item;
}

// The record is copied out to a typed struct, changed, and copied back, so the raw bytes are never
// read through a cast pointer and the id bytes laid down by BlankItem are kept.
QueueItem StatusItem(const std::string& id, uint32_t mileage = 0) {
  QueueItem item = BlankItem(QUEUE_ITEM_STATUS, id);
  VehicleStatusRecord r;
  std::memcpy(&r, item.record, sizeof(r));
  r.status.mileage = mileage;
  std::memcpy(item.record, &r, sizeof(r));
  return item;
}

// Same copy-out and copy-back as StatusItem, filling the alarm type, the alarm info and the status
// mileage.
QueueItem AlarmItem(const std::string& id, int16_t type, int16_t info = 0, uint32_t mileage = 0) {
  QueueItem item = BlankItem(QUEUE_ITEM_ALARM, id);
  VehicleAlarmRecord r;
  std::memcpy(&r, item.record, sizeof(r));
  r.alarmType = type;
  r.alarmInfo = info;
  r.status.mileage = mileage;
  std::memcpy(item.record, &r, sizeof(r));
  return item;
}

QueueItem PortItem(const std::string& id, uint32_t dataType) {
  QueueItem item = BlankItem(QUEUE_ITEM_PORT_DATA, id);
  PortDataRecord r;
  std::memcpy(&r, item.record, sizeof(r));
  r.dataType = dataType;
  std::memcpy(item.record, &r, sizeof(r));
  return item;
}

// Reads the mileage as a status record, which is how the tests mark and check item order.
uint32_t MileageOf(const QueueItem& item) {
  VehicleStatusRecord r;
  std::memcpy(&r, item.record, sizeof(r));
  return r.status.mileage;
}

// Every kind is switched on, so a test that needs a kind off clears its flag after this call.
ServerSettings SettingsFor(const wchar_t* devices, const wchar_t* alarms = L"", const wchar_t* types = L"") {
  ServerSettings s;
  s.DeviceIDs = devices;
  s.AlarmTypes = alarms;
  s.TransparentPortDataTypes = types;
  s.SendStatus = true;
  s.SendAlarm = true;
  s.SendTransparentPortData = true;
  return s;
}

using Ranges = std::vector<std::pair<std::string, std::string>>;

Ranges RangesOf(const std::vector<DeviceRange>& ranges) {
  Ranges out;
  for (const DeviceRange& r : ranges) out.emplace_back(r.first, r.last);
  return out;
}

// ---- Offer and the sender's queue -----------------------------------------

class SenderTest : public ::testing::Test {
 protected:
  bool HasPosition(const std::string& id, uint32_t* mileage = nullptr) {
    StatusBlock block;
    if (!positions.FindPosition(id, block)) return false;
    if (mileage) *mileage = block.mileage;
    return true;
  }

  LastPositions positions;
};

TEST_F(SenderTest, ConfigureBuildsTheTables) {
  UpstreamSender sender;
  ServerSettings s = SettingsFor(L"100, 200-299", L"<all>", L"3,5-6");
  s.Port = 9;
  sender.Configure(s, SenderSources{&positions});
  EXPECT_EQ(sender.Settings().Port, 9);
  // A single id becomes a one-element range, and the space after the comma is ignored.
  EXPECT_EQ(RangesOf(sender.Queue().DeviceRanges()), (Ranges{{"100", "100"}, {"200", "299"}}));
  EXPECT_FALSE(sender.Queue().AllDevices());
  EXPECT_TRUE(sender.Queue().AllAlarmTypes());
  EXPECT_TRUE(sender.Queue().AlarmTypes().empty());
  EXPECT_FALSE(sender.Queue().AllDataTypes());
  // "3,5-6" yields two entries, so a range counts as one entry and is not expanded to 5 and 6.
  EXPECT_EQ(sender.Queue().DataTypes().size(), 2u);

  UpstreamSender everyone;
  // "<All>" is matched without regard to case, with the spaces around it trimmed.
  everyone.Configure(SettingsFor(L"  <All>  "), SenderSources{&positions});
  EXPECT_TRUE(everyone.Queue().AllDevices());
  EXPECT_TRUE(everyone.Queue().Offer(StatusItem("anything")));
}

TEST_F(SenderTest, OfferTellsWhetherTheDeviceIsServed) {
  UpstreamSender sender;
  ServerSettings s = SettingsFor(L"D1,D2", L"11302,7", L"40");
  s.SendAlarm = false;
  sender.Configure(s, SenderSources{&positions});

  // Offer's result says whether the device is served, not whether the item was queued; an unserved
  // device gives false and queues nothing.
  EXPECT_FALSE(sender.Queue().Offer(StatusItem("D3")));
  EXPECT_EQ(sender.Queue().QueuedCount(), 0u);
  // Alarms are switched off: the device is still served.
  EXPECT_TRUE(sender.Queue().Offer(AlarmItem("D1", 7)));
  EXPECT_EQ(sender.Queue().QueuedCount(), 0u);
  // A port data type that is not subscribed: served, not queued.
  EXPECT_TRUE(sender.Queue().Offer(PortItem("D1", 41)));
  EXPECT_EQ(sender.Queue().QueuedCount(), 0u);
  // An unknown kind: served, nothing queued.
  EXPECT_TRUE(sender.Queue().Offer(BlankItem(9, "D2")));
  EXPECT_EQ(sender.Queue().QueuedCount(), 0u);

  EXPECT_TRUE(sender.Queue().Offer(StatusItem("D2")));
  EXPECT_TRUE(sender.Queue().Offer(PortItem("D1", 40)));
  EXPECT_EQ(sender.Queue().QueuedCount(), 2u);
}

// The dispatcher hands over the node itself: it leaves the source list only
// when the item is queued, and items keep their order.
TEST_F(SenderTest, OfferMovesTheNodeOnlyWhenTheItemIsQueued) {
  UpstreamSender sender;
  ServerSettings s = SettingsFor(L"D1,D2");
  s.SendAlarm = false;
  sender.Configure(s, SenderSources{&positions});
  std::list<QueueItem> source;
  source.push_back(StatusItem("D3"));     // device not served
  source.push_back(AlarmItem("D1", 7));   // served, kind switched off
  source.push_back(StatusItem("D1", 1));  // queued
  source.push_back(StatusItem("D2", 2));  // queued

  struct Case {
    bool served;
    bool taken;
  };
  // Each row matches the item at the same place in source: served is Offer's result and taken says
  // whether the node left the list.
  const Case expected[] = {{false, false}, {true, false}, {true, true}, {true, true}};
  for (const Case& c : expected) {
    const size_t before = source.size();
    const auto at = source.begin();
    // taken starts true so the check proves that Offer writes false when it keeps the node.
    bool taken = true;
    EXPECT_EQ(sender.Queue().Offer(source, at, taken), c.served);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(source.size(), before - (c.taken ? 1 : 0));
    // A node that is not taken stays in source, so the test erases it itself to bring the next
    // item to the front.
    if (!c.taken) source.erase(at);
  }
  EXPECT_TRUE(source.empty());
  std::list<QueueItem> batch;
  // Only the two queued items come out, in the order they were offered.
  ASSERT_EQ(sender.Queue().TakeBatch(10, batch), 2u);
  EXPECT_EQ(MileageOf(batch.front()), 1u);
  EXPECT_EQ(MileageOf(batch.back()), 2u);
}

TEST_F(SenderTest, PushFiltersAndRecordsPositions) {
  UpstreamSender sender;
  sender.Configure(SettingsFor(L"<all>", L"11302, 3-5", L"<all>"), SenderSources{&positions});

  EXPECT_TRUE(sender.Queue().PushStatus(StatusItem("S1", 11)));
  uint32_t mileage = 0;
  EXPECT_TRUE(HasPosition("S1", &mileage));
  EXPECT_EQ(mileage, 11u);

  // Type 113 with info 2 gives code 11302, which is in the subscribed list, so the alarm is queued
  // and its position recorded.
  EXPECT_TRUE(sender.Queue().PushAlarm(AlarmItem("A1", 113, 2, 22)));  // code 11302
  EXPECT_TRUE(HasPosition("A1", &mileage));
  EXPECT_EQ(mileage, 22u);
  EXPECT_TRUE(sender.Queue().PushAlarm(AlarmItem("A2", 4)));
  // Codes 11303 and 11300 match neither 11302 nor 3-5, so they are rejected and leave no position
  // behind.
  EXPECT_FALSE(sender.Queue().PushAlarm(AlarmItem("A3", 113, 3)));  // code 11303
  EXPECT_FALSE(sender.Queue().PushAlarm(AlarmItem("A4", 113)));     // code 11300
  EXPECT_FALSE(HasPosition("A3"));
  EXPECT_FALSE(HasPosition("A4"));

  // Port data never records a position.
  EXPECT_TRUE(sender.Queue().PushPortData(PortItem("P1", 123456)));
  EXPECT_FALSE(HasPosition("P1"));
  EXPECT_EQ(sender.Queue().QueuedCount(), 4u);
  EXPECT_TRUE(sender.Queue().ItemQueued().IsSet());

  UpstreamSender quiet;
  ServerSettings off = SettingsFor(L"<all>", L"<all>", L"<all>");
  off.SendStatus = off.SendAlarm = off.SendTransparentPortData = false;
  quiet.Configure(off, SenderSources{&positions});
  // With every Send flag off, each push is refused, no position is recorded and the ItemQueued
  // event stays unset.
  EXPECT_FALSE(quiet.Queue().PushStatus(StatusItem("Q1")));
  EXPECT_FALSE(quiet.Queue().PushAlarm(AlarmItem("Q2", 1)));
  EXPECT_FALSE(quiet.Queue().PushPortData(PortItem("Q3", 1)));
  EXPECT_FALSE(HasPosition("Q1"));
  EXPECT_FALSE(HasPosition("Q2"));
  EXPECT_EQ(quiet.Queue().QueuedCount(), 0u);
  EXPECT_FALSE(quiet.Queue().ItemQueued().IsSet());
}

TEST_F(SenderTest, TracesStatusPushesOfTwelveCharacterIds) {
  UpstreamSender sender;
  sender.Configure(SettingsFor(L"<all>", L"<all>"), SenderSources{&positions});
  larkway::CaptureConsole();
  // An 11-character status id and a 12-character alarm id both print nothing; only the status push
  // below, whose id has 12 characters, writes a line.
  sender.Queue().PushStatus(StatusItem("12345678901"));
  sender.Queue().PushAlarm(AlarmItem("123456789012", 1));
  EXPECT_EQ(larkway::CapturedConsole(), "");

  larkway::CaptureConsole();
  sender.Queue().PushStatus(StatusItem("123456789012"));
  std::string out = larkway::CapturedConsole();
  const std::string tail = kPushGbk + "123456789012\n";
  ASSERT_GE(out.size(), tail.size());
  // Only the line's tail is compared, so the text before the GBK words is left unchecked apart
  // from its first character.
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out[0], '[');
}

TEST_F(SenderTest, QueueKeepsAtMost30001Items) {
  UpstreamSender sender;
  sender.Configure(SettingsFor(L"<all>"), SenderSources{&positions});
  // i runs from 0 to 30000, which is 30001 pushes and exactly fills the queue.
  for (uint32_t i = 0; i <= 30000; ++i) sender.Queue().PushStatus(StatusItem("C", i));
  EXPECT_EQ(sender.Queue().QueuedCount(), 30001u);
  EXPECT_EQ(sender.Queue().OverflowDrops(QUEUE_ITEM_STATUS), 0u);

  // The 30002nd push is counted as a status drop, and the queue stays at 30001.
  sender.Queue().PushStatus(StatusItem("C", 30001));
  EXPECT_EQ(sender.Queue().QueuedCount(), 30001u);
  EXPECT_EQ(sender.Queue().OverflowDrops(QUEUE_ITEM_STATUS), 1u);
  EXPECT_EQ(sender.Queue().OverflowDrops(QUEUE_ITEM_ALARM), 0u);

  std::list<QueueItem> batch;
  EXPECT_EQ(sender.Queue().TakeBatch(2, batch), 2u);
  // The batch starts at mileage 1, so the overflow dropped the oldest item (mileage 0) and kept
  // the new one.
  EXPECT_EQ(MileageOf(batch.front()), 1u);
  EXPECT_EQ(MileageOf(batch.back()), 2u);
  // 30001 minus the 2 taken leaves 29999.
  EXPECT_EQ(sender.Queue().QueuedCount(), 29999u);
}

TEST_F(SenderTest, TakeBatchTakesAtLeastOneAndAtMostTheLimit) {
  UpstreamSender sender;
  sender.Configure(SettingsFor(L"<all>"), SenderSources{&positions});
  std::list<QueueItem> batch;
  // An empty queue gives 0 and leaves batch untouched.
  EXPECT_EQ(sender.Queue().TakeBatch(5, batch), 0u);
  for (uint32_t i = 0; i < 6; ++i) sender.Queue().PushStatus(StatusItem("B", i));

  // Limits of 0 and -4 each still take one item. After those two and a batch of 3, one of the six
  // is left, so a limit of 50 takes only that one. Each call appends, so batch ends up holding all
  // six.
  EXPECT_EQ(sender.Queue().TakeBatch(0, batch), 1u);
  EXPECT_EQ(sender.Queue().TakeBatch(-4, batch), 1u);
  EXPECT_EQ(sender.Queue().TakeBatch(3, batch), 3u);
  EXPECT_EQ(sender.Queue().TakeBatch(50, batch), 1u);
  ASSERT_EQ(batch.size(), 6u);
  uint32_t expected = 0;
  // Appending across calls keeps the push order, 0 to 5.
  for (const QueueItem& item : batch) EXPECT_EQ(MileageOf(item), expected++);
}

TEST_F(SenderTest, OffersAndBatchesRunConcurrently) {
  UpstreamSender sender;
  sender.Configure(SettingsFor(L"<all>"), SenderSources{&positions});
  constexpr uint32_t kItems = 3000;
  std::thread producer([&] {
    // Offer is called from another thread while this one takes batches; the queue must keep every
    // item and its order.
    for (uint32_t i = 0; i < kItems; ++i) sender.Queue().Offer(StatusItem("T1", i));
  });
  uint32_t expected = 0;
  while (expected < kItems) {
    std::list<QueueItem> batch;
    // When the queue is empty the consumer waits on ItemQueued for at most 10 ms and then polls
    // again, so a missed signal costs only one short wait.
    if (sender.Queue().TakeBatch(7, batch) == 0) {
      sender.Queue().ItemQueued().WaitFor(10);
      continue;
    }
    // Mileage must rise by one per item across all batches, so any loss, duplicate or reorder
    // fails here.
    for (const QueueItem& item : batch) ASSERT_EQ(MileageOf(item), expected++);
  }
  producer.join();
  EXPECT_EQ(sender.Queue().QueuedCount(), 0u);
}

// ---- thread and plug-in ownership -----------------------------------------

std::wstring TestPluginPath() { return test_plugins::FullPluginPath(); }

// Loads the plug-in by the same path the sender uses, so the same module is returned and its
// static counters are read. This handle is never released, so the counts survive the sender's
// unloads. It returns -1 when the symbol is missing.
int32_t PluginCounter(const char* name) {
  void* module = platform::LoadSharedLibrary(TestPluginPath());
  auto fn = reinterpret_cast<int32_t (*)()>(platform::SharedLibrarySymbol(module, name));
  return fn ? fn() : -1;
}

TEST_F(SenderTest, StartsStopsAndReleasesItsPluginWhenDestroyed) {
  const int32_t inits = PluginCounter("TestPlugin_InitCount");
  const int32_t finals = PluginCounter("TestPlugin_FinalizeCount");
  ASSERT_GE(inits, 0);
  {
    UpstreamSender sender;
    ServerSettings s = SettingsFor(L"<all>");
    s.PackPlugin = TestPluginPath();
    sender.Configure(s, SenderSources{&positions});
    // Configure alone loads nothing; the binding appears only with LoadPackPluginForRun.
    EXPECT_EQ(sender.Link().PackPlugin(), nullptr);
    sender.Link().LoadPackPluginForRun();
    ASSERT_NE(sender.Link().PackPlugin(), nullptr);
    EXPECT_TRUE(sender.Link().PackPlugin()->loaded);
    // A new run replaces the binding and releases the old one.
    sender.Link().LoadPackPluginForRun();
    // Two loads give two Initialize calls, and replacing the first binding gives one Finalize.
    EXPECT_EQ(PluginCounter("TestPlugin_InitCount"), inits + 2);
    EXPECT_EQ(PluginCounter("TestPlugin_FinalizeCount"), finals + 1);

    sender.Start();
    sender.Queue().Offer(StatusItem("R1"));
    sender.RequestStop();
    sender.WaitStopped();
    // Stopping requires both RequestStop and WaitStopped before IsFinished holds.
    EXPECT_TRUE(sender.IsFinished());
    // The run loaded a binding of its own in place of the last one.
    EXPECT_EQ(PluginCounter("TestPlugin_InitCount"), inits + 3);
    EXPECT_EQ(PluginCounter("TestPlugin_FinalizeCount"), finals + 2);
  }
  // Destroying the sender finalizes the binding its run held, the third Finalize in all.
  EXPECT_EQ(PluginCounter("TestPlugin_FinalizeCount"), finals + 3);

  // Without a plug-in name the binding stays unloaded and nothing is called.
  UpstreamSender plain;
  plain.Configure(SettingsFor(L"<all>"), SenderSources{&positions});
  // With PackPlugin left empty, the returned binding reports loaded as false.
  EXPECT_FALSE(plain.Link().LoadPackPluginForRun().loaded);
}

}  // namespace
}  // namespace larkway
