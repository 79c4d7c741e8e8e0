// Items and settings shared by the command builder tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "config/server_settings.h"
#include "sender/device_name_source.h"
#include "larkway/larkway_plugin.h"

namespace larkway::testing {

// Packs a date and time the way records carry it.
inline uint32_t PackTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                         unsigned second) {
  // The year offset from 2000 sits in bits 0 to 5, the month in 6 to 9, the day in 10 to 14, the
  // hour in 15 to 19, the minute in 20 to 25 and the second in 26 to 31. Nothing is masked, so an
  // out-of-range value spills into the next field.
  return (year - 2000) | (month << 6) | (day << 10) | (hour << 15) | (minute << 20) | (second << 26);
}

// The vehicle state used by the worked examples: 2020-05-06 13:45:10, 62.5
// km/h, fuel 45.20, 123456 m, heading 90, located with ignition on.
inline StatusBlock ExampleStatus() {
  StatusBlock s;
  std::memset(&s, 0, sizeof(s));
  s.gpsTime = PackTime(2020, 5, 6, 13, 45, 10);
  // Speed in tenths sits in the low 14 bits (625 is 62.5), and fuel in hundredths sits above it
  // (4520 is 45.2).
  s.speedFuel = 625u | (4520u << 14);
  s.mileage = 123456;
  s.directionWord = 90;
  s.statusFlags = 3;
  // Coordinates are in millionths: 113123456 prints as 113.123456.
  s.longitude = 113123456;
  s.latitude = 22654321;
  s.altitude = 35;
  return s;
}

inline void SetDeviceId(QueueItem& item, const char* id) {
  std::memset(item.deviceId, 0, sizeof(item.deviceId));
  // The whole field is zeroed and at most 31 characters are copied, so the id is always
  // NUL-terminated.
  std::strncpy(item.deviceId, id, sizeof(item.deviceId) - 1);
}

inline QueueItem StatusItem(const char* deviceId, const StatusBlock& status) {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = QUEUE_ITEM_STATUS;
  SetDeviceId(item, deviceId);
  VehicleStatusRecord record;
  std::memset(&record, 0, sizeof(record));
  // The record's own id is filled too, the same way the queue's items carry it.
  std::strncpy(record.deviceId, deviceId, sizeof(record.deviceId) - 1);
  record.status = status;
  std::memcpy(item.record, &record, sizeof(record));
  return item;
}

inline QueueItem AlarmItem(const char* deviceId, const VehicleAlarmRecord& alarm) {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = QUEUE_ITEM_ALARM;
  SetDeviceId(item, deviceId);
  std::memcpy(item.record, &alarm, sizeof(alarm));
  return item;
}

inline QueueItem PortDataItem(const char* deviceId, uint32_t dataType, uint32_t dataParam, const char* data) {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = QUEUE_ITEM_PORT_DATA;
  SetDeviceId(item, deviceId);
  PortDataRecord port;
  std::memset(&port, 0, sizeof(port));
  std::strncpy(port.deviceId, deviceId, sizeof(port.deviceId) - 1);
  // A fixed port value. The data below is copied up to 255 bytes, so the zeroed field stays
  // NUL-terminated.
  port.portValue = 0x11223344;
  port.dataType = dataType;
  port.dataParam = dataParam;
  std::memcpy(port.data, data, std::min(std::strlen(data), sizeof(port.data) - 1));
  std::memcpy(item.record, &port, sizeof(port));
  return item;
}

// Settings as the configuration reader leaves them; the template is given
// already lowered, with the two fields derived from it.
inline ServerSettings SettingsWithTemplate(const std::string& format) {
  ServerSettings s;
  // An empty template is stored as a single blank, and customFormat is false for both the empty
  // and the blank form.
  s.StatusCmdFormat = format.empty() ? std::string(" ") : format;
  s.customFormat = !(format.empty() || format == " ");
  // A plain substring search is enough here because the template is already lowercase.
  s.formatHasDevName = format.find("devname") != std::string::npos;
  return s;
}

// Returns the same name for any id and records the last id asked for and how many calls were made,
// so tests can see whether a builder looked up a name and for which device.
class FixedNames : public DeviceNameSource {
 public:
  explicit FixedNames(std::wstring name) : name_(std::move(name)) {}
  std::wstring GetDeviceName(const std::string& deviceId) override {
    lastDeviceId = deviceId;
    ++calls;
    return name_;
  }
  std::string lastDeviceId;
  int calls = 0;

 private:
  std::wstring name_;
};

}  // namespace larkway::testing
