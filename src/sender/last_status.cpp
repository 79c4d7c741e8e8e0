/*
 * A process-wide map from device id to its last StatusBlock; each method holds lock_ for its whole
 * body, so stores, lookups and clearing never interleave.
 */
#include "sender/last_status.h"

namespace larkway {

void LastStatusByDevice::StorePosition(std::string_view deviceId, const StatusBlock& block) {
  xAutoLock guard(lock_);
  // The transparent comparator lets the string_view key search without allocating; only a device's
  // first store copies the id into a string.
  auto it = entries_.find(deviceId);
  if (it != entries_.end())
    it->second = block;
  else
    entries_.emplace(std::string(deviceId), block);
}

bool LastStatusByDevice::FindPosition(std::string_view deviceId, StatusBlock& block) {
  xAutoLock guard(lock_);
  auto it = entries_.find(deviceId);
  if (it == entries_.end()) return false;
  block = it->second;
  return true;
}

void LastStatusByDevice::ClearForTesting() {
  xAutoLock guard(lock_);
  entries_.clear();
}

}  // namespace larkway
