// One sender's queue: the filters that decide which items its server gets
// and the items accepted and not yet taken by the sender's thread. The
// dispatcher offers it every record; the sender's thread takes batches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "base/thread.h"
#include "config/server_settings.h"
#include "config/subscription_lists.h"
#include "larkway/larkway_plugin.h"
#include "sender/item_pool.h"
#include "sender/last_positions.h"

namespace larkway {

// Threads:
// - Configure runs once, before the queue is shared; the filter tables and
//   switches it sets are read without a lock afterwards.
// - The dispatcher offers and pushes (tests push from their own thread).
// - The sender's thread takes batches and waits on ItemQueued.
// - Any thread reads QueuedCount and OverflowDrops.
// lock_ guards queue_ and queueCount_; nothing done under it takes it again.
// A push holds it while it stores the item's position in the LastPositions
// table (taking that table's lock inside it), so the table and the queue
// agree on the order of the items.
class SenderQueue {
 public:
  // A queue that finds more than this many items drops the oldest before
  // appending, so it holds at most kCap + 1 items.
  static constexpr size_t kCap = 30000;
  // Status items of device ids at least this long are traced on the console.
  static constexpr size_t kTraceIdLength = 12;

  SenderQueue() = default;
  // Frees every item still queued.
  ~SenderQueue();
  SenderQueue(const SenderQueue&) = delete;
  SenderQueue& operator=(const SenderQueue&) = delete;

  // Takes the settings' switches and builds the device, alarm and data type
  // tables. Accepted status and alarm items store their positions in
  // `positions` (none: not stored). Copies take their nodes from `pool`, and
  // nodes leaving the queue go back to it (null: a pool of the queue's own).
  void Configure(const ServerSettings& settings, LastPositions* positions, QueueItemPool* pool = nullptr);

  // Where the queue's nodes come from and go back to.
  QueueItemPool& Pool() { return *pool_; }

  // True when this queue's server serves the item's device, whether or not the
  // item was queued (its kind may be switched off or its type not subscribed).
  // A queued item is a copy.
  bool Offer(const QueueItem& item);
  // The same for the item at `at` in `source`, but a queued item keeps its
  // node: the node moves from `source` to the back of this queue (no
  // allocation, no copy) and `taken` is set.
  bool Offer(std::list<QueueItem>& source, std::list<QueueItem>::iterator at, bool& taken);

  // True when (a copy of) the item was appended.
  bool PushStatus(const QueueItem& item) { return PushStatus(item, NodeSource{}); }
  bool PushAlarm(const QueueItem& item) { return PushAlarm(item, NodeSource{}); }
  bool PushPortData(const QueueItem& item) { return PushPortData(item, NodeSource{}); }

  // Moves up to `maxItems` items (at least one when any is queued) from the
  // front of the queue to the back of `out`; returns how many were moved.
  size_t TakeBatch(int32_t maxItems, std::list<QueueItem>& out) LARKWAY_EXCLUDES(lock_);
  size_t QueuedCount() LARKWAY_EXCLUDES(lock_);
  // Puts items taken by TakeBatch back at the front, in their order (a spool
  // that could not write them). The cap holds: beyond it the oldest are
  // dropped and counted as overflow.
  void ReturnToFront(std::list<QueueItem>& items) LARKWAY_EXCLUDES(lock_);

  // Set after every append; the sender's thread waits on it instead of
  // polling.
  xEvent& ItemQueued() { return itemQueued_; }

  // Items dropped because the queue was over its cap, per kind (1, 2, 3).
  uint64_t OverflowDrops(uint32_t kind) const;
  // Items appended, per kind (1, 2, 3).
  uint64_t Accepted(uint32_t kind) const;

  // The subscription tables, for inspection.
  const std::vector<DeviceRange>& DeviceRanges() const { return deviceRanges_; }
  const std::vector<TypeRange>& AlarmTypes() const { return alarmTypes_; }
  const std::vector<TypeRange>& DataTypes() const { return dataTypes_; }
  bool AllDevices() const { return allDevices_; }
  bool AllAlarmTypes() const { return allAlarmTypes_; }
  bool AllDataTypes() const { return allDataTypes_; }

 private:
  // Where a queued item's node comes from: a new copy of the item when
  // `source` is null, otherwise the node at `at`, moved out of `source`.
  struct NodeSource {
    std::list<QueueItem>* source = nullptr;
    std::list<QueueItem>::iterator at{};
  };
  // Offer's body; `queued` tells whether the item was appended.
  bool OfferFrom(const QueueItem& item, NodeSource from, bool& queued);
  bool PushStatus(const QueueItem& item, NodeSource from);
  bool PushAlarm(const QueueItem& item, NodeSource from);
  bool PushPortData(const QueueItem& item, NodeSource from);
  // Appends the item's node under lock_, calling `underLock` first while the
  // lock is held, then wakes the sender's thread.
  template <typename UnderLock>
  void Append(const QueueItem& item, NodeSource from, UnderLock&& underLock) LARKWAY_EXCLUDES(lock_);
  // Appends the node; the caller holds lock_. An item pushed out by the cap
  // goes to `dropped`.
  void AppendLocked(NodeSource node, std::list<QueueItem>& dropped) LARKWAY_REQUIRES(lock_);
  void StorePosition(std::string_view deviceId, const StatusBlock& block);

  // Fixed by Configure.
  bool sendStatus_ = true;
  bool sendAlarm_ = false;
  bool sendPortData_ = false;
  std::vector<DeviceRange> deviceRanges_;
  std::vector<TypeRange> alarmTypes_;
  std::vector<TypeRange> dataTypes_;
  bool allDevices_ = false;
  bool allAlarmTypes_ = false;
  bool allDataTypes_ = false;
  LastPositions* positions_ = nullptr;
  std::unique_ptr<QueueItemPool> ownPool_ = std::make_unique<QueueItemPool>();
  QueueItemPool* pool_ = ownPool_.get();

  Mutex lock_;
  std::list<QueueItem> queue_ LARKWAY_GUARDED_BY(lock_);
  size_t queueCount_ LARKWAY_GUARDED_BY(lock_) = 0;
  xEvent itemQueued_{false, false};
  std::atomic<uint64_t> overflowDrops_[3] = {};
  std::atomic<uint64_t> accepted_[3] = {};
};

}  // namespace larkway
