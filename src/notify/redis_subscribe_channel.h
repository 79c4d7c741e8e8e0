// The subscription to the platform's notification channel: every message
// published there is copied into a pooled buffer and put on a pending list,
// which the subscription thread and its decoding workers empty. What the
// subscription holds is bounded (kHeldCap); the pool's idle buffers go back
// on a timer and at the stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/thread.h"
#include "config/database_settings.h"
#include "notify/memory_pool.h"
#include "notify/notification_sink.h"

namespace larkway {

// One received message.
struct MessageBuffer {
  static constexpr int32_t kDataSize = 4096;
  char data[kDataSize];      // the message bytes, zero-filled beyond the message
  int32_t length;            // number of message bytes in data
  uint64_t receivedAt;       // GetTickMs when the message was copied
  MessageBuffer* next;       // next buffer of the pending (or free) list
};

using MessageBufferPool = CMTMemoryPool<CMemoryPool<MessageBuffer>, Mutex>;

// Free buffers a channel's pool starts with.
inline constexpr size_t kMessageBufferPoolInitialCount = 100;

// "GW_NOTIFY_G": the channel the platform publishes its notifications on.
const std::string& RedisChannelName();

// Threads: libRedis's thread calls OnMessage (EnqueueMessage); the channel's
// own thread and its decoding workers take, decode and give back buffers;
// the owner starts and stops the thread. channelLock_ guards the pending list
// and the drop counts (nothing done under it takes it again); the pool guards
// itself; road_ is fixed; wakeMutex_ guards no state, it only orders a wake
// after a waiter's check.
class CRedisSubscribeChannel : public xThread {
 public:
  static constexpr int kWorkerCount = 20;
  // A silence line when the subscription thread took no batch for longer.
  static constexpr int64_t kSilenceMs = 300000;
  // The mode and message size handed to LIBREDIS_SubscribeEx.
  static constexpr int32_t kSubscribeMode = 1;
  // Most buffers the channel holds at once, pending and being decoded
  // together (about 20 MB). Workers take every pending buffer as soon as one
  // of them is free, so only a flood that outruns the decoding comes near.
  static constexpr size_t kHeldCap = 5000;
  // While messages are dropped at the cap, a count line at most this often;
  // a spell of drops ends (with a count line) after this long without one.
  static constexpr int64_t kDropReportIntervalMs = 30000;
  static constexpr int64_t kDropSpellEndMs = 5000;

  // Decoded records go along `road` (whose sink and switch outlive the
  // channel).
  explicit CRedisSubscribeChannel(NotificationRoad road = {});
  // Gives buffers still pending back to the pool. The thread must have ended.
  ~CRedisSubscribeChannel() override;

  // The callback handed to LIBREDIS_SubscribeEx; `context` is the channel.
  // Returns 1 in every case.
  static int OnMessage(void* unused, const char* data, int32_t length, void* context);

  // Copies one message into a pooled buffer at the end of the pending list
  // and wakes one waiting worker. A message longer than a buffer keeps its
  // first MessageBuffer::kDataSize bytes; one with a negative length (or
  // without data) is dropped. With kHeldCap buffers held the oldest pending
  // message is dropped and its buffer takes the new one; when none is
  // pending (all are being decoded) the new message is dropped. Either is
  // counted, as is a message lost for want of memory; the first drop of a
  // spell writes a line. Returns 1.
  int EnqueueMessage(const char* data, int32_t length) LARKWAY_EXCLUDES(channelLock_);

  // Takes the whole pending list (oldest first), or null. The buffers stay
  // held until given back with GiveBack.
  MessageBuffer* TakePending() LARKWAY_EXCLUDES(channelLock_);
  bool HasPending() LARKWAY_EXCLUDES(channelLock_);
  // Returns a taken buffer to the pool.
  void GiveBack(MessageBuffer* buffer);

  // Buffers held now: pending, or taken and not yet given back.
  size_t HeldCount() const { return held_.load(); }
  // Messages dropped at the cap (or for want of memory) so far.
  uint64_t OverflowDrops() LARKWAY_EXCLUDES(channelLock_);
  // The drop lines that are due at `now`: the count of a spell that has
  // ended, or of one still going kDropReportIntervalMs after the last count
  // (`stopping`: any drop not counted yet). Called by the channel thread.
  void ReportDrops(uint64_t now, bool stopping) LARKWAY_EXCLUDES(channelLock_);

  // Waits up to `ms` until a buffer is pending or the stop of `waiter` is
  // requested; a stop request is seen once WakeWaiters is called after it.
  void WaitForPending(uint32_t ms, xThread& waiter);
  // Makes every thread in WaitForPending check again why it waits.
  void WakeWaiters();

  const NotificationRoad& Road() const { return road_; }
  // Replaces the road; only while the channel's thread is not running.
  void SetRoad(NotificationRoad road) { road_ = road; }
  // The channel's buffers, made with kMessageBufferPoolInitialCount free ones.
  MessageBufferPool& Pool() { return pool_; }

  // Decoding workers created by the runs of this thread so far.
  int WorkersCreated() const { return workersCreated_.load(); }

 protected:
  uint32_t Execute() override;

 private:
  // At the stop: drops what is still pending (the dispatcher takes nothing
  // more) and gives the pool's free buffers back.
  void ReleaseAtStop();
  // Counts one dropped message at `now`; true when it starts a spell of drops.
  bool CountDropLocked(uint64_t now) LARKWAY_REQUIRES(channelLock_);

  NotificationRoad road_;  // fixed while the thread runs
  MessageBufferPool pool_{kMessageBufferPoolInitialCount};
  Mutex channelLock_;  // guards the pending list and the drop counts
  MessageBuffer* pendingHead_ LARKWAY_GUARDED_BY(channelLock_) = nullptr;
  MessageBuffer* pendingTail_ LARKWAY_GUARDED_BY(channelLock_) = nullptr;
  std::atomic<size_t> held_{0};
  uint64_t drops_ LARKWAY_GUARDED_BY(channelLock_) = 0;
  uint64_t reportedDrops_ LARKWAY_GUARDED_BY(channelLock_) = 0;
  bool dropping_ LARKWAY_GUARDED_BY(channelLock_) = false;      // a spell of drops is going on
  uint64_t lastDropAt_ LARKWAY_GUARDED_BY(channelLock_) = 0;    // GetTickMs of the spell's last drop
  uint64_t lastReportAt_ LARKWAY_GUARDED_BY(channelLock_) = 0;  // GetTickMs of the spell's last count line

  // Waiting workers sleep here. Taken before the channel lock, never after it.
  std::mutex wakeMutex_;
  std::condition_variable wakeCv_;

  std::atomic<int> workersCreated_{0};
};

}  // namespace larkway
