// The last accepted position of every device: a status or alarm item stores
// its position when a sender queues it, and a transparent-port item borrows
// the position of its device when its command is built. One table serves all
// senders of a running library (the dispatcher owns it).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/thread.h"
#include "larkway/larkway_raveder.h"

namespace larkway {

// Threads: the dispatcher stores (inside a sender's push), every sender's
// thread looks up; mutex_ guards entries_. Entries are never removed while the
// table lives.
class LastPositions {
 public:
  // Inserts or overwrites the device's entry with a copy of the block.
  void StorePosition(std::string_view deviceId, const StatusBlock& block);
  // True and a copy of the block when the device has an entry.
  bool FindPosition(std::string_view deviceId, StatusBlock& block) const;

 private:
  mutable Mutex mutex_;
  std::map<std::string, StatusBlock, std::less<>> entries_ LARKWAY_GUARDED_BY(mutex_);  // looked up by string_view
};

}  // namespace larkway
