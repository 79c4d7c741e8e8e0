// Where decoded notifications go: the record sink (the library's ingestion
// queue) and the SubscribeJT808 switch that lets them in. The library that
// runs the subscription lends both; the notification code owns neither.
#pragma once

#include <atomic>
#include <cstdint>

#include "larkway/larkway_raveder.h"
#include "notify/notification_counters.h"

namespace larkway {

// Threads: every decoding worker (and the subscription thread) delivers; an
// implementation is thread-safe.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void DeliverStatus(const VehicleStatusRecord& record) = 0;
  virtual void DeliverAlarm(const VehicleAlarmRecord& record) = 0;
};

// Both outlive the subscription that uses them. The switch is read without a
// lock at every message (a stale value is tolerated); 0 drops the records.
struct NotificationRoad {
  NotificationSink* sink = nullptr;                    // null: records are dropped
  const std::atomic<int32_t>* subscribeJT808 = nullptr;  // null: reads as 0
  NotificationCounters* counters = nullptr;            // null: nothing is counted

  bool SwitchedOn() const { return subscribeJT808 != nullptr && subscribeJT808->load() != 0; }
};

}  // namespace larkway
