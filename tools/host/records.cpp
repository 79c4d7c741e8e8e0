/*
 * Turns one JSON line of a replay file into a HostRecord whose status, alarm or port-data
 * structure the library can take as it is. ParseRecordLine checks "kind" and "device". Port
 * records then read their fields and bytes directly. Status and alarm records go through ReadState
 * into a VehicleState that starts at the current local time, which MakeStatusBlock packs. A Reader
 * wraps the one object: every accessor marks its field as used, leaves the output alone when the
 * field is absent and keeps only the first error. CollectUnknown can therefore name every field no
 * accessor asked for. PackGpsTime, GpsTimeNow and ParseGpsTime share the years 2000 to 2063, the
 * span of the 6-bit year field.
 */
#include "records.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "base/platform.h"
#include "base/utf8.h"

namespace larkway::tools {

namespace {

// Bits MakeStatusBlock ORs into statusFlags for located, accOn and history, and into statusFlags2
// for invalid.
constexpr uint32_t kLocated = 1u << 0;
constexpr uint32_t kAccOn = 1u << 1;
constexpr uint32_t kHistory = 1u << 15;
constexpr uint32_t kPositionInvalid = 1u << 18;

// Month is 1-based and must already lie in 1..12, since it indexes kDays. Example: (2024, 2) gives
// 29 and (2023, 2) gives 28; 2000 is a leap year through the 400 rule.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// UTF-8 text of the replay file in the platform's code page.
std::string ToCodePage(const std::string& utf8) { return platform::WideToAnsiRaw(Utf8ToWide(utf8)); }

using Json = nlohmann::json;

// Reads the fields of one object, recording errors and the fields it used.
class Reader {
 public:
  explicit Reader(const Json& object) : object_(object) {}

  bool Has(const char* name) const { return object_.contains(name); }

  // An integer field within [lo, hi]; false (and an error) when it is present
  // but not such a number.
  template <typename T>
  bool Integer(const char* name, T& out, long long lo, long long hi) {
    // The field counts as used even when it is missing or wrong, so CollectUnknown never reports
    // it.
    used_.insert(name);
    auto it = object_.find(name);
    if (it == object_.end()) return true;
    // Also takes a float with no fractional part: 42.0 is read as 42, while 42.5 fails.
    if (!it->is_number_integer() && !(it->is_number_float() && std::floor(it->get<double>()) == it->get<double>())) {
      return Fail(std::string("\"") + name + "\" must be a whole number");
    }
    const double v = it->is_number_unsigned() ? static_cast<double>(it->get<unsigned long long>())
                                              : it->get<double>();
    if (v < static_cast<double>(lo) || v > static_cast<double>(hi)) {
      return Fail(std::string("\"") + name + "\" must lie between " + std::to_string(lo) + " and " +
                  std::to_string(hi));
    }
    // An unsigned value is converted straight from the integer rather than through the double, so
    // it keeps every digit.
    out = static_cast<T>(it->is_number_unsigned() ? static_cast<long long>(it->get<unsigned long long>())
                                                  : static_cast<long long>(v));
    return true;
  }

  bool Number(const char* name, double& out, double lo, double hi) {
    used_.insert(name);
    auto it = object_.find(name);
    if (it == object_.end()) return true;
    if (!it->is_number()) return Fail(std::string("\"") + name + "\" must be a number");
    const double v = it->get<double>();
    // Written as a negated conjunction so that a NaN fails the test as well.
    if (!(v >= lo && v <= hi)) {
      char text[160];
      std::snprintf(text, sizeof(text), "\"%s\" must lie between %g and %g", name, lo, hi);
      return Fail(text);
    }
    out = v;
    return true;
  }

  bool Bool(const char* name, bool& out) {
    used_.insert(name);
    auto it = object_.find(name);
    if (it == object_.end()) return true;
    if (it->is_boolean()) {
      out = it->get<bool>();
      return true;
    }
    // 0 and 1 are taken as false and true; 2 or "yes" fail.
    if (it->is_number_integer() && (it->get<long long>() == 0 || it->get<long long>() == 1)) {
      out = it->get<long long>() == 1;
      return true;
    }
    return Fail(std::string("\"") + name + "\" must be true or false");
  }

  bool Text(const char* name, std::string& out) {
    used_.insert(name);
    auto it = object_.find(name);
    if (it == object_.end()) return true;
    if (!it->is_string()) return Fail(std::string("\"") + name + "\" must be a text");
    out = it->get<std::string>();
    return true;
  }

  bool IntegerArray(const char* name, long long* out, size_t count, long long lo, long long hi) {
    used_.insert(name);
    auto it = object_.find(name);
    if (it == object_.end()) return true;
    // Fewer than `count` entries leave the rest of `out` as the caller set it. On a bad entry, the
    // entries before it have already been written.
    if (!it->is_array() || it->size() > count)
      return Fail(std::string("\"") + name + "\" must be a list of at most " + std::to_string(count) + " numbers");
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& v = (*it)[i];
      if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi)
        return Fail(std::string("\"") + name + "\" holds a value that is not a whole number between " +
                    std::to_string(lo) + " and " + std::to_string(hi));
      out[i] = v.get<long long>();
    }
    return true;
  }

  // Has does not mark a field, so only fields read through the typed accessors count as known.
  void CollectUnknown(std::vector<std::string>& unknown) const {
    for (auto it = object_.begin(); it != object_.end(); ++it)
      if (!used_.count(it.key())) unknown.push_back(it.key());
  }

  const std::string& Error() const { return error_; }

 private:
  // Only the first message is kept, so Error names the first bad field in call order while later
  // calls still run.
  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  const Json& object_;
  std::set<std::string> used_;
  std::string error_;
};

// `s.time` keeps the caller's value unless "time" is given as a non-empty text.
bool ReadState(Reader& r, VehicleState& s, std::string& error) {
  std::string time;
  bool ok = r.Text("time", time);
  // A bad time returns at once with its own message, without reading the other fields.
  if (ok && !time.empty() && !ParseGpsTime(time, s.time)) {
    error = "\"time\" must be a time like \"2024-05-06 13:45:10\" (years 2000 to 2063)";
    return false;
  }
  long long sensors[4] = {0, 0, 0, 0};
  // Each call comes before `&& ok`, so every field is read and marked used even after an earlier
  // one failed.
  ok = r.Number("lon", s.longitude, -180, 180) && ok;
  ok = r.Number("lat", s.latitude, -90, 90) && ok;
  // The bounds match the packing in MakeStatusBlock: 1638.3 km/h times 10 is 16383, the largest
  // 14-bit value, and 2621.43 times 100 is 262143, the largest 18-bit value.
  ok = r.Number("speed", s.speedKmh, 0, 1638.3) && ok;
  ok = r.Integer("heading", s.heading, 0, 359) && ok;
  ok = r.Integer("altitude", s.altitude, INT32_MIN, INT32_MAX) && ok;
  ok = r.Integer("mileage", s.mileageMetres, 0, UINT32_MAX) && ok;
  ok = r.Number("fuel", s.fuel, 0, 2621.43) && ok;
  ok = r.Bool("located", s.located) && ok;
  ok = r.Bool("acc", s.accOn) && ok;
  ok = r.Bool("history", s.history) && ok;
  ok = r.Bool("invalid", s.invalid) && ok;
  ok = r.Integer("status_flags", s.statusFlags, 0, UINT32_MAX) && ok;
  ok = r.Integer("status_flags2", s.statusFlags2, 0, UINT32_MAX) && ok;
  ok = r.Integer("alarm_flags", s.alarmFlags, 0, UINT32_MAX) && ok;
  ok = r.Integer("extra", s.extraValue, 0, UINT16_MAX) && ok;
  ok = r.IntegerArray("sensors", sensors, 4, INT16_MIN, INT16_MAX) && ok;
  // The range check keeps each entry within int16; entries not given stay 0.
  for (int i = 0; i < 4; ++i) s.sensors[i] = static_cast<int16_t>(sensors[i]);
  if (!ok) error = r.Error();
  return ok;
}

}  // namespace

// The fields are not masked, so they must be in range. Example: 2024-05-06 13:45:10 gives 24 |
// 5<<6 | 6<<10 | 13<<15 | 45<<20 | 10<<26 = 718707032.
uint32_t PackGpsTime(const GpsTime& t) {
  return static_cast<uint32_t>(t.year - 2000) | static_cast<uint32_t>(t.month) << 6 |
         static_cast<uint32_t>(t.day) << 10 | static_cast<uint32_t>(t.hour) << 15 |
         static_cast<uint32_t>(t.minute) << 20 | static_cast<uint32_t>(t.second) << 26;
}

GpsTime GpsTimeNow() {
  const platform::SystemTime now = platform::LocalTimeNow();
  GpsTime t{now.year, now.month, now.day, now.hour, now.minute, now.second};
  // A clock outside 2000 to 2063 falls back to 2000-01-01 00:00:00, so the year still fits six
  // bits.
  if (t.year < 2000 || t.year > 2063) t = GpsTime{};
  return t;
}

bool ParseGpsTime(std::string_view text, GpsTime& out) {
  GpsTime t;
  char s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0;
  int consumed = 0;
  // A copy gives sscanf the terminating zero that a string_view may lack.
  const std::string copy(text);
  // %n stores how many characters were read; requiring the whole text rejects trailing text such
  // as "2024-05-06 13:45:10Z".
  if (std::sscanf(copy.c_str(), "%4d%c%2d%c%2d%c%2d%c%2d%c%2d%n", &t.year, &s1, &t.month, &s2, &t.day, &s3, &t.hour,
                  &s4, &t.minute, &s5, &t.second, &consumed) != 11 ||
      static_cast<size_t>(consumed) != copy.size())
    return false;
  // Both date separators must be the same: "2024/05/06T13:45:10" passes, while "2024-05/06
  // 13:45:10" fails.
  if (s1 != s2 || (s1 != '-' && s1 != '/') || (s3 != ' ' && s3 != 'T') || s4 != ':' || s5 != ':') return false;
  // Short-circuit order checks the month before DaysInMonth indexes with it; "2023-02-29 00:00:00"
  // fails here.
  if (t.year < 2000 || t.year > 2063 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59 || t.hour < 0 ||
      t.minute < 0 || t.second < 0)
    return false;
  out = t;
  return true;
}

StatusBlock MakeStatusBlock(const VehicleState& s) {
  StatusBlock b;
  // Zeroes padding and every field not set below.
  std::memset(&b, 0, sizeof(b));
  b.gpsTime = PackGpsTime(s.time);
  // Speed is stored in tenths in 14 bits and fuel in hundredths in the 18 bits above it: 72.5 km/h
  // becomes 725, and 45.67 becomes 4567 << 14.
  const auto speed = static_cast<uint32_t>(std::lround(s.speedKmh * 10)) & 0x3FFFu;
  const auto fuel = static_cast<uint32_t>(std::lround(s.fuel * 100)) & 0x3FFFFu;
  b.speedFuel = speed | fuel << 14;
  b.mileage = s.mileageMetres;
  // The heading takes the low 9 bits, which hold 0 to 359.
  b.directionWord = static_cast<uint32_t>(s.heading) & 0x1FFu;
  // The booleans only add bits, so false for `located` does not clear bit 0 if `statusFlags`
  // already holds it.
  b.statusFlags = s.statusFlags | (s.located ? kLocated : 0) | (s.accOn ? kAccOn : 0) | (s.history ? kHistory : 0);
  b.statusFlags2 = s.statusFlags2 | (s.invalid ? kPositionInvalid : 0);
  b.alarmFlags = s.alarmFlags;
  for (int i = 0; i < 4; ++i) b.sensorValues[i] = s.sensors[i];
  // Millionths of a degree: 116.397428 becomes 116397428. ±180 degrees stays within int32.
  b.longitude = static_cast<int32_t>(std::llround(s.longitude * 1000000.0));
  b.latitude = static_cast<int32_t>(std::llround(s.latitude * 1000000.0));
  b.altitude = s.altitude;
  // The second coordinate pair repeats the first.
  b.longitude2 = b.longitude;
  b.latitude2 = b.latitude;
  b.extraValue = s.extraValue;
  return b;
}

// The field is zeroed before the length check, so a rejected id leaves it empty. An accepted id of
// at most 31 bytes always keeps a terminating zero.
bool SetDeviceId(char (&field)[32], std::string_view id) {
  std::memset(field, 0, sizeof(field));
  if (id.size() >= sizeof(field)) return false;
  std::memcpy(field, id.data(), id.size());
  return true;
}

bool ParseRecordLine(std::string_view line, HostRecord& out, std::string& error,
                     std::vector<std::string>& unknownFields) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const Json object = Json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    error = "not a JSON object";
    return false;
  }
  Reader r(object);
  std::string kind, device;
  // Kind and device are checked first; any error in them ends parsing before other fields are
  // read.
  if (!r.Text("kind", kind) || !r.Text("device", device)) {
    error = r.Error();
    return false;
  }
  HostRecord record;
  if (kind == "status") {
    record.kind = HostRecord::kStatus;
  } else if (kind == "alarm") {
    record.kind = HostRecord::kAlarm;
  } else if (kind == "port") {
    record.kind = HostRecord::kPortData;
  } else {
    error = kind.empty() ? "no \"kind\" (status, alarm or port)"
                         : "\"kind\" must be status, alarm or port, not \"" + kind + "\"";
    return false;
  }
  // The 31-byte limit applies to the bytes after conversion to the code page, not to the UTF-8
  // text.
  const std::string deviceId = ToCodePage(device);
  if (deviceId.empty()) {
    error = "no \"device\"";
    return false;
  }
  if (!SetDeviceId(record.status.deviceId, deviceId)) {
    error = "\"device\" has more than 31 bytes";
    return false;
  }
  // "at" is optional and lies between 0 and 1e9 seconds. Number marks it used, which Has does not.
  if (r.Has("at")) {
    double at = 0;
    if (!r.Number("at", at, 0, 1e9)) {
      error = r.Error();
      return false;
    }
    record.at = at;
  }

  if (record.kind == HostRecord::kPortData) {
    std::string data, dataHex;
    // All port fields are read before the first error is reported, so every one is marked used.
    bool ok = r.Integer("value", record.port.portValue, 0, UINT32_MAX);
    ok = r.Integer("data_type", record.port.dataType, 0, UINT32_MAX) && ok;
    ok = r.Integer("data_param", record.port.dataParam, 0, UINT32_MAX) && ok;
    ok = r.Text("data", data) && ok;
    ok = r.Text("data_hex", dataHex) && ok;
    if (!ok) {
      error = r.Error();
      return false;
    }
    std::string bytes;
    // Only one of the two forms may be given; with neither, `data` is empty and the bytes stay
    // zero.
    if (!dataHex.empty()) {
      if (!data.empty()) {
        error = "give either \"data\" or \"data_hex\", not both";
        return false;
      }
      if (dataHex.size() % 2 != 0) {
        error = "\"data_hex\" must hold pairs of hex digits";
        return false;
      }
      for (size_t i = 0; i < dataHex.size(); i += 2) {
        unsigned value = 0;
        // sscanf alone would accept "a" followed by a non-digit, or a leading blank or sign, so
        // both characters are also checked. "0A" gives byte 10.
        if (std::sscanf(dataHex.substr(i, 2).c_str(), "%2x", &value) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(dataHex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(dataHex[i + 1]))) {
          error = "\"data_hex\" must hold pairs of hex digits";
          return false;
        }
        bytes += static_cast<char>(value);
      }
    } else {
      // Text data is converted to the code page; no terminating zero is added or needed.
      bytes = ToCodePage(data);
    }
    // The data may fill the whole buffer with no terminator, unlike the alarm text.
    if (bytes.size() > sizeof(record.port.data)) {
      error = "the port data has more than 256 bytes";
      return false;
    }
    // Bytes past the data stay zero because HostRecord value-initialises its records.
    std::memcpy(record.port.deviceId, record.status.deviceId, sizeof(record.port.deviceId));
    std::memcpy(record.port.data, bytes.data(), bytes.size());
  } else {
    VehicleState state;
    // A record without "time" carries the moment of parsing.
    state.time = GpsTimeNow();
    if (!ReadState(r, state, error)) return false;
    const StatusBlock block = MakeStatusBlock(state);
    // An alarm carries the same packed block as the status part.
    record.status.status = block;
    if (record.kind == HostRecord::kAlarm) {
      std::memcpy(record.alarm.deviceId, record.status.deviceId, sizeof(record.alarm.deviceId));
      record.alarm.status = block;
      long long params[4] = {0, 0, 0, 0};
      std::string text;
      bool ok = r.Integer("alarm_type", record.alarm.alarmType, INT16_MIN, INT16_MAX);
      ok = r.Integer("alarm_info", record.alarm.alarmInfo, INT16_MIN, INT16_MAX) && ok;
      ok = r.IntegerArray("alarm_params", params, 4, INT32_MIN, INT32_MAX) && ok;
      ok = r.Text("alarm_text", text) && ok;
      if (!ok) {
        error = r.Error();
        return false;
      }
      // The range check keeps each parameter within int32.
      for (int i = 0; i < 4; ++i) record.alarm.alarmParams[i] = static_cast<int32_t>(params[i]);
      const std::string bytes = ToCodePage(text);
      // `>=` keeps at least one zero byte at the end of the text.
      if (bytes.size() >= sizeof(record.alarm.alarmText)) {
        error = "\"alarm_text\" has more than 583 bytes";
        return false;
      }
      std::memcpy(record.alarm.alarmText, bytes.data(), bytes.size());
    }
  }
  // Unknown names are collected only for an accepted line, and `out` is written only then.
  r.CollectUnknown(unknownFields);
  out = record;
  return true;
}

}  // namespace larkway::tools
