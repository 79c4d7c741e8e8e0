// The device and type lists of a server section: parsing and matching.
#include "config/subscription_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/file_log.h"
#include "base/platform.h"
#include "base/thread.h"
#include "format/port_alarm_command.h"

namespace larkway {
namespace {

using Ranges = std::vector<std::pair<std::string, std::string>>;

// Copies each range's bounds into string pairs so that EXPECT_EQ can compare whole lists and print
// both sides when they differ.
Ranges RangesOf(const std::vector<DeviceRange>& ranges) {
  Ranges out;
  for (const DeviceRange& r : ranges) out.emplace_back(r.first, r.last);
  return out;
}

// ---- list parsing ----------------------------------------------------------

TEST(DeviceList, Parsing) {
  // id31 is the longest id that fits, and id32 is one character over. The cases show that a part
  // holding id32, alone or in a range, is dropped while its neighbours stay.
  const std::string id31(31, '7');
  const std::string id32(32, '8');
  const struct {
    std::string text;
    bool all;
    Ranges ranges;
  } cases[] = {
      {"", false, {}},
      {" ", false, {}},
      {"100", false, {{"100", "100"}}},
      {" 100 ,, 200 - 299 ,\r\n300\r\n", false, {{"100", "100"}, {"200", "299"}, {"300", "300"}}},
      {"100,200-299, <ALL>", true, {}},
      {"<all>,100", true, {}},
      {"1-2-3,4", false, {{"4", "4"}}},
      {"5-", false, {{"5", ""}}},
      {"-", false, {{"", ""}}},
      {id31 + "," + id31 + "-" + id31, false, {{id31, id31}, {id31, id31}}},
      {"1," + id32 + ",2", false, {{"1", "1"}, {"2", "2"}}},
      {"1-" + id32 + "," + id32 + "-9,3", false, {{"3", "3"}}},
  };
  for (const auto& tc : cases) {
    // The output starts with one entry, and all starts opposite to the expected value. The
    // empty-text cases expecting {} and false then show that ParseDeviceList replaces both outputs
    // instead of appending to them.
    std::vector<DeviceRange> ranges{DeviceRange{}};
    bool all = !tc.all;
    ParseDeviceList(tc.text, ranges, all);
    EXPECT_EQ(all, tc.all) << tc.text;
    EXPECT_EQ(RangesOf(ranges), tc.ranges) << tc.text;
    // Every stored bound keeps a zero at index 31, so even a 31-character id ends with its
    // terminator.
    for (const DeviceRange& r : ranges) {
      EXPECT_EQ(r.first[31], '\0');
      EXPECT_EQ(r.last[31], '\0');
    }
  }
}

// The log is a process-wide instance and is opened here only if no earlier test opened it. The
// check reads log.FilePath(), so it works either way.
TEST(DeviceList, OverlongPartsAreLogged) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("larkway_senderlog_" + std::to_string(platform::CurrentThreadId()) + "_" +
                        std::to_string(GetTickMs()));
  fs::create_directories(dir);
  xFileLog& log = xFileLog::Instance();
  if (!log.IsOpen()) log.Open(platform::FromFsPath(dir), L"test_sender.txt");
  ASSERT_TRUE(log.IsOpen());

  const std::string id32(32, '8');
  std::vector<DeviceRange> ranges;
  bool all = false;
  ParseDeviceList("1," + id32 + ",1-" + id32, ranges, all);
  // Only "1" survives: both the bare id32 and the range ending in id32 are skipped.
  EXPECT_EQ(ranges.size(), 1u);

  std::ifstream in(platform::FsPath(log.FilePath()), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Device list entry [" + id32 + "] skipped: a device id has at most 31 characters."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Device list entry [1-" + id32 + "] skipped"), std::string::npos) << text;
  std::error_code ec;
  // The error_code overload is used so that a failed removal does not throw out of the test.
  fs::remove_all(dir, ec);  // fails while the log is open where files cannot be deleted
}

// An id must be no shorter than first and no longer than last, and then it is compared byte by
// byte. For example, "7" against 5-10 fails because '7' comes after the '1' of "10". Numeric order
// plays no part.
TEST(DeviceList, MatchingComparesLengthsAndBytes) {
  const struct {
    const char* list;
    const char* id;
    bool match;
  } cases[] = {
      {"013800000000-013899999999", "013812345678", true},
      {"013800000000-013899999999", "013800000000", true},
      {"013800000000-013899999999", "013899999999", true},
      {"013800000000-013899999999", "13812345678", false},    // shorter than first
      {"013800000000-013899999999", "0138123456789", false},  // longer than last
      {"013800000000-013899999999", "013900000000", false},
      {"5-10", "5", false},
      {"5-10", "7", false},
      {"5-10", "10", false},
      {"100", "100", true},
      {"100", "1000", false},
      {"100", "10", false},
      {"A\xC0-A\xE0", "A\xD0", true},  // bytes compare unsigned
      {"A\xC0-A\xE0", "AB", false},
      {"", "100", false},
  };
  for (const auto& tc : cases) {
    std::vector<DeviceRange> ranges;
    bool all = false;
    ParseDeviceList(tc.list, ranges, all);
    EXPECT_EQ(MatchDevice(ranges, tc.id), tc.match) << tc.list << " / " << tc.id;
  }
}

// The cases show several rules. An empty low bound reads as 0, as "-5" gives 0..5. A reversed
// range or one with an empty high bound is dropped. Text that is not a number becomes 0.
// "4294967295" is stored as -1.
TEST(TypeList, Parsing) {
  using T = std::vector<std::pair<int32_t, int32_t>>;
  const struct {
    const wchar_t* text;
    bool all;
    T ranges;
  } cases[] = {
      {L"", false, {}},
      {L"1, 3-5", false, {{1, 1}, {3, 5}}},
      {L"7, <all>", false, {{7, 7}, {0, 0}}},  // the blank keeps "<all>" from matching
      {L"7,<ALL>,9", true, {}},
      {L"-5", false, {{0, 5}}},
      {L"9-3", false, {}},
      {L"5-", false, {}},
      {L"1-2-3", false, {}},
      {L"abc", false, {{0, 0}}},
      {L" 8,,12,", false, {{8, 8}, {12, 12}}},
      {L" 3 - 4 ", false, {{3, 4}}},
      {L"4294967295", false, {{-1, -1}}},
      {L"99999999999999999999", false, {{0, 0}}},
      {L"0-2000000000", false, {{0, 2000000000}}},
      {L"113,11302", false, {{113, 113}, {11302, 11302}}},
  };
  for (const auto& tc : cases) {
    // This uses the same prefill as the device test, so the results show that ParseTypeList
    // replaces the list and the flag.
    std::vector<TypeRange> types{TypeRange{1, 1}};
    bool all = !tc.all;
    ParseTypeList(tc.text, types, all);
    T got;
    for (const TypeRange& t : types) got.emplace_back(t.lo, t.hi);
    EXPECT_EQ(all, tc.all);
    EXPECT_EQ(got, tc.ranges);
  }
}

// Values are compared as signed 32-bit numbers. 0xFFFFFFFF matches the stored -1. 3000000000 and
// 0xFFFFFFFE are negative, so they fall outside 0..2000000000.
TEST(TypeList, MatchingCountsAsSigned32Bit) {
  std::vector<TypeRange> types;
  bool all = false;
  ParseTypeList(L"1, 3-5,0-2000000000,4294967295", types, all);
  EXPECT_EQ(types.size(), 4u);  // a wide range is one entry
  for (uint32_t v : {1u, 3u, 4u, 5u, 0u, 2000000000u, 0xFFFFFFFFu}) EXPECT_TRUE(MatchType(types, v)) << v;
  for (uint32_t v : {2000000001u, 3000000000u, 0xFFFFFFFEu}) EXPECT_FALSE(MatchType(types, v)) << v;
}

// For type 113 the code is 113 * 100 plus alarmInfo: 11300 + 2 = 11302, and 11300 - 1 = 11299. Any
// other type comes back unchanged, as -7 does.
TEST(TypeList, AlarmCodeOfType113) {
  VehicleAlarmRecord r;
  // The rest of the record is zeroed so that no field left unset can affect AlarmCode.
  std::memset(&r, 0, sizeof(r));
  r.alarmType = 113;
  r.alarmInfo = 2;
  EXPECT_EQ(AlarmCode(r), 11302);
  r.alarmInfo = -1;
  EXPECT_EQ(AlarmCode(r), 11299);
  r.alarmType = -7;
  EXPECT_EQ(AlarmCode(r), -7);
}

}  // namespace
}  // namespace larkway
