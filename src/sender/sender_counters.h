// What one sender counts about its link, for the metrics: monotonic from the
// sender's start (the library's start), never reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/thread.h"

namespace larkway {

// Threads: the sender's thread counts and sets the state and the last error;
// the watch thread sets lastReadMs; the dispatcher counts stale cuts; any
// thread reads. Every figure is a relaxed atomic (counting takes no lock);
// errorMutex_ guards only the last error's text, which changes on failures.
class SenderCounters {
 public:
  enum class State : int { kWaiting = 0, kConnecting = 1, kConnected = 2 };
  enum class End : int { kServerClosed = 0, kWriteFailed, kHeartbeat, kStaleCut, kStop, kCount };

  static void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
  static uint64_t Get(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

  std::atomic<uint64_t> commandsWritten{0};   // commands of batches written the first time
  std::atomic<uint64_t> bytesWritten{0};      // every byte written, batches written again included
  std::atomic<uint64_t> batchesRewritten{0};  // batches written again after a broken link
  std::atomic<uint64_t> connectionAttempts{0};
  std::atomic<uint64_t> connectionFailures{0};
  std::atomic<uint64_t> ended[static_cast<int>(End::kCount)] = {};
  std::atomic<int> state{static_cast<int>(State::kWaiting)};
  std::atomic<uint64_t> lastWriteMs{0};  // GetTickMs of the last byte written; 0: never
  std::atomic<uint64_t> lastReadMs{0};   // GetTickMs of the last byte received; 0: never

  void Ended(End why) { Add(ended[static_cast<int>(why)]); }
  uint64_t EndedCount(End why) const { return Get(ended[static_cast<int>(why)]); }
  void SetState(State s) { state.store(static_cast<int>(s), std::memory_order_relaxed); }
  State GetState() const { return static_cast<State>(state.load(std::memory_order_relaxed)); }

  void SetLastError(std::wstring text) LARKWAY_EXCLUDES(errorMutex_) {
    MutexLock guard(errorMutex_);
    lastError_ = std::move(text);
  }
  std::wstring LastError() LARKWAY_EXCLUDES(errorMutex_) {
    MutexLock guard(errorMutex_);
    return lastError_;
  }

 private:
  Mutex errorMutex_;
  std::wstring lastError_ LARKWAY_GUARDED_BY(errorMutex_);
};

}  // namespace larkway
