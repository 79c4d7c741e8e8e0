/*
 * A map from device id to its last StatusBlock, each method holding mutex_ for its whole body so
 * that stores and lookups never interleave.
 */
#include "sender/last_positions.h"

namespace larkway {

void LastPositions::StorePosition(std::string_view deviceId, const StatusBlock& block) {
  MutexLock guard(mutex_);
  // std::less<> lets the string_view search without building a string; only a device's first store
  // copies its id into one.
  auto it = entries_.find(deviceId);
  if (it != entries_.end())
    it->second = block;
  else
    entries_.emplace(std::string(deviceId), block);
}

bool LastPositions::FindPosition(std::string_view deviceId, StatusBlock& block) const {
  MutexLock guard(mutex_);
  auto it = entries_.find(deviceId);
  if (it == entries_.end()) return false;
  block = it->second;
  return true;
}

}  // namespace larkway
