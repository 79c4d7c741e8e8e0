// The ingestion queue as the record sink of the notification road: decoded
// notifications are queued like the host's own records.
#pragma once

#include "dispatch/ingestion_queue.h"
#include "notify/notification_sink.h"

namespace larkway {

// Threads: any decoding thread; the queue is thread-safe.
class QueueSink : public NotificationSink {
 public:
  explicit QueueSink(IngestionQueue& queue) : queue_(queue) {}
  void DeliverStatus(const VehicleStatusRecord& record) override { queue_.EnqueueStatus(&record); }
  void DeliverAlarm(const VehicleAlarmRecord& record) override { queue_.EnqueueAlarm(&record); }

 private:
  IngestionQueue& queue_;
};

}  // namespace larkway
