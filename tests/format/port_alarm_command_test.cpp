
/*
 * Tests the alarm and transparent-port-data command builders, which append to an output string.
 * The text alarm is the header, the shared status body, "+", the effective alarm code and info,
 * four signed parameters, the alarm text with commas turned into '|', Reserve1, Reserve2 and "#".
 * Port data borrows the last position stored for its device in LastPositions and yields nothing
 * when there is none. When a binding is loaded, its pack functions write the command instead. If a
 * function is missing or fails, the item is dropped and the output stays as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "format/port_alarm_command.h"
#include "format/status_command.h"
#include "format_test_support.h"
#include "sender/command_builder.h"

namespace larkway {
namespace {

using testing::AlarmItem;
using testing::ExampleStatus;
using testing::PackTime;
using testing::PortDataItem;

// opaque32 is filled with 0xAB to show those bytes never reach the text. The four parameters 1, 0,
// -1 and 7 appear in the output in that order.
VehicleAlarmRecord Alarm(int16_t type, int16_t info, const char* text) {
  VehicleAlarmRecord a;
  std::memset(&a, 0, sizeof(a));
  std::strncpy(a.deviceId, "1234567", sizeof(a.deviceId) - 1);
  std::memset(a.opaque32, 0xAB, sizeof(a.opaque32));
  a.status = ExampleStatus();
  a.alarmType = type;
  a.alarmInfo = info;
  a.alarmParams[0] = 1;
  a.alarmParams[1] = 0;
  a.alarmParams[2] = -1;
  a.alarmParams[3] = 7;
  std::memcpy(a.alarmText, text, std::min(std::strlen(text), sizeof(a.alarmText) - 1));
  return a;
}

ServerSettings AlarmSettings(const std::string& header) {
  ServerSettings s;
  s.AlarmCmdHeader = header;
  return s;
}

// A null binding selects the text form, and building it is expected to succeed.
std::string BuildAlarm(const ServerSettings& s, const VehicleAlarmRecord& a) {
  QueueItem item = AlarmItem("1234567", a);
  std::string out;
  EXPECT_TRUE(BuildAlarmCommand(s, nullptr, out, item));
  return out;
}

// The body that ExampleStatus and device "1234567" give after a blank header.
constexpr char kExampleBody[] =
    "1234567,20200506134510,113.123456,22.654321,62.5,90,35,-1,3,123456,3,45.2,0,0,0,0,0";

// ---- alarms ---------------------------------------------------------------------

TEST(AlarmCommand, WorkedExample) {
  // Type 113 with info 2 gives code 11302, and the comma in the text becomes '|'.
  EXPECT_EQ(BuildAlarm(AlarmSettings("ALM"), Alarm(113, 2, "over speed, 80")),
            "ALM,1234567,20200506134510,113.123456,22.654321,62.5,90,35,-1,3,123456,3,45.2,0,0,0,0,0,"
            "+,11302,2,1,0,-1,7,over speed| 80,Reserve1,Reserve2#");
}

// For type 113 the code is 11300 plus the info, so info -1 gives 11299. Any other type prints as
// it stands.
TEST(AlarmCommand, EffectiveCode) {
  struct Case {
    int16_t type, info;
    const char* codeAndInfo;
  } cases[] = {
      {113, 5, "11305,5"},
      {113, -1, "11299,-1"},  // alarmInfo 65535
      {113, 0, "11300,0"},
      {112, 5, "112,5"},
      {7, 9, "7,9"},
      {-3, 0, "-3,0"},
      {32767, -32768, "32767,-32768"},
  };
  for (const Case& c : cases) {
    // stoi parses only the code, up to the comma.
    EXPECT_EQ(EffectiveAlarmCode(c.type, c.info), std::stoi(c.codeAndInfo));
    // With a blank header the command starts directly with the device id.
    const std::string out = BuildAlarm(AlarmSettings(" "), Alarm(c.type, c.info, "t"));
    EXPECT_EQ(out, std::string(kExampleBody) + ",+," + c.codeAndInfo + ",1,0,-1,7,t,Reserve1,Reserve2#");
  }
}

TEST(AlarmCommand, ParametersAreSigned) {
  VehicleAlarmRecord a = Alarm(1, 0, "");
  // 4294967295 stored as int32 is -1, and every parameter prints signed.
  a.alarmParams[0] = static_cast<int32_t>(4294967295u);
  a.alarmParams[1] = INT32_MIN;
  a.alarmParams[2] = INT32_MAX;
  a.alarmParams[3] = 0;
  EXPECT_EQ(BuildAlarm(AlarmSettings(""), a),
            std::string(kExampleBody) + ",+,1,0,-1,-2147483648,2147483647,0,,Reserve1,Reserve2#");
}

TEST(AlarmCommand, TextIsOneField) {
  struct Case {
    std::string text;
    std::string printed;
  } cases[] = {
      {"", ""},  // two adjacent commas before Reserve1
      {",,a,", "||a|"},
      {"x#y\r\nz", "x#y\r\nz"},  // nothing else is escaped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildAlarm(AlarmSettings(" "), Alarm(2, 0, c.text.c_str())),
              std::string(kExampleBody) + ",+,2,0,1,0,-1,7," + c.printed + ",Reserve1,Reserve2#");
  }
  // A text that fills the whole field without a NUL stops at the field's end.
  VehicleAlarmRecord full = Alarm(2, 0, "");
  // All 584 bytes are commas, so the output has 584 '|' and nothing past the field is read.
  std::memset(full.alarmText, ',', sizeof(full.alarmText));
  EXPECT_EQ(BuildAlarm(AlarmSettings(" "), full),
            std::string(kExampleBody) + ",+,2,0,1,0,-1,7," + std::string(584, '|') + ",Reserve1,Reserve2#");
}

// Unit 2 divides both speed and mileage by 1.852: 62.5 gives 33.7473 and 123456 gives 66660.9.
// RawFuel prints 4520 instead of 45.2.
TEST(AlarmCommand, UnitsAndRawFuelApplyToTheBody) {
  ServerSettings s = AlarmSettings("ALM");
  s.SpeedUnit = 2;
  s.RawFuel = true;
  EXPECT_EQ(BuildAlarm(s, Alarm(5, 0, "t")),
            "ALM,1234567,20200506134510,113.123456,22.654321,33.7473,90,35,-1,3,66660.9,3,4520,0,0,0,0,0,+,5,0,1,0,-1,"
            "7,t,Reserve1,Reserve2#");
}

// The status template, end flag and header have no effect, so the blank alarm header still puts
// the id first.
TEST(AlarmCommand, StatusEndFlagAndTemplateAreNotUsed) {
  ServerSettings s = AlarmSettings(" ");
  s.StatusCmdEndFlag = "\r\n";
  s.StatusCmdFormat = "devid";
  s.customFormat = true;
  s.StatusCmdHeader = "POS";
  const std::string out = BuildAlarm(s, Alarm(5, 0, "t"));
  EXPECT_EQ(out.substr(0, 8), "1234567,");
  EXPECT_EQ(out.substr(out.size() - 9), "Reserve2#");
}

// ---- transparent-port data ------------------------------------------------------

class PortDataCommand : public ::testing::Test {
 protected:
  // Holds the last position stored for each device, which port-data commands borrow.
  LastPositions positions;
};

TEST_F(PortDataCommand, BorrowsTheLastStoredPosition) {
  StatusBlock last = ExampleStatus();
  last.gpsTime = PackTime(2021, 1, 2, 3, 4, 5);
  // A negative longitude in millionths prints as -1.000001.
  last.longitude = -1000001;
  positions.StorePosition("1234567", last);

  ServerSettings s;
  s.TransparentPortDataCmdHeader = "TRP";
  // A dataParam of 0xFFFFFFFF prints signed as -1, and the commas in the data become '|'.
  QueueItem item = PortDataItem("1234567", 17, 0xFFFFFFFFu, "a,b,,c");
  std::string out = "prev";
  EXPECT_TRUE(BuildPortDataCommand(s, nullptr, positions, out, item));
  EXPECT_EQ(out,
            "prevTRP,1234567,20210102030405,-1.000001,22.654321,62.5,90,35,-1,4,123456,3,45.2,0,0,0,0,0,+,17,-1,"
            "a|b||c#");
}

TEST_F(PortDataCommand, EmptyDataAndBlankHeader) {
  positions.StorePosition("1234567", ExampleStatus());
  ServerSettings s;  // header unset: one blank
  QueueItem item = PortDataItem("1234567", 1, 2, "");
  std::string out;
  EXPECT_TRUE(BuildPortDataCommand(s, nullptr, positions, out, item));
  // Empty data leaves an empty field before the "#".
  EXPECT_EQ(out, "1234567,20200506134510,113.123456,22.654321,62.5,90,35,-1,4,123456,3,45.2,0,0,0,0,0,+,1,2,#");
}

TEST_F(PortDataCommand, DataFillingTheFieldStopsAtItsEnd) {
  positions.StorePosition("1234567", ExampleStatus());
  QueueItem item = PortDataItem("1234567", 1, 2, "");
  // Overwrites all 256 data bytes with no NUL. The tail of 258 characters is the comma, 256 'd'
  // and the "#".
  std::memset(item.record + offsetof(PortDataRecord, data), 'd', 256);
  std::string out;
  EXPECT_TRUE(BuildPortDataCommand(ServerSettings{}, nullptr, positions, out, item));
  EXPECT_EQ(out.substr(out.size() - 258), ",dddd" + std::string(252, 'd') + "#");
}

TEST_F(PortDataCommand, NoStoredPositionNoCommand) {
  positions.StorePosition("other", ExampleStatus());
  QueueItem item = PortDataItem("1234567", 1, 2, "x");
  std::string out = "prev";
  // A position stored only for another device gives false and leaves the output as it was.
  EXPECT_FALSE(BuildPortDataCommand(ServerSettings{}, nullptr, positions, out, item));
  EXPECT_EQ(out, "prev");
}

// ---- plug-in forms --------------------------------------------------------------

int g_alarmCalls = 0;
int g_portCalls = 0;

// Writes "ALARM:<type>" and reports its length.
int32_t PackAlarm(QueueItem* item, char* buffer, int32_t, int32_t* length) {
  ++g_alarmCalls;
  VehicleAlarmRecord a;
  std::memcpy(&a, item->record, sizeof(a));
  const int n = std::snprintf(buffer, 64, "ALARM:%d", a.alarmType);
  *length = n;
  return 0;
}

// Reports 9 bytes with a NUL at index 4. The builder keeps only the text before that NUL.
int32_t PackPort(QueueItem* item, char* buffer, int32_t, int32_t* length) {
  ++g_portCalls;
  std::memcpy(buffer, "PORT\0tail", 9);
  *length = 9;
  return 0;
}

// A negative return marks the plug-in call as failed.
int32_t PackRefuses(QueueItem*, char*, int32_t, int32_t* length) {
  *length = 0;
  return -1;
}

class PluginForms : public PortDataCommand {
 protected:
  void SetUp() override {
    PortDataCommand::SetUp();
    // The call counters are globals, so each test starts them at zero.
    g_alarmCalls = g_portCalls = 0;
  }
};

TEST_F(PluginForms, AlarmAndPortDataGoThroughThePlugin) {
  PackPluginBinding binding;
  binding.loaded = true;
  binding.packAlarmData = &PackAlarm;
  binding.packTransportData = &PackPort;
  positions.StorePosition("1234567", ExampleStatus());

  std::string out = "prev";
  QueueItem alarm = AlarmItem("1234567", Alarm(113, 2, "t"));
  EXPECT_TRUE(BuildAlarmCommand(AlarmSettings("ALM"), &binding, out, alarm));
  QueueItem port = PortDataItem("1234567", 1, 2, "x");
  EXPECT_TRUE(BuildPortDataCommand(ServerSettings{}, &binding, positions, out, port));
  EXPECT_EQ(out, "prevALARM:113PORT");  // no "#", output cut at its NUL
  EXPECT_EQ(g_alarmCalls, 1);
  EXPECT_EQ(g_portCalls, 1);
}

TEST_F(PluginForms, PortDataWithoutPositionNeverReachesThePlugin) {
  PackPluginBinding binding;
  binding.loaded = true;
  binding.packTransportData = &PackPort;
  QueueItem port = PortDataItem("1234567", 1, 2, "x");
  std::string out;
  EXPECT_FALSE(BuildPortDataCommand(ServerSettings{}, &binding, positions, out, port));
  EXPECT_EQ(out, "");
  EXPECT_EQ(g_portCalls, 0);
}

TEST_F(PluginForms, MissingOrFailingFunctionDropsTheItem) {
  positions.StorePosition("1234567", ExampleStatus());
  // A plug-in with only the status function drops alarms and port data.
  PackPluginBinding gpsOnly;
  gpsOnly.loaded = true;
  gpsOnly.packGpsData = &PackPort;
  PackPluginBinding refusing;
  refusing.loaded = true;
  refusing.packAlarmData = &PackRefuses;
  refusing.packTransportData = &PackRefuses;
  for (const PackPluginBinding* binding : {&gpsOnly, &refusing}) {
    std::string out = "prev";
    QueueItem alarm = AlarmItem("1234567", Alarm(113, 2, "t"));
    EXPECT_FALSE(BuildAlarmCommand(AlarmSettings("ALM"), binding, out, alarm));
    QueueItem port = PortDataItem("1234567", 1, 2, "x");
    EXPECT_FALSE(BuildPortDataCommand(ServerSettings{}, binding, positions, out, port));
    EXPECT_EQ(out, "prev");
  }
  // gpsOnly binds PackPort as its status function, which alarms and port data never use, so the
  // port counter stays at zero.
  EXPECT_EQ(g_portCalls, 0);
}

TEST_F(PluginForms, UnloadedBindingUsesTheTextForms) {
  // loaded is not set, so the bound functions are ignored and neither is called.
  PackPluginBinding binding;
  binding.packAlarmData = &PackAlarm;
  binding.packTransportData = &PackPort;
  positions.StorePosition("1234567", ExampleStatus());
  std::string out;
  QueueItem alarm = AlarmItem("1234567", Alarm(113, 2, "t"));
  EXPECT_TRUE(BuildAlarmCommand(AlarmSettings(" "), &binding, out, alarm));
  QueueItem port = PortDataItem("1234567", 1, 2, "x");
  EXPECT_TRUE(BuildPortDataCommand(ServerSettings{}, &binding, positions, out, port));
  EXPECT_EQ(out, std::string(kExampleBody) + ",+,11302,2,1,0,-1,7,t,Reserve1,Reserve2#" +
                     "1234567,20200506134510,113.123456,22.654321,62.5,90,35,-1,4,123456,3,45.2,0,0,0,0,0,+,1,2,x#");
  EXPECT_EQ(g_alarmCalls + g_portCalls, 0);
}

}  // namespace
}  // namespace larkway
