// A sender's spool: what its server cannot take now goes to disk instead of
// being dropped, and comes back, oldest first, before anything newer.
//
// The order of one server's items is: the front (items a stop took from a
// broken connection before it could write them, read back at the next
// start), then the log on disk (spool_log.h), then the sender's memory queue.
// Items only ever move from the front of the memory queue to the back of
// the log, and the sender's thread takes from the first non-empty part, both
// under mutex_: so the commands leave in the order the items were accepted.
//
// The keeper (a thread of the spool's own) moves the memory queue into the
// log while the link is down, while the queue is above kHighWater, and as
// long as the log has anything unread (so that nothing newer passes it). It
// makes the log durable every flush interval. A write that fails (a full
// disk, a folder taken away) is logged once; the memory queue then works as
// without a spool (bounded, dropping the oldest) and the keeper tries the disk
// again every kRetryMs.
//
// Threads: Open and Start on the creating thread (the dispatcher) before the
// sender runs; Take, Written and SetConnected on the sender's thread;
// Shutdown on the sender's thread after its run (or the owner's, when the
// sender never ran); the keeper thread runs MoveFromQueue and the flushes.
// The counters are read by any thread. mutex_ guards log_, front_ and the
// files (every disk access of the spool).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/thread.h"
#include "config/spool_settings.h"
#include "larkway/larkway_plugin.h"
#include "sender/sender_queue.h"
#include "sender/spool_log.h"

namespace larkway {

class SenderSpool {
 public:
  // Memory queue depth above which the keeper moves the queue to disk even
  // while the link is up (the server takes less than it is given).
  static constexpr size_t kHighWater = 10000;
  // How often the keeper looks at the queue (real time).
  static constexpr uint32_t kKeeperStepMs = 20;
  // After a failed write, the disk is tried again this much later (library
  // clock).
  static constexpr uint64_t kRetryMs = 10000;
  // Items moved to the log per step of the keeper (one write to the system).
  static constexpr int32_t kMoveChunk = 1024;

  // `name` is the server section's name (log lines); `folder` the section's
  // own folder in the spool folder. `queue` outlives the spool.
  SenderSpool(const SpoolSettings& settings, std::wstring name, std::wstring folder, SenderQueue& queue);
  ~SenderSpool();
  SenderSpool(const SenderSpool&) = delete;
  SenderSpool& operator=(const SenderSpool&) = delete;

  // Opens the log and reads the front; logs what it found. False (logged)
  // when the folder cannot be used: the sender then runs without a spool.
  bool Open();
  // Starts the keeper.
  void Start();

  // Where a batch's items came from, for Written.
  enum class Source { kNone, kFront, kLog, kMemory };
  struct Taken {
    Source source = Source::kNone;
    uint64_t endSeq = 0;  // kLog: the log's read position after the batch
  };
  // Moves up to `maxItems` items (at least one when there is any) from the
  // first non-empty part to the back of `out`.
  Taken Take(int32_t maxItems, std::list<QueueItem>& out);
  // The batch of `taken` was written upstream in full.
  void Written(const Taken& taken);
  void SetConnected(bool connected) { connected_.store(connected, std::memory_order_relaxed); }

  // The end of the sender's run: stops the keeper, keeps `unsent` (items
  // taken but not written upstream, in order) as the new front, moves the
  // memory queue into the log and makes everything durable. Items that
  // cannot be kept are counted and logged.
  void Shutdown(std::list<QueueItem>& unsent);

  // The keeper's step; tests call it on their own thread instead of Start.
  void KeeperStep();

  // For reports and tests.
  const std::wstring& Name() const { return name_; }
  uint64_t SpooledItems() const { return spooled_.load(std::memory_order_relaxed); }
  uint64_t ReplayedItems() const { return replayed_.load(std::memory_order_relaxed); }
  uint64_t DroppedAtCap() LARKWAY_EXCLUDES(mutex_);
  uint64_t UnreadEstimate() LARKWAY_EXCLUDES(mutex_);
  bool Broken() const { return broken_.load(std::memory_order_relaxed); }

 private:
  class Keeper;
  std::wstring FrontPath() const;
  void LoadFront() LARKWAY_REQUIRES(mutex_);
  bool SaveFront(std::list<QueueItem>& items) LARKWAY_REQUIRES(mutex_);
  void RemoveFront() LARKWAY_REQUIRES(mutex_);
  // Moves the memory queue into the log while `needed` says so (or all of
  // it when `all`); false when a write failed.
  bool MoveFromQueue(bool all) LARKWAY_REQUIRES(mutex_);
  void Failed(const platform::Error& error) LARKWAY_REQUIRES(mutex_);
  void FlushLocked() LARKWAY_REQUIRES(mutex_);

  const SpoolSettings settings_;
  const std::wstring name_;
  const std::wstring folder_;
  SenderQueue& queue_;
  std::unique_ptr<Keeper> keeper_;

  Mutex mutex_;
  SpoolLog log_ LARKWAY_GUARDED_BY(mutex_);
  std::list<QueueItem> front_ LARKWAY_GUARDED_BY(mutex_);
  bool frontOnDisk_ LARKWAY_GUARDED_BY(mutex_) = false;
  bool frontTaken_ LARKWAY_GUARDED_BY(mutex_) = false;  // some of the front was taken
  uint64_t retryAtMs_ LARKWAY_GUARDED_BY(mutex_) = 0;
  uint64_t lastFlushMs_ LARKWAY_GUARDED_BY(mutex_) = 0;

  std::atomic<bool> connected_{false};
  std::atomic<bool> broken_{false};
  std::atomic<uint64_t> spooled_{0};
  std::atomic<uint64_t> replayed_{0};
};

// Logs, once, every folder in the spool folder that belongs to none of the
// enabled `sections`: the spool of a section that is gone or disabled. It is
// left in place (enabling the section again sends what it holds).
void ReportForeignSpools(const SpoolSettings& settings, const std::vector<std::wstring>& sections);

}  // namespace larkway
