// The hub between the ingestion queue and the upstream senders.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/thread.h"
#include "dispatch/configuration.h"
#include "dispatch/ingestion_queue.h"
#include "sender/trans_thread.h"

namespace larkway {

class xDispatchThread : public xThread {
 public:
  // A queue-size line (and a re-read of SubscribeJT808) at most this often.
  static constexpr int64_t kQueueReportIntervalMs = 30000;
  // A sender whose liveness tick is older than this is restarted.
  static constexpr int64_t kSenderStaleMs = 60000;
  static constexpr uint32_t kIdleWaitMs = 200;

  xDispatchThread();
  // Frees what is still queued; the thread must have finished.
  ~xDispatchThread() override;

  IngestionQueue& Queue() { return queue_; }

  // Reads the configuration and creates, configures and starts one sender per
  // enabled server section (after stopping any that exist). When `stopping`
  // ends the reading early, no sender is started and the result is false.
  bool StartDispatchThreads(const StopCheck& stopping = {});
  // Re-reads SubscribeJT808 from the configuration file.
  void RecheckSubscription();
  // Requests every sender's stop, waits for each, deletes them.
  void StopAllSenders();

  int32_t SubscribeJT808() const { return subscribeJT808_.load(); }
  int32_t CacheSize() const { return cacheSize_; }
  bool SendToAllSubscribedServers() const { return sendToAll_; }
  // Senders in configuration order (valid while the dispatcher runs).
  size_t SenderCount() const { return senderCount_.load(); }
  xTransThread* Sender(size_t index) { return index < senders_.size() ? senders_[index].get() : nullptr; }

 protected:
  uint32_t Execute() override;

 private:
  // Hands every item of `items` to the senders; `items` ends empty.
  void OfferToSenders(std::list<QueueItem>& items);
  void SetSubscribeJT808(int32_t value);
  void CheckLiveness(xTransThread& sender);
  // Logs the records dropped to the queue caps since the last report, if any:
  // the ingestion queue's and each sender's, oldest first by design.
  void ReportOverflowDrops();

  IngestionQueue queue_;
  std::vector<std::unique_ptr<xTransThread>> senders_;
  std::atomic<size_t> senderCount_{0};
  int32_t cacheSize_ = 1000;
  std::atomic<int32_t> subscribeJT808_{0};
  bool sendToAll_ = false;
  uint64_t reportedQueueDrops_ = 0;
  bool queueDropSpell_ = false;  // ingestion drops were reported since the last quiet report
  std::vector<uint64_t> reportedSenderDrops_;  // per sender, summed over kinds
};

// The SubscribeJT808 switch of the running dispatcher (0 when there is none);
// read without a lock by the notification decoders.
int32_t CurrentSubscribeJT808();

}  // namespace larkway
