// Where a sender gets device names for status commands that carry them.
#pragma once

#include <string>

namespace larkway {

// Threads: every sender's thread calls GetDeviceName, each for the commands
// it builds; an implementation guards its own state.
class DeviceNameSource {
 public:
  virtual ~DeviceNameSource() = default;
  // The device's name, empty when none is known. It must answer without
  // waiting long, whatever the database behind it does.
  virtual std::wstring GetDeviceName(const std::string& deviceId) = 0;
};

}  // namespace larkway
