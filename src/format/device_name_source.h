// Where a sender gets device names for status commands that carry them.
#pragma once

#include <string>

namespace larkway {

class DeviceNameSource {
 public:
  virtual ~DeviceNameSource() = default;
  // The device's name, empty when none is known. Called by a sender for each
  // status command it builds: it must answer without waiting long, whatever
  // the database behind it does.
  virtual std::wstring GetDeviceName(const std::string& deviceId) = 0;
};

}  // namespace larkway

namespace larkway {

// The process's device name source (the device name cache while the library
// is initialised); null when there is none.
DeviceNameSource* CurrentDeviceNameSource();
void SetCurrentDeviceNameSource(DeviceNameSource* source);

}  // namespace larkway
