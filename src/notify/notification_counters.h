// What the notification road counts, for the metrics: monotonic from the
// library's start.
#pragma once

#include <atomic>
#include <cstdint>

namespace larkway {

// Threads: the decoding workers count, any thread reads; every figure is a
// relaxed atomic.
struct NotificationCounters {
  enum class Drop : int { kMalformed = 0, kNoFix, kForeignType, kSwitchedOff, kCount };

  std::atomic<uint64_t> received{0};  // messages found in received buffers
  std::atomic<uint64_t> decoded{0};   // records handed to the sink
  std::atomic<uint64_t> dropped[static_cast<int>(Drop::kCount)] = {};

  static void Count(NotificationCounters* c, std::atomic<uint64_t> NotificationCounters::*field) {
    if (c != nullptr) (c->*field).fetch_add(1, std::memory_order_relaxed);
  }
  static void CountDrop(NotificationCounters* c, Drop why) {
    if (c != nullptr) c->dropped[static_cast<int>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Dropped(Drop why) const { return dropped[static_cast<int>(why)].load(std::memory_order_relaxed); }
};

}  // namespace larkway
