// The running library: everything LARKWAY_Initialize builds and
// LARKWAY_UnInitialize tears down, owned by one object. The exports hold the
// one instance (exports.cpp); nothing else in the library keeps state of its
// own for the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/metrics_writer.h"
#include "api/queue_sink.h"
#include "directory/connection_pool.h"
#include "directory/device_name_cache.h"
#include "dispatch/dispatch_thread.h"
#include "dispatch/ingestion_queue.h"
#include "notify/notification_counters.h"
#include "notify/notification_sink.h"
#include "notify/redis_binding.h"
#include "notify/redis_subscribe_channel.h"
#include "sender/device_name_source.h"

namespace larkway {

// What it owns, in the order it is built (and torn down in reverse): the
// key-value client library's load, the database connection pool, the device
// name cache, the queue-node pool, the ingestion queue, the SubscribeJT808
// switch, the notification subscription and the dispatcher with its senders.
//
// The senders may ask for device names until the dispatcher has stopped; the
// name cache goes after it.
//
// Threads: the host's thread that runs LARKWAY_Initialize constructs and
// starts it, the one that runs LARKWAY_UnInitialize stops and destroys it
// (the exports serialise the two). Host threads enqueue records into Queue()
// at any time in between (the queue is thread-safe). The dispatcher's thread
// calls OnSendersStarted once; subscriptionMutex_ guards the subscription's
// start against the stop.
class RunningLibrary {
 public:
  // Loads the key-value client library, initialises the platform's database
  // library and opens the connection pool with the database settings.
  RunningLibrary();
  // Stops whatever still runs.
  ~RunningLibrary();
  RunningLibrary(const RunningLibrary&) = delete;
  RunningLibrary& operator=(const RunningLibrary&) = delete;

  // Starts the dispatcher (which reads the configuration and starts the
  // senders, then the subscription when SubscribeJT808 is 1), logs "Leave
  // LARKWAY_Initialize." and starts the device name cache; returns the
  // cache's start tick.
  uint64_t Start();
  // Stops the subscription, the dispatcher with its senders, the name cache
  // and the connection pool, in this order. Records enqueued from now on are
  // never taken.
  void Stop();

  IngestionQueue& Queue() { return queue_; }

  // The library's metrics in the Prometheus text format, as the metrics
  // file holds them (any thread, while the library runs).
  std::string MetricsText();

 private:
  // The name cache as the senders' device name source.
  class CacheNames : public DeviceNameSource {
   public:
    explicit CacheNames(xDeviceNameCache& cache) : cache_(cache) {}
    std::wstring GetDeviceName(const std::string& deviceId) override { return cache_.GetDeviceName(deviceId); }

   private:
    xDeviceNameCache& cache_;
  };

  // The dispatcher's thread, once: starts the subscription when the senders
  // were started with SubscribeJT808 = 1 and no stop has come.
  void OnSendersStarted(bool started) LARKWAY_EXCLUDES(subscriptionMutex_);
  void StopSubscription() LARKWAY_EXCLUDES(subscriptionMutex_);
  void StopMetrics() LARKWAY_EXCLUDES(subscriptionMutex_);

  xRedisDll redisLibrary_;
  xMySQLConnectionPool databasePool_;
  // Destroyed in Stop, before the pool shuts down: its destructor waits for
  // the fetch thread's round trip on a pooled connection.
  std::unique_ptr<xDeviceNameCache> nameCache_ = std::make_unique<xDeviceNameCache>(&databasePool_);
  CacheNames names_{*nameCache_};
  QueueItemPool itemPool_;  // the queue nodes of every record, shared by the queues
  IngestionQueue queue_{&itemPool_};
  QueueSink sink_{queue_};
  std::atomic<int32_t> subscribeJT808_{0};
  NotificationCounters notificationCounters_;
  CRedisSubscribeChannel subscription_{NotificationRoad{&sink_, &subscribeJT808_, &notificationCounters_}};
  xDispatchThread dispatcher_{queue_, subscribeJT808_, &names_};

  Mutex subscriptionMutex_;
  bool subscriptionStarted_ LARKWAY_GUARDED_BY(subscriptionMutex_) = false;
  bool stopping_ LARKWAY_GUARDED_BY(subscriptionMutex_) = false;
  bool stopped_ = false;              // owner's thread only
  // Started with the senders when MetricsFile is set; subscriptionMutex_
  // guards its start against the stop.
  std::unique_ptr<MetricsWriter> metrics_ LARKWAY_GUARDED_BY(subscriptionMutex_);
  const double startTimeSeconds_;
  const uint64_t threadFailuresAtStart_;
};

}  // namespace larkway
