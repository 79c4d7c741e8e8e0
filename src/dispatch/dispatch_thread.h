// The hub between the ingestion queue and the upstream senders: it starts one
// sender per enabled server section, hands every queued record to the senders
// that serve its device, restarts senders gone stale and reports the queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "base/thread.h"
#include "config/configuration.h"
#include "dispatch/ingestion_queue.h"
#include "sender/last_positions.h"
#include "sender/upstream_sender.h"

namespace larkway {

// Threads:
// - The constructor, StartDispatchThreads before Start (tests), and the
//   destructor run on the owner's thread; once started, the dispatcher's own
//   thread starts, drives and stops the senders, and nothing else touches
//   senders_, sendToAll_, cacheSize_ or the report counters, except
//   CollectFigures: sendersMutex_ guards the changes of senders_ (made on the
//   dispatcher's thread) against its reading from another thread.
// - SenderCount, SubscribeJT808 and the borrowed queue and switch are atomic
//   or thread-safe and may be read from any thread.
class xDispatchThread : public xThread {
 public:
  // A queue-size line (and a re-read of SubscribeJT808) at most this often.
  static constexpr int64_t kQueueReportIntervalMs = 30000;
  // A sender whose liveness tick is older than this is restarted.
  static constexpr int64_t kSenderStaleMs = 60000;
  static constexpr uint32_t kIdleWaitMs = 200;

  // Called on the dispatcher's thread once the senders are started (true) or
  // once a stop request ended the reading of the configuration (false).
  using StartedHandler = std::function<void(bool started)>;

  // Borrows, for its whole life: the queue the records come from, the
  // SubscribeJT808 switch it keeps up to date (the notification decoders read
  // it) and where its senders get device names (null: none).
  xDispatchThread(IngestionQueue& queue, std::atomic<int32_t>& subscribeJT808, DeviceNameSource* names = nullptr);
  // The thread must have finished.
  ~xDispatchThread() override;

  void SetStartedHandler(StartedHandler handler) { startedHandler_ = std::move(handler); }

  // Reads the configuration and creates, configures and starts one sender per
  // enabled server section (after stopping any that exist), each right after
  // its section's device list is logged. When `stopping` ends the reading
  // early, no sender is started and the result is false.
  bool StartDispatchThreads(const StopCheck& stopping = {});
  // Re-reads SubscribeJT808 from the configuration file.
  void RecheckSubscription();
  // Requests every sender's stop, waits for each, deletes them.
  void StopAllSenders();

  int32_t SubscribeJT808() const { return subscribeJT808_.load(); }
  int32_t CacheSize() const { return cacheSize_; }
  // The metrics settings read with the configuration (for the started
  // handler, on the dispatcher's thread).
  const MetricsSettings& Metrics() const { return metrics_; }
  bool SendToAllSubscribedServers() const { return sendToAll_; }
  // Senders in configuration order (valid while the dispatcher runs).
  size_t SenderCount() const { return senderCount_.load(); }
  UpstreamSender* Sender(size_t index) { return index < senders_.size() ? senders_[index].get() : nullptr; }
  // The figures of every running sender, in configuration order (any
  // thread).
  void CollectFigures(std::vector<SenderFigures>& out) LARKWAY_EXCLUDES(sendersMutex_);

 protected:
  uint32_t Execute() override;

 private:
  // Hands every item of `items` to the senders; `items` ends empty.
  void OfferToSenders(std::list<QueueItem>& items);
  void CheckLiveness(UpstreamSender& sender);
  // Logs the records dropped to the queue caps since the last report, if any:
  // the ingestion queue's and each sender's, oldest first by design.
  void ReportOverflowDrops();
  // With the 30-second report: one line per spool that holds items or cannot
  // be written.
  void ReportSpools();

  IngestionQueue& queue_;
  std::atomic<int32_t>& subscribeJT808_;
  DeviceNameSource* const names_;
  StartedHandler startedHandler_;
  // Where the senders store and borrow positions (transparent-port data).
  LastPositions lastPositions_;
  Mutex sendersMutex_;
  std::vector<std::unique_ptr<UpstreamSender>> senders_;
  std::atomic<size_t> senderCount_{0};
  int32_t cacheSize_ = 1000;
  MetricsSettings metrics_;
  bool sendToAll_ = false;
  bool spooled_ = false;  // some sender has a spool
  uint64_t reportedQueueDrops_ = 0;
  bool queueDropSpell_ = false;  // ingestion drops were reported since the last quiet report
  std::vector<uint64_t> reportedSenderDrops_;  // per sender, summed over kinds
};

}  // namespace larkway
