// The last accepted position of every device, process-wide.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/thread.h"
#include "larkway/larkway_raveder.h"

namespace larkway {

class LastStatusByDevice : public xSingleInstance<LastStatusByDevice> {
 public:
  // Inserts or overwrites the device's entry with a copy of the block.
  void StorePosition(std::string_view deviceId, const StatusBlock& block);
  // True and a copy of the block when the device has an entry.
  bool FindPosition(std::string_view deviceId, StatusBlock& block);
  // Forgets every entry (tests only; entries are never removed otherwise).
  void ClearForTesting();

 private:
  xCriticalSection lock_;
  std::map<std::string, StatusBlock, std::less<>> entries_;  // looked up by string_view
};

}  // namespace larkway
