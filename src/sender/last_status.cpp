#include "sender/last_status.h"

namespace larkway {

void LastStatusByDevice::StorePosition(const std::string& deviceId, const StatusBlock& block) {
  xAutoLock guard(lock_);
  entries_[deviceId] = block;
}

bool LastStatusByDevice::FindPosition(const std::string& deviceId, StatusBlock& block) {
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
