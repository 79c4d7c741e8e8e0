// libRedis on hiredis: the key-value client library's subscription functions.
//
// LIBREDIS_SubscribeBeginEx connects (AUTH, SELECT) and gives out a handle;
// LIBREDIS_SubscribeEx subscribes to one channel and starts the handle's
// receive thread, which calls the callback once for every message, with the
// message's bytes as they were published. When the connection breaks, the
// thread connects, authenticates, selects and subscribes again by itself,
// waiting 100 ms before the first attempt and twice as long after every
// failed one, up to 1 s. LIBREDIS_SubscribeEnd wakes the thread out of
// whatever it waits for, waits for it to end (so that no callback follows),
// unsubscribes and frees the handle.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>
#include <poll.h>

#include "libredis.h"
#include "redis_link.h"

namespace larkway::libredis {
namespace {

constexpr int kConnectTimeoutMs = 5000;    // connect, AUTH and SELECT together
constexpr int kSubscribeTimeoutMs = 5000;  // SUBSCRIBE and its confirmation
constexpr int kRetryFirstMs = 100;
constexpr int kRetryMaxMs = 1000;

class Subscription {
 public:
  Endpoint endpoint;
  std::string channel;
  LIBREDIS_MessageCallback callback = nullptr;
  void* context = nullptr;
  Link link;
  WakePipe wake;
  std::atomic<bool> stopping{false};
  std::thread receiver;
  // Set when the subscription is ended from its own callback: the receive
  // thread then frees it on its way out.
  bool deleteOnExit = false;
  // Serialises LIBREDIS_SubscribeEx and LIBREDIS_SubscribeEnd on the handle.
  std::mutex operation;

  void Receive();

 private:
  bool DeliverBuffered();
  bool Resubscribe();
};

bool IsMessage(const redisReply* reply) {
  if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return false;
  const redisReply* kind = reply->element[0];
  const redisReply* payload = reply->element[2];
  return kind && kind->type == REDIS_REPLY_STRING && kind->len == 7 && std::memcmp(kind->str, "message", 7) == 0 &&
         payload && payload->type == REDIS_REPLY_STRING && payload->len <= INT32_MAX;
}

// Hands every complete reply in the buffer over; false when the stream is
// broken.
bool Subscription::DeliverBuffered() {
  for (;;) {
    if (stopping.load()) return true;
    redisReply* reply = nullptr;
    if (!link.NextReply(&reply)) return false;
    if (!reply) return true;
    if (IsMessage(reply)) {
      const redisReply* payload = reply->element[2];
      // A zero-length bulk string may come without storage.
      callback(this, payload->str ? payload->str : "", static_cast<int32_t>(payload->len), context);
    }
    Link::FreeReply(reply);
  }
}

bool Subscription::Resubscribe() {
  return link.Open(endpoint, wake, kConnectTimeoutMs) == kOk &&
         link.Subscribe(channel, wake, kSubscribeTimeoutMs) == kOk;
}

void Subscription::Receive() {
  int retryMs = kRetryFirstMs;
  while (!stopping.load()) {
    if (!link.IsOpen()) {
      WaitFor(-1, 0, wake, Clock::now() + std::chrono::milliseconds(retryMs));
      if (stopping.load()) break;
      if (!Resubscribe()) {
        link.Close();
        retryMs = std::min(retryMs * 2, kRetryMaxMs);
        continue;
      }
      retryMs = kRetryFirstMs;
    }
    // Replies that arrived together with the subscription's confirmation or
    // with the previous read are complete in the buffer already.
    if (!DeliverBuffered()) {
      link.Close();
      continue;
    }
    if (stopping.load()) break;
    WaitResult ready = WaitFor(link.fd(), POLLIN, wake, Clock::time_point::max());
    if (ready == WaitResult::kWoken) break;
    if (ready != WaitResult::kReady || !link.ReadAvailable()) link.Close();
  }
  if (deleteOnExit) delete this;
}

struct Registry {
  std::mutex lock;
  std::vector<Subscription*> live;
  int initDepth = 0;
};

Registry& Shared() {
  // Never destroyed: a receive thread may still look at it while the
  // process ends.
  static Registry* registry = new Registry;
  return *registry;
}

// Finds a live handle and takes its operation lock; null for a handle that
// this library did not give out or that was ended.
std::unique_lock<std::mutex> LockLive(Subscription* sub) {
  Registry& r = Shared();
  std::lock_guard<std::mutex> l(r.lock);
  if (!sub || std::find(r.live.begin(), r.live.end(), sub) == r.live.end()) return {};
  return std::unique_lock<std::mutex>(sub->operation);
}

}  // namespace
}  // namespace larkway::libredis

using namespace larkway::libredis;

extern "C" {

LIBREDIS_API int LIBREDIS_Init(void) {
  Registry& r = Shared();
  std::lock_guard<std::mutex> l(r.lock);
  ++r.initDepth;
  return kOk;
}

// Every Free matches one Init. The last one ends the subscriptions that are
// still running, so that no receive thread is left when the user releases the
// library.
LIBREDIS_API int LIBREDIS_Free(void) {
  Registry& r = Shared();
  std::vector<Subscription*> left;
  {
    std::lock_guard<std::mutex> l(r.lock);
    if (r.initDepth > 0) --r.initDepth;
    if (r.initDepth == 0) left = r.live;
  }
  for (Subscription* sub : left) LIBREDIS_SubscribeEnd(sub);
  return kOk;
}

LIBREDIS_API int LIBREDIS_SubscribeBeginEx(void** handle, const char* host, uint32_t port, const char* password,
                                           int32_t database) {
  if (!handle) return kBadArgument;
  *handle = nullptr;
  if (!host || !*host) return kBadArgument;
  try {
    auto sub = std::make_unique<Subscription>();
    if (!sub->wake.ok()) return kConnectFailed;
    sub->endpoint.host = host;
    sub->endpoint.port = port;
    sub->endpoint.password = password ? password : "";
    sub->endpoint.database = database;
    int result = sub->link.Open(sub->endpoint, sub->wake, kConnectTimeoutMs);
    if (result != kOk) return result;
    Registry& r = Shared();
    std::lock_guard<std::mutex> l(r.lock);
    r.live.push_back(sub.get());
    *handle = sub.release();
    return kOk;
  } catch (...) {
    return kConnectFailed;
  }
}

LIBREDIS_API int LIBREDIS_SubscribeEx(void* handle, const char* channel, int32_t mode, int32_t bufferSize,
                                      void* context, LIBREDIS_MessageCallback callback) {
  // The mode and the buffer size do not matter here: every message is
  // delivered whole, whatever its length.
  if (!channel || !callback) return kBadArgument;
  Subscription* sub = static_cast<Subscription*>(handle);
  std::unique_lock<std::mutex> operation = LockLive(sub);
  if (!operation) return kBadArgument;
  if (sub->receiver.joinable()) return kSubscribeFailed;  // one channel per handle
  try {
    sub->channel = channel;
    sub->callback = callback;
    sub->context = context;
    if (!sub->link.IsOpen()) {
      int result = sub->link.Open(sub->endpoint, sub->wake, kConnectTimeoutMs);
      if (result != kOk) return result;
    }
    int result = sub->link.Subscribe(sub->channel, sub->wake, kSubscribeTimeoutMs);
    if (result != kOk) return result;
    sub->receiver = std::thread([sub] { sub->Receive(); });
    return kOk;
  } catch (...) {
    sub->link.Close();
    return kSubscribeFailed;
  }
}

LIBREDIS_API int LIBREDIS_SubscribeEnd(void* handle) {
  Subscription* sub = static_cast<Subscription*>(handle);
  {
    Registry& r = Shared();
    std::lock_guard<std::mutex> l(r.lock);
    auto it = std::find(r.live.begin(), r.live.end(), sub);
    if (!sub || it == r.live.end()) return kBadArgument;
    r.live.erase(it);
  }
  std::unique_lock<std::mutex> operation(sub->operation);
  sub->stopping.store(true);
  sub->wake.Signal();
  if (sub->receiver.joinable()) {
    if (sub->receiver.get_id() == std::this_thread::get_id()) {
      // Ended from its own callback: the thread ends when the callback
      // returns and frees the subscription then.
      sub->deleteOnExit = true;
      sub->receiver.detach();
      return kOk;
    }
    sub->receiver.join();
    sub->link.SendNoWait({"UNSUBSCRIBE", sub->channel});
  }
  sub->link.Close();
  operation.unlock();
  delete sub;
  return kOk;
}

}  // extern "C"
