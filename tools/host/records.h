// Host records for larkway-host: built from named values (a line of a replay
// file, or a simulated vehicle) in the byte layout the library expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkway/larkway_raveder.h"

namespace larkway::tools {

// Calendar time of a position.
struct GpsTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Packs a time into the gpsTime word: bits 0-5 year - 2000, 6-9 month, 10-14
// day, 15-19 hour, 20-25 minute, 26-31 second.
uint32_t PackGpsTime(const GpsTime& t);
// The current local time.
GpsTime GpsTimeNow();
// "YYYY-MM-DD hh:mm:ss" (also with "T" or "/"); false when it is not a valid
// time of the years 2000 to 2063.
bool ParseGpsTime(std::string_view text, GpsTime& out);

// A vehicle's state in everyday units; MakeStatusBlock turns it into the
// packed block.
struct VehicleState {
  GpsTime time;
  double longitude = 0;  // degrees, east positive
  double latitude = 0;   // degrees, north positive
  double speedKmh = 0;   // 0 to 1638.3
  int heading = 0;       // degrees, 0 to 359
  int32_t altitude = 0;  // metres
  uint32_t mileageMetres = 0;
  double fuel = 0;       // units; stored in hundredths (0 to 2621.43)
  bool located = true;
  bool accOn = false;
  bool history = false;
  bool invalid = false;  // statusFlags2 bit 18
  uint32_t statusFlags = 0;   // further bits, OR-ed in
  uint32_t statusFlags2 = 0;  // further bits, OR-ed in
  uint32_t alarmFlags = 0;
  int16_t sensors[4] = {0, 0, 0, 0};  // tenths
  uint16_t extraValue = 0;
};

StatusBlock MakeStatusBlock(const VehicleState& state);

// Copies `id` into a device id field; false when it has more than 31 bytes.
bool SetDeviceId(char (&field)[32], std::string_view id);

// One record to hand over, of any of the three kinds.
struct HostRecord {
  enum Kind { kStatus = 1, kAlarm = 2, kPortData = 3 } kind = kStatus;
  std::optional<double> at;  // seconds after the first record (replay pacing)
  VehicleStatusRecord status{};
  VehicleAlarmRecord alarm{};
  PortDataRecord port{};  // device id, value, type, parameter and the 256 data bytes
};

// Parses one line of a replay file (a JSON object with named fields, see the
// README). Texts are UTF-8 and are converted to the platform's code page.
// False with `error` set when the line is not a usable record; names of fields
// that are not known are added to `unknownFields`.
bool ParseRecordLine(std::string_view line, HostRecord& out, std::string& error,
                     std::vector<std::string>& unknownFields);

}  // namespace larkway::tools
