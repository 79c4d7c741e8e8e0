
/*
 * Checks that BuildStatusCommand, FormatStatusTemplate and StoreDeviceName turn a queued status
 * record into exactly the bytes a sender appends. Each test makes ServerSettings with the support
 * helpers, starts a StatusBlock from ExampleStatus, wraps it in a QueueItem and compares the text
 * that gets appended. An empty template, or one of exactly one blank, selects the comma form. Any
 * other template selects the template form, which replaces placeholder words in a fixed order. A
 * loaded plug-in binding replaces both forms. A seeded random test compares the template form with
 * a word-by-word reference, and the device-name tests skip unless the process code page matches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <string>
#include <thread>

#include "base/platform.h"
#include "base/text.h"
#include "format/number_text.h"
#include "format/port_alarm_command.h"
#include "format/status_command.h"
#include "format_test_support.h"
#include "sender/command_builder.h"

namespace larkway {
namespace {

using testing::ExampleStatus;
using testing::FixedNames;
using testing::SettingsWithTemplate;
using testing::StatusItem;

// Uses every placeholder word once, in the order the worked example prints them.
constexpr char kExampleTemplate[] =
    "pos,venderid,devid,devname,datetime,gpsvalid,longitude,latitude,speed,angle,altitude,mileage,fuel,acc,"
    "history,satellite,signal";

// Gives the template form a vender id, so "venderid" prints V01 and not the single blank an unset
// id gives.
ServerSettings ExampleTemplateSettings() {
  ServerSettings s = SettingsWithTemplate(kExampleTemplate);
  s.VenderID = "V01";
  return s;
}

// An empty template selects the comma form. The header goes before the device id, and both "" and
// " " mean no header.
ServerSettings CommaSettings(const std::string& header) {
  ServerSettings s = SettingsWithTemplate("");
  s.StatusCmdHeader = header;
  return s;
}

// Appends one command for deviceId to an empty string and returns that string. The test also fails
// if BuildStatusCommand reports false. With names null, the device name prints as one blank.
std::string Build(const ServerSettings& settings, const StatusBlock& status, DeviceNameSource* names = nullptr,
                  const char* deviceId = "1234567") {
  QueueItem item = StatusItem(deviceId, status);
  std::string out;
  EXPECT_TRUE(BuildStatusCommand(settings, nullptr, names, out, item));
  return out;
}

// ---- the worked example -----------------------------------------------------

TEST(StatusCommand, ExampleTemplateForm) {
  FixedNames names(L"Truck7");
  EXPECT_EQ(Build(ExampleTemplateSettings(), ExampleStatus(), &names),
            "pos,V01,1234567,Truck7,2020/05/06 13:45:10,A,113.123456,22.654321,62.5,90.0,35,123.5,45.2,0,0,0,0#");
  // The name source is asked with the item's device id.
  EXPECT_EQ(names.lastDeviceId, "1234567");
}

TEST(StatusCommand, ExampleCommaFormWithHeader) {
  EXPECT_EQ(Build(CommaSettings("POS"), ExampleStatus()),
            "POS,1234567,20200506134510,113.123456,22.654321,62.5,90,35,-1,2,123456,3,45.2,0,0,0,0,0#");
}

// Unit 2 divides speed and mileage by 1.852. Speed 62.5 becomes 33.7473 in the comma form (six
// significant digits) and 33.7 in the template form. Mileage 123456 becomes 66660.9 in the comma
// form, and 123.456 / 1.852 = 66.7 in the template form.
TEST(StatusCommand, ExampleInNauticalUnits) {
  FixedNames names(L"Truck7");
  ServerSettings templ = ExampleTemplateSettings();
  templ.SpeedUnit = 2;
  EXPECT_EQ(Build(templ, ExampleStatus(), &names),
            "pos,V01,1234567,Truck7,2020/05/06 13:45:10,A,113.123456,22.654321,33.7,90.0,35,66.7,45.2,0,0,0,0#");
  ServerSettings comma = CommaSettings("POS");
  comma.SpeedUnit = 2;
  EXPECT_EQ(Build(comma, ExampleStatus()),
            "POS,1234567,20200506134510,113.123456,22.654321,33.7473,90,35,-1,2,66660.9,3,45.2,0,0,0,0,0#");
}

TEST(StatusCommand, SpeedUnits) {
  StatusBlock s = ExampleStatus();
  s.mileage = 5000000;
  struct Case {
    int unit;
    const char* speedAndMileageComma;  // fields 5 and 10 of the comma form
    const char* speedAndMileageTemplate;
  } cases[] = {
      {0, "62.5|5000000", "62.5|5000.0"},
      {3, "62.5|5000000", "62.5|5000.0"},  // unknown units keep kilometres
      {1, "38.8368|3.10694e+06", "38.8|3106.9"},
      {2, "33.7473|2.69978e+06", "33.7|2699.8"},
  };
  for (const Case& c : cases) {
    ServerSettings comma = CommaSettings(" ");
    comma.SpeedUnit = c.unit;
    const std::string body = Build(comma, s);
    auto fields = Split(body, ",");
    // A header of one blank is dropped, which leaves 17 fields. Stopping on any other count keeps
    // fields[9] in range.
    ASSERT_EQ(fields.size(), 17u) << body;
    EXPECT_EQ(fields[4] + "|" + fields[9], c.speedAndMileageComma) << c.unit;

    ServerSettings templ = SettingsWithTemplate("speed|mileage");
    templ.SpeedUnit = c.unit;
    EXPECT_EQ(Build(templ, s), std::string(c.speedAndMileageTemplate) + "#") << c.unit;
  }
}

// ---- comma form ---------------------------------------------------------------

TEST(StatusCommand, BlankOrEmptyHeaderStartsWithDeviceId) {
  // Comma field order: device id, time as 14 digits, longitude, latitude, speed, angle, altitude,
  // two more fields, raw mileage, status flags, fuel, four sensor values, then a final 0.
  const std::string expected =
      "1234567,20200506134510,113.123456,22.654321,62.5,90,35,-1,2,123456,3,45.2,0,0,0,0,0#";
  EXPECT_EQ(Build(CommaSettings(" "), ExampleStatus()), expected);
  EXPECT_EQ(Build(CommaSettings(""), ExampleStatus()), expected);
  // Only exactly one blank counts as unset.
  EXPECT_EQ(Build(CommaSettings("  "), ExampleStatus()), "  ," + expected);
}

// A template of exactly one blank leaves customFormat false, so the header and the comma form are
// used.
TEST(StatusCommand, TemplateSettingOfOneBlankUsesCommaForm) {
  ServerSettings s = SettingsWithTemplate(" ");
  s.StatusCmdHeader = "POS";
  EXPECT_FALSE(s.customFormat);
  EXPECT_EQ(Build(s, ExampleStatus()).substr(0, 12), "POS,1234567,");
}

// Status flags print as an unsigned integer, so 0x80008003 gives 2147516419. Sensor values are
// tenths: -5 gives -0.5 and -32768 gives -3276.8. Negative coordinates keep their sign and six
// decimals.
TEST(StatusCommand, NegativeValuesAndSensors) {
  StatusBlock s = ExampleStatus();
  s.longitude = -113123456;
  s.latitude = -22654321;
  s.altitude = -12;
  s.sensorValues[0] = -5;
  s.sensorValues[1] = 32767;
  s.sensorValues[2] = -32768;
  s.sensorValues[3] = 1;
  s.statusFlags = 0x80008003u;
  EXPECT_EQ(Build(CommaSettings("POS"), s),
            "POS,1234567,20200506134510,-113.123456,-22.654321,62.5,90,-12,-1,2,123456,2147516419,45.2,-0.5,3276.7,"
            "-3276.8,0.1,0#");
  EXPECT_EQ(Build(SettingsWithTemplate("longitude;latitude;altitude"), s), "-113.123456;-22.654321;-12#");
}

// gpsTime 0 unpacks to year 2000 with zero month and day. Only bits 0-8 of the direction word
// count, so 0x1FF gives 511. Speed is the low 14 bits of speedFuel: 16383 / 10 = 1638.3. Fuel is
// the high 18 bits: 262143 / 100 = 2621.43 in the comma form and 2621.4 in the template form.
TEST(StatusCommand, ZeroTimeWordAndMaskedFields) {
  StatusBlock s = ExampleStatus();
  s.gpsTime = 0;
  s.directionWord = 0xF000u | 0x3FFFu << 16 | 0x1FF;  // only bits 0-8 are the heading
  s.speedFuel = 0xFFFFFFFFu;                           // speed 16383, fuel 262143
  EXPECT_EQ(Build(CommaSettings("POS"), s),
            "POS,1234567,20000000000000,113.123456,22.654321,1638.3,511,35,-1,2,123456,3,2621.43,0,0,0,0,0#");
  EXPECT_EQ(Build(SettingsWithTemplate("datetime|angle|speed|fuel"), s),
            "2000/00/00 00:00:00|511.0|1638.3|2621.4#");
}

// RawFuel prints speedFuel >> 14 undivided, so 4520 appears where 45.2 would.
TEST(StatusCommand, RawFuelPrintsTheIntegerInBothForms) {
  ServerSettings comma = CommaSettings("POS");
  comma.RawFuel = true;
  EXPECT_EQ(Build(comma, ExampleStatus()),
            "POS,1234567,20200506134510,113.123456,22.654321,62.5,90,35,-1,2,123456,3,4520,0,0,0,0,0#");
  ServerSettings templ = SettingsWithTemplate("fuel");
  templ.RawFuel = true;
  EXPECT_EQ(Build(templ, ExampleStatus()), "4520#");
}

// The end flag replaces "#" and is appended byte for byte, including control characters.
TEST(StatusCommand, EndFlagWithCarriageReturn) {
  ServerSettings comma = CommaSettings("POS");
  comma.StatusCmdEndFlag = "\r#";
  const std::string out = Build(comma, ExampleStatus());
  EXPECT_EQ(out.substr(out.size() - 4), ",0\r#");
  ServerSettings templ = SettingsWithTemplate("devid");
  templ.StatusCmdEndFlag = "\r\n";
  EXPECT_EQ(Build(templ, ExampleStatus()), "1234567\r\n");
}

// BuildStatusCommand keeps whatever out already holds and ends each command with the end flag.
TEST(StatusCommand, CommandsAppendBackToBack) {
  ServerSettings templ = SettingsWithTemplate("devid");
  QueueItem a = StatusItem("A1", ExampleStatus());
  QueueItem b = StatusItem("B2", ExampleStatus());
  std::string out = "before;";
  EXPECT_TRUE(BuildStatusCommand(templ, nullptr, nullptr, out, a));
  EXPECT_TRUE(BuildStatusCommand(templ, nullptr, nullptr, out, b));
  EXPECT_EQ(out, "before;A1#B2#");
}

// ---- template form ------------------------------------------------------------

TEST(StatusTemplate, FlagsAndValidity) {
  // gpsvalid is "A" only when bit 0 of statusFlags is set, both coordinates are nonzero and bit
  // 0x40000 of statusFlags2 is clear. acc prints "0" when bit 1 is set, and history prints "1"
  // when bit 15 is set.
  struct Case {
    uint32_t statusFlags, statusFlags2;
    int32_t longitude, latitude;
    const char* expected;  // gpsvalid acc history
  } cases[] = {
      {0x3, 0, 1, 1, "A 0 0"},
      {0x1, 0, 1, 1, "A 1 0"},                // ignition off prints 1
      {0x8003, 0, 1, 1, "A 0 1"},             // history record
      {0x2, 0, 1, 1, "V 0 0"},                // not located
      {0x1, 0, 0, 1, "V 1 0"},                // longitude 0
      {0x1, 0, 1, 0, "V 1 0"},                // latitude 0
      {0x1, 0x40000, 1, 1, "V 1 0"},          // position marked invalid
      {0x1, ~0x40000u, -1, -1, "A 1 0"},      // other bits do not matter
  };
  for (const Case& c : cases) {
    StatusBlock s = ExampleStatus();
    s.statusFlags = c.statusFlags;
    s.statusFlags2 = c.statusFlags2;
    s.longitude = c.longitude;
    s.latitude = c.latitude;
    EXPECT_EQ(Build(SettingsWithTemplate("gpsvalid acc history"), s), std::string(c.expected) + "#")
        << c.statusFlags << " " << c.statusFlags2;
  }
}

// Words are replaced one at a time, in ReferenceTemplate's order, across the whole text, values
// inserted so far included. So an inserted value is searched only by the words that come after its
// own word. For example, device id "fuel7" becomes "45.27". With statusFlags 3, "accuracy" becomes
// "0uracy".
TEST(StatusTemplate, PlaceholderOrderIsObservable) {
  struct Case {
    const char* format;
    const wchar_t* name;
    const char* deviceId;
    const char* venderId;
    const char* expected;
  } cases[] = {
      // No placeholder: sent unchanged.
      {"hello world", L"x", "1234567", "V01", "hello world#"},
      // A word that occurs twice is replaced twice.
      {"devid/devid", L"x", "1234567", "V01", "1234567/1234567#"},
      // Placeholder words inside longer words are replaced too.
      {"accuracy", L"x", "1234567", "V01", "0uracy#"},
      // A name holding a later word gets that word replaced ...
      {"devname", L"my speed", "1234567", "V01", "my 62.5#"},
      // ... but not a word that came earlier, nor its own word again.
      {"devname", L"devname devid", "1234567", "V01", "devname 1234567#"},
      // Device ids are searched by the words after "devid".
      {"devid", L"x", "fuel7", "V01", "45.27#"},
      {"devid", L"x", "venderid", "V01", "venderid#"},
      // Outside texts that complete a word with the template text around
      // them: inside a word, at its end, at its start.
      {"sdevnamed", L"pee", "1234567", "V01", "62.5#"},
      {"spedevid", L"x", "edX", "V01", "62.5X#"},
      {"devidtitude", L"x", "9al", "V01", "935#"},
      {"fdevidl", L"x", "ue", "V01", "45.2#"},
      // Lower-case outside texts that cannot touch any word.
      {"<devname>", L"quiz", "1234567", "V01", "<quiz>#"},
      {"sdevidd", L"x", "zz", "V01", "szzd#"},
      // The vender id is searched by "devid" and everything after it.
      {"venderid", L"x", "1234567", "devid-signal", "1234567-0#"},
      // "mileage" is replaced after "speed": a speed value is not searched.
      {"speed mileage", L"x", "1234567", "V01", "62.5 123.5#"},
  };
  for (const Case& c : cases) {
    ServerSettings s = SettingsWithTemplate(c.format);
    s.VenderID = c.venderId;
    FixedNames names(c.name);
    EXPECT_EQ(Build(s, ExampleStatus(), &names, c.deviceId), c.expected) << c.format;
  }
}

// The template replaced word by word with ReplaceAll, with the value texts
// made by printf: the reference for any template and any values.
std::string ReferenceTemplate(const ServerSettings& s, const std::string& deviceId, const std::string& deviceName,
                              const StatusBlock& st) {
  // Same rule that FlagsAndValidity checks case by case.
  const bool valid = (st.statusFlags & 1) && st.longitude != 0 && st.latitude != 0 && !(st.statusFlags2 & 0x40000);
  // Only units 1 and 2 divide. Any other unit leaves speed and mileage as they are.
  const double div = s.SpeedUnit == 1 ? 1.6093 : s.SpeedUnit == 2 ? 1.852 : 1.0;
  // Fuel is the upper 18 bits of speedFuel, and speed is the lower 14.
  const unsigned fuel = st.speedFuel >> 14;
  // Array order is the replacement order, so reordering it changes which inserted values later
  // words can match. datetime unpacks gpsTime as: year past 2000 in bits 0-5, month in 6-9, day in
  // 10-14, hour in 15-19, minute in 20-25, second in 26-31.
  const std::pair<const char*, std::string> words[] = {
      {"devname", deviceName},
      {"venderid", s.VenderID},
      {"devid", deviceId},
      {"datetime", StringFormat("%04u/%02u/%02u %02u:%02u:%02u", 2000 + (st.gpsTime & 63), (st.gpsTime >> 6) & 15,
                                (st.gpsTime >> 10) & 31, (st.gpsTime >> 15) & 31, (st.gpsTime >> 20) & 63,
                                st.gpsTime >> 26)},
      {"gpsvalid", valid ? "A" : "V"},
      {"acc", (st.statusFlags & 2) ? "0" : "1"},
      {"history", (st.statusFlags & 0x8000) ? "1" : "0"},
      {"longitude", StringFormat("%.6f", st.longitude / 1000000.0)},
      {"latitude", StringFormat("%.6f", st.latitude / 1000000.0)},
      {"speed", StringFormat("%.1f", s.SpeedUnit == 1 || s.SpeedUnit == 2 ? (st.speedFuel & 0x3FFF) / 10.0 / div
                                                                             : (st.speedFuel & 0x3FFF) / 10.0)},
      {"angle", StringFormat("%.1f", static_cast<double>(st.directionWord & 0x1FF))},
      {"altitude", StringFormat("%d", st.altitude)},
      {"satellite", "0"},
      {"signal", "0"},
      {"mileage", StringFormat("%.1f", s.SpeedUnit == 1 || s.SpeedUnit == 2 ? st.mileage / 1000.0 / div
                                                                             : st.mileage / 1000.0)},
      {"fuel", s.RawFuel ? StringFormat("%u", fuel) : StringFormat("%.1f", fuel / 100.0)},
  };
  std::string text = s.StatusCmdFormat;
  // Every word is applied to the text as changed by the words before it.
  for (const auto& [word, value] : words) ReplaceAll(text, word, value);
  return text;
}

// A fixed seed of 42 makes any failing round repeat. Longitude is taken modulo 4, so it is often
// 0, which exercises the invalid-position case. statusFlags2 keeps only its validity bit. The
// leading ">" checks that FormatStatusTemplate appends rather than overwrites.
TEST(StatusTemplate, AnyTemplateMatchesWordByWordReplacement) {
  // Words, pieces of words and letters that can join into words, literals.
  const char* const parts[] = {
      "devname", "venderid", "devid", "datetime", "gpsvalid", "acc", "history", "longitude", "latitude", "speed",
      "angle", "altitude", "satellite", "signal", "mileage", "fuel", "dev", "id", "name", "spe", "ed", "lon",
      "gitude", "alt", "itude", "fue", "l", "a", "e", "d", "s", "c", ",", "#", " ", "X", "accuracy",
      "fuelongitude", "venderidevid", "devidatetime", "eed", "age", "al", "vq", "z", "gps", "valid", "ongitude"};
  // Outside texts: inert ones, ones that hold, start or end a word or a
  // piece of one, plain lower-case ones that cannot touch any word, empty.
  const char* const ids[] = {"1234567", "", "fuel", "ed", "sp", "dev", "9a", "id", "ACC", "013912345678",
                             "Xsp", "eedX", "edX", "ruck", "zz", "x1", "1itude", "pee", "9al"};
  const char* const names[] = {" ",    "Truck7", "speed", "ee",   "ac",     "c",    "ALPHA", "",
                               "l",    "\xC9\xE8", "mile", "age", "venderi", "sign", "Xacc",  "zspeedz",
                               "q",    "Lat",    "gps",   "valid", "zq",    "T-1z", "itude", "lon"};
  const char* const venders[] = {" ", "V01", "devid", "", "d", "sig", "name", "vq", "nal", "Vx"};
  std::mt19937 random(42);
  // Picks a uniformly indexed element with random() % size.
  auto pick = [&](auto& array) { return array[random() % std::size(array)]; };
  for (int round = 0; round < 50000; ++round) {
    std::string format;
    // Each template joins one to eight parts.
    const int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) format += pick(parts);
    ServerSettings s = SettingsWithTemplate(format);
    s.VenderID = pick(venders);
    s.SpeedUnit = static_cast<int>(random() % 4);
    s.RawFuel = random() % 2 == 0;
    StatusBlock st = ExampleStatus();
    st.gpsTime = static_cast<uint32_t>(random());
    st.speedFuel = static_cast<uint32_t>(random());
    st.mileage = static_cast<uint32_t>(random());
    st.statusFlags = static_cast<uint32_t>(random());
    st.statusFlags2 = static_cast<uint32_t>(random()) & 0x40000;
    st.longitude = static_cast<int32_t>(random()) % 4;
    st.latitude = static_cast<int32_t>(random());
    st.altitude = static_cast<int32_t>(random());
    st.directionWord = static_cast<uint32_t>(random());
    const std::string id = pick(ids), name = pick(names);
    std::string out = ">";
    FormatStatusTemplate(s, out, id, name, st);
    ASSERT_EQ(out, ">" + ReferenceTemplate(s, id, name, st))
        << "template " << format << " id '" << id << "' name '" << name << "' vender '" << s.VenderID << "'";
  }
}

// Without a vender id set, the placeholder prints one blank.
TEST(StatusTemplate, UnsetVenderIdIsOneBlank) {
  ServerSettings s = SettingsWithTemplate("[venderid]");
  EXPECT_EQ(Build(s, ExampleStatus()), "[ ]#");
}

// Unlike BuildStatusCommand, this takes the id and name directly and appends no end flag.
TEST(StatusTemplate, FormatStatusTemplateDirect) {
  ServerSettings s = SettingsWithTemplate("devname@devid");
  std::string out = "x";
  EXPECT_TRUE(FormatStatusTemplate(s, out, "ID", "NAME", ExampleStatus()));
  EXPECT_EQ(out, "xNAME@ID");
}

// ---- device names -------------------------------------------------------------

TEST(StatusDeviceName, UnknownOrMissingNameIsOneBlank) {
  // An empty name from the source and a null source both print one blank.
  ServerSettings s = SettingsWithTemplate("<devname>");
  FixedNames none(L"");
  EXPECT_EQ(Build(s, ExampleStatus(), &none), "< >#");
  EXPECT_EQ(Build(s, ExampleStatus(), nullptr), "< >#");
}

// The source is asked, and item.deviceName filled, only when the template contains "devname". The
// first call must leave the name empty.
TEST(StatusDeviceName, FilledOnlyWhenTheTemplateUsesIt) {
  FixedNames names(L"Truck7");
  ServerSettings s = SettingsWithTemplate("devid");
  QueueItem item = StatusItem("1234567", ExampleStatus());
  std::string out;
  EXPECT_TRUE(BuildStatusCommand(s, nullptr, &names, out, item));
  EXPECT_EQ(names.calls, 0);
  EXPECT_EQ(item.deviceName[0], '\0');

  ServerSettings withName = SettingsWithTemplate("devname");
  EXPECT_TRUE(BuildStatusCommand(withName, nullptr, &names, out, item));
  EXPECT_EQ(names.calls, 1);
  EXPECT_STREQ(item.deviceName, "Truck7");
}

// StoreDeviceName keeps at most 49 bytes plus a terminator and zero-fills the rest of deviceName.
// The 'x' fill shows that both the cut and the shorter rewrite leave no stale bytes behind.
TEST(StatusDeviceName, LongNameIsCutAndTerminated) {
  QueueItem item = StatusItem("1", ExampleStatus());
  std::memset(item.deviceName, 'x', sizeof(item.deviceName));
  const std::wstring name(60, L'N');
  StoreDeviceName(item, name);
  EXPECT_EQ(std::string(item.deviceName), std::string(49, 'N'));
  EXPECT_EQ(item.deviceName[49], '\0');

  StoreDeviceName(item, L"ab");
  EXPECT_STREQ(item.deviceName, "ab");
  for (size_t i = 2; i < sizeof(item.deviceName); ++i) EXPECT_EQ(item.deviceName[i], '\0') << i;

  // The cut name is what the template prints.
  FixedNames names(name);
  EXPECT_EQ(Build(SettingsWithTemplate("devname"), ExampleStatus(), &names), std::string(49, 'N') + "#");
}

// Names are converted through the process ANSI code page, so this runs only under UTF-8. A
// character that does not fit whole within 49 bytes is dropped, along with everything after it.
TEST(StatusDeviceName, Utf8NameIsCutAtCharacterBoundary) {
  const std::string cp = platform::AnsiCodePageName();
  if (cp != "UTF-8" && cp != "UTF8" && cp != "CP65001") GTEST_SKIP() << "code page is " << cp;
  const std::wstring device = L"\u8bbe";  // three bytes in UTF-8
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\xE8\xAE\xBE";
  struct Case {
    std::wstring name;
    std::string expected;
  } cases[] = {
      // 16 x 3 = 48 bytes fit, the 17th character would end at byte 51.
      {std::wstring(17, L'\u8bbe'), sixteen},
      // Exactly 49 bytes: kept whole.
      {std::wstring(46, L'a') + device, std::string(46, 'a') + "\xE8\xAE\xBE"},
      // 47 + 3 = 50: the last character goes entirely.
      {std::wstring(47, L'a') + device, std::string(47, 'a')},
      // A four-byte character (a surrogate pair in UTF-16) is one character.
      {std::wstring(45, L'a') + L"\U0001F600", std::string(45, 'a') + "\xF0\x9F\x98\x80"},
      {std::wstring(46, L'a') + L"\U0001F600" + L"b", std::string(46, 'a')},
  };
  for (const Case& c : cases) {
    QueueItem item = StatusItem("1", ExampleStatus());
    StoreDeviceName(item, c.name);
    EXPECT_EQ(std::string(item.deviceName), c.expected);
    // Every expected result stays within the 49-byte limit.
    EXPECT_LE(c.expected.size(), 49u);
  }
}

// Runs in the program started with the GBK code page (see CMakeLists.txt).
TEST(DeviceNameGbk, GbkNameIsCutAtCharacterBoundary) {
  // Under GBK each of these characters takes two bytes. "AB" plus 24 of them is 50 bytes, so only
  // 23 are kept, 46 bytes in all.
  const std::string cp = platform::AnsiCodePageName();
  if (cp != "GBK" && cp != "CP936") GTEST_SKIP() << "code page is " << cp;
  const std::string she = "\xC9\xE8";  // U+8BBE in GBK
  std::string twentyFour;
  for (int i = 0; i < 24; ++i) twentyFour += she;
  struct Case {
    std::wstring name;
    std::string expected;
  } cases[] = {
      // 25 x 2 = 50 bytes: 24 characters (48 bytes) fit, not 49 bytes.
      {std::wstring(25, L'\u8bbe'), twentyFour},
      // "A" and 24 characters are exactly 49 bytes.
      {L"A" + std::wstring(24, L'\u8bbe'), "A" + twentyFour},
      {L"A" + std::wstring(25, L'\u8bbe'), "A" + twentyFour},
      {L"AB" + std::wstring(24, L'\u8bbe'), "AB" + twentyFour.substr(0, 46)},
  };
  for (const Case& c : cases) {
    QueueItem item = StatusItem("1", ExampleStatus());
    StoreDeviceName(item, c.name);
    EXPECT_EQ(std::string(item.deviceName), c.expected);
  }
  FixedNames names(L"\u8bbe\u5907\u53f7");
  // The template prints the name as its converted code-page bytes.
  EXPECT_EQ(Build(SettingsWithTemplate("devname"), ExampleStatus(), &names), "\xC9\xE8\xB1\xB8\xBA\xC5#");
}

// ---- plug-in form ---------------------------------------------------------------

struct PluginCall {
  int calls = 0;
  std::string deviceName;
  int32_t capacity = 0;
  // -1 means the packer was never called.
  int32_t lengthOnEntry = -1;
};
// Written by the packer stubs, and reset at the start of each plug-in test.
PluginCall g_gpsCall;

// Writes ten bytes but reports 5. This checks that the caller appends only *length bytes.
int32_t PackAbcde(QueueItem* item, char* buffer, int32_t capacity, int32_t* length) {
  ++g_gpsCall.calls;
  g_gpsCall.deviceName = item->deviceName;
  g_gpsCall.capacity = capacity;
  g_gpsCall.lengthOnEntry = *length;
  std::memcpy(buffer, "ABCDEfghij", 10);
  *length = 5;
  return 0;
}

// A nonzero return reports failure, and its bytes must not be appended.
int32_t PackFails(QueueItem*, char* buffer, int32_t, int32_t* length) {
  ++g_gpsCall.calls;
  std::memcpy(buffer, "XYZ", 3);
  *length = 3;
  return 1;
}

// Counts as loaded with only the GPS packer set.
PackPluginBinding Binding(TAGENT_PackGPSData_Fn gps) {
  PackPluginBinding binding;
  binding.loaded = true;
  binding.packGpsData = gps;
  return binding;
}

// The plug-in's bytes are appended with no end flag. The packer gets capacity 1024 and a length of
// 0, and a device name only when the template uses "devname".
TEST(StatusPlugin, PluginBytesReplaceTheTextForm) {
  g_gpsCall = {};
  const PackPluginBinding binding = Binding(&PackAbcde);
  FixedNames names(L"Truck7");
  ServerSettings s = ExampleTemplateSettings();
  QueueItem item = StatusItem("1234567", ExampleStatus());
  std::string out = "prev";
  EXPECT_TRUE(BuildStatusCommand(s, &binding, &names, out, item));
  EXPECT_EQ(out, "prevABCDE");  // no end flag
  EXPECT_EQ(g_gpsCall.calls, 1);
  EXPECT_EQ(g_gpsCall.deviceName, "Truck7");  // the name is filled in before the call
  EXPECT_EQ(g_gpsCall.capacity, 1024);
  EXPECT_EQ(g_gpsCall.lengthOnEntry, 0);

  // Without "devname" in the template the plug-in gets an empty name.
  ServerSettings comma = CommaSettings("POS");
  QueueItem other = StatusItem("1234567", ExampleStatus());
  EXPECT_TRUE(BuildStatusCommand(comma, &binding, &names, out, other));
  EXPECT_EQ(g_gpsCall.deviceName, "");
  EXPECT_EQ(out, "prevABCDEABCDE");
}

// A nonzero return, or a binding without a GPS packer (even one with an alarm packer), makes
// BuildStatusCommand return false and leaves out unchanged.
TEST(StatusPlugin, FailureOrMissingFunctionAppendsNothing) {
  g_gpsCall = {};
  ServerSettings s = CommaSettings("POS");
  std::string out = "prev";

  PackPluginBinding failing = Binding(&PackFails);
  QueueItem item = StatusItem("1234567", ExampleStatus());
  EXPECT_FALSE(BuildStatusCommand(s, &failing, nullptr, out, item));
  EXPECT_EQ(g_gpsCall.calls, 1);

  PackPluginBinding missing = Binding(nullptr);
  missing.packAlarmData = [](QueueItem*, char*, int32_t, int32_t*) -> int32_t { return 0; };
  EXPECT_FALSE(BuildStatusCommand(s, &missing, nullptr, out, item));
  EXPECT_EQ(out, "prev");
}

// An unloaded binding is ignored, so the packer is never called.
TEST(StatusPlugin, UnloadedBindingUsesTheTextForm) {
  g_gpsCall = {};
  PackPluginBinding binding = Binding(&PackAbcde);
  binding.loaded = false;
  QueueItem item = StatusItem("1234567", ExampleStatus());
  std::string out;
  EXPECT_TRUE(BuildStatusCommand(CommaSettings("POS"), &binding, nullptr, out, item));
  EXPECT_EQ(out.substr(0, 12), "POS,1234567,");
  EXPECT_EQ(g_gpsCall.calls, 0);
}

// ---- threads --------------------------------------------------------------------

// Senders format on their own threads at the same time; nothing is shared.
TEST(StatusCommand, ConcurrentSendersGetTheirOwnBytes) {
  const std::string expected =
      "pos,V01,1234567,Truck7,2020/05/06 13:45:10,A,113.123456,22.654321,62.5,90.0,35,123.5,45.2,0,0,0,0#";
  // Each thread has its own names, settings, item and output, and reports through its own flag.
  // Only the expected text is shared, and only for reading.
  auto work = [&](bool* ok) {
    FixedNames names(L"Truck7");
    const ServerSettings s = ExampleTemplateSettings();
    for (int i = 0; i < 200; ++i) {
      QueueItem item = StatusItem("1234567", ExampleStatus());
      std::string out;
      BuildStatusCommand(s, nullptr, &names, out, item);
      if (out != expected) *ok = false;
    }
  };
  bool ok1 = true, ok2 = true;
  std::thread t1(work, &ok1), t2(work, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
}  // namespace larkway
