// Replay lines and synthetic ids become the host records the library expects.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "records.h"
#include "runs.h"

namespace larkway::tools {
namespace {

// Every non-empty line not starting with '#' must parse with no unknown fields, and the sample
// must hold exactly 8 records.
TEST(ReplayRecords, SampleFileParsesWithoutUnknownFields) {
  std::ifstream in(LARKWAY_SOURCE_DIR "/examples/replay.jsonl");
  ASSERT_TRUE(in);
  std::string line;
  int records = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    HostRecord r;
    std::string error;
    std::vector<std::string> unknown;
    // unknown collects field names the parser does not recognise for the record's kind. Parsing
    // still succeeds.
    EXPECT_TRUE(ParseRecordLine(line, r, error, unknown)) << line << ": " << error;
    EXPECT_TRUE(unknown.empty()) << line;
    ++records;
  }
  EXPECT_EQ(records, 8);
}

TEST(ReplayRecords, StatusFieldsLandInTheirBits) {
  HostRecord r;
  std::string error;
  std::vector<std::string> unknown;
  ASSERT_TRUE(ParseRecordLine(
      R"({"kind":"status","device":"D1","time":"2024-05-06 13:45:10","lon":-0.5,"lat":39.90923,"speed":60.5,)"
      R"("heading":359,"altitude":-12,"mileage":123456,"fuel":12.34,"acc":true,"history":true,"invalid":true,)"
      R"("sensors":[215,-40],"extra":7,"alarm_flags":4})",
      r, error, unknown))
      << error;
  EXPECT_EQ(r.kind, HostRecord::kStatus);
  EXPECT_STREQ(r.status.deviceId, "D1");
  const StatusBlock& b = r.status.status;
  EXPECT_EQ(b.gpsTime, PackGpsTime(GpsTime{2024, 5, 6, 13, 45, 10}));
  // Packed time: the low six bits hold 24 for the year 2024, and bits 26 to 31 hold the seconds,
  // 10.
  EXPECT_EQ(b.gpsTime & 0x3F, 24u);
  EXPECT_EQ((b.gpsTime >> 26) & 0x3F, 10u);
  // Speed is kept in tenths in the low 14 bits (60.5 gives 605), and fuel in hundredths above them
  // (12.34 gives 1234).
  EXPECT_EQ(b.speedFuel & 0x3FFF, 605u);
  EXPECT_EQ(b.speedFuel >> 14, 1234u);
  // Coordinates are kept in millionths of a degree, so -0.5 gives -500000 and 39.90923 gives
  // 39909230.
  EXPECT_EQ(b.longitude, -500000);
  EXPECT_EQ(b.latitude, 39909230);
  // The second longitude field must carry the same value as the first.
  EXPECT_EQ(b.longitude2, b.longitude);
  EXPECT_EQ(b.directionWord, 359u);
  EXPECT_EQ(b.altitude, -12);
  EXPECT_EQ(b.mileage, 123456u);
  EXPECT_EQ(b.statusFlags, 0x1u | 0x2u | 0x8000u);
  EXPECT_EQ(b.statusFlags2, 1u << 18);
  EXPECT_EQ(b.alarmFlags, 4u);
  EXPECT_EQ(b.sensorValues[0], 215);
  EXPECT_EQ(b.sensorValues[1], -40);
  EXPECT_EQ(b.extraValue, 7);
  EXPECT_TRUE(unknown.empty());
}

TEST(ReplayRecords, AlarmAndPortRecords) {
  HostRecord r;
  std::string error;
  std::vector<std::string> unknown;
  ASSERT_TRUE(ParseRecordLine(R"({"kind":"alarm","device":"A1","alarm_type":113,"alarm_info":2,)"
                              R"("alarm_params":[5,-1],"alarm_text":"door open","lon":1,"lat":2})",
                              r, error, unknown))
      << error;
  EXPECT_EQ(r.kind, HostRecord::kAlarm);
  EXPECT_STREQ(r.alarm.deviceId, "A1");
  EXPECT_EQ(r.alarm.alarmType, 113);
  EXPECT_EQ(r.alarm.alarmInfo, 2);
  EXPECT_EQ(r.alarm.alarmParams[0], 5);
  EXPECT_EQ(r.alarm.alarmParams[1], -1);
  EXPECT_STREQ(r.alarm.alarmText, "door open");
  // An alarm carries a status block too, so lon 1 becomes 1000000 there.
  EXPECT_EQ(r.alarm.status.longitude, 1000000);

  ASSERT_TRUE(ParseRecordLine(R"({"kind":"port","device":"P1","value":9,"data_type":7,"data_param":3,)"
                              R"("data_hex":"41004243","at":2.5})",
                              r, error, unknown))
      << error;
  EXPECT_EQ(r.kind, HostRecord::kPortData);
  EXPECT_STREQ(r.port.deviceId, "P1");
  EXPECT_EQ(r.port.portValue, 9u);
  EXPECT_EQ(r.port.dataType, 7u);
  EXPECT_EQ(r.port.dataParam, 3u);
  // data_hex "41004243" gives the bytes 'A', 0, 'B', 'C'. Comparing five bytes also checks that
  // the byte after them is zero.
  EXPECT_EQ(std::memcmp(r.port.data, "A\0BC\0", 5), 0);
  ASSERT_TRUE(r.at.has_value());
  // "at" is optional and present only when the line gives it.
  EXPECT_DOUBLE_EQ(*r.at, 2.5);
}

TEST(ReplayRecords, BadLinesAreRefusedWithAReason) {
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"not json", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"device":"X"})", "no \"kind\""},
      {R"({"kind":"position","device":"X"})", "\"kind\" must be status, alarm or port"},
      {R"({"kind":"status"})", "no \"device\""},
      {R"({"kind":"status","device":"12345678901234567890123456789012"})", "more than 31 bytes"},
      {R"({"kind":"status","device":"X","heading":360})", "\"heading\" must lie between 0 and 359"},
      {R"({"kind":"status","device":"X","heading":1.5})", "\"heading\" must be a whole number"},
      {R"({"kind":"status","device":"X","lon":"east"})", "\"lon\" must be a number"},
      {R"({"kind":"status","device":"X","time":"2023-02-29 10:00:00"})", "\"time\" must be a time"},
      {R"({"kind":"status","device":"X","time":"1999-12-31 23:59:59"})", "\"time\" must be a time"},
      {R"({"kind":"status","device":"X","acc":"yes"})", "\"acc\" must be true or false"},
      {R"({"kind":"status","device":"X","sensors":[1,2,3,4,5]})", "at most 4"},
      {R"({"kind":"alarm","device":"X","alarm_type":40000})", "\"alarm_type\" must lie between"},
      {R"({"kind":"port","device":"X","data_hex":"414"})", "pairs of hex digits"},
      {R"({"kind":"port","device":"X","data_hex":"zz"})", "pairs of hex digits"},
      {R"({"kind":"port","device":"X","data":"a","data_hex":"41"})", "either \"data\" or \"data_hex\""},
  };
  for (const auto& c : cases) {
    HostRecord r;
    std::string error;
    std::vector<std::string> unknown;
    // Every case must be refused, and the error text must contain the expected reason as a
    // substring.
    EXPECT_FALSE(ParseRecordLine(c.line, r, error, unknown)) << c.line;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << " gave: " << error;
  }
  // A port-data text of 257 bytes does not fit the record.
  HostRecord r;
  std::string error;
  std::vector<std::string> unknown;
  EXPECT_FALSE(ParseRecordLine(R"({"kind":"port","device":"X","data":")" + std::string(257, 'a') + "\"}", r, error,
                               unknown));
  EXPECT_TRUE(ParseRecordLine(R"({"kind":"port","device":"X","data":")" + std::string(256, 'a') + "\"}", r, error,
                              unknown))
      << error;
}

TEST(ReplayRecords, UnknownFieldsAreNamed) {
  HostRecord r;
  std::string error;
  std::vector<std::string> unknown;
  // "alarm_text" is not a field of a status record.
  ASSERT_TRUE(ParseRecordLine(R"({"kind":"status","device":"X","speeed":5,"alarm_text":"x"})", r, error, unknown));
  // Unknown names are expected in alphabetical order, not in their order in the line.
  EXPECT_EQ(unknown, (std::vector<std::string>{"alarm_text", "speeed"}));
}

TEST(Simulate, DevicePatterns) {
  // A run of '#' is filled with the number, zero-padded to the run's length (42 gives 00042). A
  // longer number is kept whole (1234 for "##"). With no '#', the number is appended. In "#A##"
  // only the last run is filled, and the first '#' stays as it is.
  EXPECT_EQ(DeviceIdFor("V#####", 42), "V00042");
  EXPECT_EQ(DeviceIdFor("CAR-##-X", 7), "CAR-07-X");
  EXPECT_EQ(DeviceIdFor("##", 1234), "1234");
  EXPECT_EQ(DeviceIdFor("TRUCK", 5), "TRUCK5");
  EXPECT_EQ(DeviceIdFor("#A##", 3), "#A03");
}

}  // namespace
}  // namespace larkway::tools
