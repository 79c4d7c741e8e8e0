// The command builders with arbitrary settings and records: status commands
// in template and comma form, alarm and transparent-port commands, with device
// names from a name source and, now and then, a packing plug-in, all chosen by
// the input. Every text command is compared with the same command put
// together the slow way: the template replaced word by word with printf
// values, the comma fields printed with printf.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"
#include "base/text.h"
#include "config/server_settings.h"
#include "format/port_alarm_command.h"
#include "format/status_command.h"
#include "fuzz_support.h"
#include "sender/command_builder.h"
#include "sender/pack_plugin.h"

namespace {

using namespace larkway;

// ---- what the name source and the plug-in answer ----------------------------

struct Answers {
  // Returned by FuzzNames for every device id. It may hold any code unit, including ones that name
  // no character.
  std::wstring name;
  // Returned by Pack as the plug-in's result. Any value other than 0 must make the builder drop
  // the record.
  int32_t result = 0;
  // Stored by Pack in *length unchecked, so it may be negative or beyond the buffer.
  int32_t length = 0;
  // Copied by Pack into the builder's buffer. It may contain NUL bytes and be longer or shorter
  // than the length it claims.
  std::string bytes;
} g_answers;

// Ignores the device id asked for, so every lookup in one run gets the same answer.
class FuzzNames : public DeviceNameSource {
 public:
  std::wstring GetDeviceName(const std::string&) override { return g_answers.name; }
};

// Serves as all three plug-in pack functions. It copies at most capacity bytes, so the buffer
// itself is never overrun, but hands back the chosen length and result as they are, leaving their
// checking to the builder.
int32_t Pack(QueueItem*, char* buffer, int32_t capacity, int32_t* length) {
  const size_t n = std::min(g_answers.bytes.size(), static_cast<size_t>(capacity));
  std::memcpy(buffer, g_answers.bytes.data(), n);
  *length = g_answers.length;
  return g_answers.result;
}

// ---- the slow way -------------------------------------------------------------

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte buffer and aborts through the check when the text would not fit, so an
// expectation is never silently cut short.
std::string Printf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  LARKWAY_FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < sizeof(buffer));
  return std::string(buffer, static_cast<size_t>(n));
}

// Continues the search after the inserted value, so a value containing the key is not replaced
// again. For example, replacing "devid" with "devid2" in "devid devid" gives "devid2 devid2".
void SlowReplaceAll(std::string& text, std::string_view key, const std::string& value) {
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    text.replace(pos, key.size(), value);
    pos += value.size();
  }
}

// Unit 1 divides by 1.6093 and unit 2 by 1.852, so 100.0 in unit 2 becomes about 53.996. Any other
// unit, negative ones included, leaves the value unchanged.
double InUnit(double value, int32_t unit) {
  if (unit == 1) return value / 1.6093;
  if (unit == 2) return value / 1.852;
  return value;
}

struct Time {
  unsigned year, month, day, hour, minute, second;
};
// Unpacks six bit fields starting at the low end: year minus 2000 in 6 bits, month in 4, day in 5,
// hour in 5, minute in 6 and second in 6. Nothing is range-checked, so a month can read as high as
// 15.
Time TimeOf(uint32_t t) {
  return {2000 + (t & 63), (t >> 6) & 15, (t >> 10) & 31, (t >> 15) & 31, (t >> 20) & 63, (t >> 26) & 63};
}

// Replaces each word in array order over text that has already been changed. A value containing a
// later word, such as a device name "angle", is therefore replaced again, and the expected output
// includes that.
std::string SlowTemplate(const ServerSettings& settings, std::string_view deviceId, std::string_view deviceName,
                         const StatusBlock& s) {
  const Time t = TimeOf(s.gpsTime);
  // Gives 'A' only when bit 0 of statusFlags is set, both coordinates are nonzero and bit 18 of
  // statusFlags2 is clear.
  const bool valid = (s.statusFlags & 1) && s.longitude != 0 && s.latitude != 0 && !(s.statusFlags2 & 0x40000);
  // The bits above the 14-bit speed field of speedFuel.
  const uint32_t fuel = s.speedFuel >> 14;
  // Speed is the low 14 bits in tenths, so 1234 becomes "123.4". Mileage is divided by 1000. Fuel
  // is either the raw count or hundredths. "acc" is "0" when bit 1 is set, and satellite and
  // signal are always "0".
  const std::pair<const char*, std::string> words[] = {
      {"devname", std::string(deviceName)},
      {"venderid", settings.VenderID},
      {"devid", std::string(deviceId)},
      {"datetime", Printf("%04u/%02u/%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second)},
      {"gpsvalid", valid ? "A" : "V"},
      {"acc", (s.statusFlags & 2) ? "0" : "1"},
      {"history", (s.statusFlags & 0x8000) ? "1" : "0"},
      {"longitude", Printf("%.6f", s.longitude / 1000000.0)},
      {"latitude", Printf("%.6f", s.latitude / 1000000.0)},
      {"speed", Printf("%.1f", InUnit((s.speedFuel & 0x3FFF) / 10.0, settings.SpeedUnit))},
      {"angle", Printf("%.1f", static_cast<double>(s.directionWord & 0x1FF))},
      {"altitude", Printf("%d", s.altitude)},
      {"satellite", "0"},
      {"signal", "0"},
      {"mileage", Printf("%.1f", InUnit(s.mileage / 1000.0, settings.SpeedUnit))},
      {"fuel", settings.RawFuel ? Printf("%u", fuel) : Printf("%.1f", fuel / 100.0)},
  };
  std::string text = settings.StatusCmdFormat;
  for (const auto& [word, value] : words) SlowReplaceAll(text, word, value);
  return text;
}

// The header and its comma are left out when the header is empty or a single space. Mileage stays
// an integer unless unit 1 or 2 converts it.
std::string SlowCommaBody(const ServerSettings& settings, int code, std::string_view header, std::string_view id,
                          const StatusBlock& s) {
  std::string out;
  if (!header.empty() && header != " ") {
    out += header;
    out += ',';
  }
  const Time t = TimeOf(s.gpsTime);
  out += id;
  out += Printf(",%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  out += Printf(",%.6f,%.6f", s.longitude / 1000000.0, s.latitude / 1000000.0);
  // %g prints the shortest form: 600 tenths print as "60" and 1234 as "123.4".
  out += Printf(",%g", InUnit((s.speedFuel & 0x3FFF) / 10.0, settings.SpeedUnit));
  out += Printf(",%u,%d,-1,%d,", s.directionWord & 0x1FF, s.altitude, code);
  if (settings.SpeedUnit == 1 || settings.SpeedUnit == 2)
    out += Printf("%g", InUnit(static_cast<double>(s.mileage), settings.SpeedUnit));
  else
    out += Printf("%u", s.mileage);
  out += Printf(",%u,", s.statusFlags);
  const uint32_t fuel = s.speedFuel >> 14;
  out += settings.RawFuel ? Printf("%u", fuel) : Printf("%g", fuel / 100.0);
  // Each sensor value is in tenths, so -15 prints as "-1.5".
  for (int16_t v : s.sensorValues) out += Printf(",%g", v / 10.0);
  out += ",0";
  return out;
}

// Stops at the first NUL or after size bytes, so an unterminated field yields exactly size bytes.
std::string FieldOf(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Commas in free text become '|' so that they cannot split the comma fields.
std::string Bars(std::string text) {
  std::replace(text.begin(), text.end(), ',', '|');
  return text;
}

// ---- input --------------------------------------------------------------------

ServerSettings SettingsFrom(FuzzedDataProvider& in) {
  ServerSettings s;
  s.StatusCmdFormat = in.ConsumeRandomLengthString(600);
  // Lowercasing ASCII letters lets the lowercase template words match.
  if (in.ConsumeBool()) {
    for (char& c : s.StatusCmdFormat)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // As the configuration derives them, or set at will.
  s.customFormat = in.ConsumeBool() ? !s.StatusCmdFormat.empty() && s.StatusCmdFormat != " " : in.ConsumeBool();
  s.formatHasDevName =
      in.ConsumeBool() ? s.StatusCmdFormat.find("devname") != std::string::npos : in.ConsumeBool();
  s.VenderID = in.ConsumeRandomLengthString(64);
  s.StatusCmdHeader = in.ConsumeRandomLengthString(64);
  s.StatusCmdEndFlag = in.ConsumeRandomLengthString(16);
  s.AlarmCmdHeader = in.ConsumeRandomLengthString(64);
  s.TransparentPortDataCmdHeader = in.ConsumeRandomLengthString(64);
  s.RawFuel = in.ConsumeBool();
  // Mostly -1 to 3, which covers both conversions and the fall-through, otherwise any value.
  s.SpeedUnit = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-1, 3) : in.ConsumeIntegral<int32_t>();
  return s;
}

std::wstring NameFrom(FuzzedDataProvider& in) {
  // Converts the bytes to wide characters as they stand.
  if (in.ConsumeBool()) return platform::AnsiToWideRaw(in.ConsumeRandomLengthString(120));
  // Any code unit at all, also those that name no character.
  std::wstring name;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 80);
  // Stops early when the input runs out, so the name can be shorter than n.
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i)
    name.push_back(static_cast<wchar_t>(in.ConsumeIntegral<uint32_t>()));
  return name;
}

// The item is zero-filled and then overwritten with whatever bytes remain. The kind is forced so
// that each builder gets its own record type. A full copy may leave fields with no NUL.
QueueItem ItemFrom(FuzzedDataProvider& in, uint32_t kind) {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof(item));
  if (!bytes.empty()) std::memcpy(&item, bytes.data(), bytes.size());
  item.kind = kind;
  return item;
}

// A plug-in result: appended up to its first NUL when it succeeded with a
// length that leaves room for the NUL, nothing otherwise.
void CheckPluginOutput(bool built, const std::string& before, const std::string& after) {
  LARKWAY_FUZZ_CHECK(after.compare(0, before.size(), before) == 0);
  const std::string_view added = std::string_view(after).substr(before.size());
  // A nonzero result, a negative length or a length that leaves no room for the NUL must make the
  // builder fail and append nothing.
  if (g_answers.result != 0 || g_answers.length < 0 || g_answers.length >= TAGENT_BUFFER_SIZE) {
    LARKWAY_FUZZ_CHECK(!built && added.empty());
    return;
  }
  LARKWAY_FUZZ_CHECK(built);
  // Output ends at the first NUL, so bytes "ab\0cd" claimed with length 5 append at most "ab".
  LARKWAY_FUZZ_CHECK(added.size() <= static_cast<size_t>(g_answers.length));
  LARKWAY_FUZZ_CHECK(added.find('\0') == std::string_view::npos);
}

// The name stored in the item: the whole name in the code page when it fits
// the field with its NUL, else the longest run of whole characters that does
// (a multi-byte character is never cut in two).
void CheckStoredName(const QueueItem& item, const std::wstring& name) {
  // The field must keep a NUL within its bytes.
  LARKWAY_FUZZ_CHECK(std::memchr(item.deviceName, '\0', sizeof(item.deviceName)) != nullptr);
  const std::string stored = FieldOf(item.deviceName, sizeof(item.deviceName));
  const std::string whole = ToAnsi(name);
  // A name containing a NUL unit, or one too long for the field, falls through to the prefix
  // search.
  if (whole.size() < sizeof(item.deviceName) && whole.find('\0') == std::string::npos) {
    LARKWAY_FUZZ_CHECK(stored == whole);
    return;
  }
  if (stored.empty()) return;
  // Widens the prefix one code unit at a time until its encoding is longer than the stored text. A
  // match means the stored text ends on a whole character.
  bool boundary = false;
  for (size_t units = 1; units <= name.size() && !boundary; ++units) {
    const std::string head = ToAnsi(std::wstring_view(name).substr(0, units));
    if (head.size() > stored.size()) break;
    boundary = head == stored;
  }
  LARKWAY_FUZZ_CHECK(boundary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const ServerSettings settings = SettingsFrom(in);
  g_answers.name = NameFrom(in);
  // Uses the plug-in in one input out of eight.
  const bool withPlugin = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  g_answers.result = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int32_t>();
  // Half the time the length is in 0 to TAGENT_BUFFER_SIZE inclusive. The top value is the case
  // with no room for the NUL.
  g_answers.length = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, TAGENT_BUFFER_SIZE)
                                      : in.ConsumeIntegral<int32_t>();
  // Can be longer than the buffer, which exercises Pack's cap at capacity.
  g_answers.bytes = in.ConsumeRandomLengthString(1100);

  PackPluginBinding plugin;
  plugin.packGpsData = &Pack;
  plugin.packAlarmData = &Pack;
  plugin.packTransportData = &Pack;
  plugin.loaded = true;
  // A null binding sends the builders down their built-in text commands.
  const PackPluginBinding* const usedPlugin = withPlugin ? &plugin : nullptr;
  FuzzNames names;

  // The template alone, twice over with other texts (the second time the
  // template's plan is reused).
  for (int round = 0; round < 2; ++round) {
    const std::string id = in.ConsumeRandomLengthString(40);
    const std::string name = in.ConsumeRandomLengthString(60);
    StatusBlock status;
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof(status));
    std::memset(&status, 0, sizeof(status));
    if (!bytes.empty()) std::memcpy(&status, bytes.data(), bytes.size());
    // The "lead" prefix shows that the formatter appends to out rather than replacing it.
    std::string out = "lead";
    LARKWAY_FUZZ_CHECK(FormatStatusTemplate(settings, out, id, name, status));
    LARKWAY_FUZZ_CHECK(out == "lead" + SlowTemplate(settings, id, name, status));
  }

  // A status command.
  {
    QueueItem item = ItemFrom(in, QUEUE_ITEM_STATUS);
    // Taken before building, because the builder may rewrite the item's name when formatHasDevName
    // is set.
    const std::string name = FieldOf(item.deviceName, sizeof(item.deviceName));
    std::string out = "x";
    const bool used = in.ConsumeBool();
    // Without a name source the expected stored name is empty.
    const bool built = BuildStatusCommand(settings, usedPlugin, used ? &names : nullptr, out, item);
    if (settings.formatHasDevName)
      CheckStoredName(item, used ? g_answers.name : std::wstring());
    else
      LARKWAY_FUZZ_CHECK(FieldOf(item.deviceName, sizeof(item.deviceName)) == name);
    if (withPlugin) {
      CheckPluginOutput(built, "x", out);
    } else {
      const std::string id = FieldOf(item.deviceId, sizeof(item.deviceId));
      const StatusBlock status = StatusOfStatusItem(item);
      // The template path uses the name as the builder stored it.
      const std::string body =
          settings.customFormat
              ? SlowTemplate(settings, id, FieldOf(item.deviceName, sizeof(item.deviceName)), status)
              : SlowCommaBody(settings, kStatusCommandCode, settings.StatusCmdHeader, id, status);
      // The end flag follows the body.
      LARKWAY_FUZZ_CHECK(built && out == "x" + body + settings.StatusCmdEndFlag);
    }
  }

  // An alarm command.
  {
    QueueItem item = ItemFrom(in, QUEUE_ITEM_ALARM);
    std::string out = "y";
    const bool built = BuildAlarmCommand(settings, usedPlugin, out, item);
    if (withPlugin) {
      CheckPluginOutput(built, "y", out);
    } else {
      VehicleAlarmRecord alarm;
      std::memcpy(&alarm, item.record, sizeof(alarm));
      std::string expected = "y" + SlowCommaBody(settings, kAlarmCommandCode, settings.AlarmCmdHeader,
                                                 FieldOf(item.deviceId, sizeof(item.deviceId)), alarm.status);
      // Type 113 folds in the info, so info 5 gives code 11305.
      const int32_t code = alarm.alarmType == 113 ? 11300 + alarm.alarmInfo : alarm.alarmType;
      // After "+" come the code, the info and each parameter, every one followed by a comma.
      expected += Printf(",+,%d,%d,", code, alarm.alarmInfo);
      for (int32_t p : alarm.alarmParams) expected += Printf("%d,", p);
      expected += Bars(FieldOf(alarm.alarmText, sizeof(alarm.alarmText))) + ",Reserve1,Reserve2#";
      LARKWAY_FUZZ_CHECK(built && out == expected);
    }
  }

  // A transparent-port command, with or without a position of its device.
  {
    QueueItem item = ItemFrom(in, QUEUE_ITEM_PORT_DATA);
    const std::string id = FieldOf(item.deviceId, sizeof(item.deviceId));
    const bool known = in.ConsumeBool();
    StatusBlock position;
    std::memset(&position, 0, sizeof(position));
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof(position));
    if (!bytes.empty()) std::memcpy(&position, bytes.data(), bytes.size());
    LastPositions positions;
    // The device's position is known only when stored here.
    if (known) positions.StorePosition(id, position);
    std::string out = "z";
    const bool built = BuildPortDataCommand(settings, usedPlugin, positions, out, item);
    // With no stored position the builder must fail and leave out untouched, even when a plug-in
    // is present.
    if (!known) {
      LARKWAY_FUZZ_CHECK(!built && out == "z");
    } else if (withPlugin) {
      CheckPluginOutput(built, "z", out);
    } else {
      PortDataRecord port;
      std::memcpy(&port, item.record, sizeof(port));
      std::string expected =
          "z" + SlowCommaBody(settings, kPortDataCommandCode, settings.TransparentPortDataCmdHeader, id, position);
      expected += Printf(",+,%d,%d,", static_cast<int32_t>(port.dataType), static_cast<int32_t>(port.dataParam));
      expected += Bars(FieldOf(port.data, sizeof(port.data))) + "#";
      LARKWAY_FUZZ_CHECK(built && out == expected);
    }
  }
  return 0;
}
