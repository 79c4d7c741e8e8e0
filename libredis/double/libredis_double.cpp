// libRedis as a test double: the five functions of the key-value client
// library without any network, plus the control functions of
// libredis_double_control.h with which a test publishes messages, chooses the
// results of the calls and reads what the library was asked to do.
//
// What the double does:
// - LIBREDIS_SubscribeBeginEx gives out a handle for any server (nothing is
//   connected) unless a result was set for it; on failure *handle is null.
// - LIBREDIS_SubscribeEx makes the handle active (unless a result was set for
//   it, or the handle is unknown, already subscribed, or the channel or the
//   callback is null) and starts the handle's delivery thread.
// - LIBREDIS_Double_Publish queues a copy of the message for every active
//   subscription; each delivery thread hands its queue to the callback, one
//   message at a time, in the order of publication, with the handle as the
//   callback's first argument.
// - LIBREDIS_SubscribeEnd drops what is still queued for the handle, waits for
//   a callback in progress (so no callback runs after it has returned; called
//   from the handle's own callback it returns at once and the thread ends
//   after the callback), and frees the handle. Unknown handles give -1.
// - LIBREDIS_Init and LIBREDIS_Free only count.
// - Counters count every call, failed ones too; "active" is the number of
//   active subscriptions now. LastArguments: the arguments of the last
//   SubscribeBeginEx and of the last SubscribeEx,
//   "host=%s port=%u password=%s database=%d channel=%s mode=%d size=%d",
//   with empty values for a call not made yet (null texts read as empty).
// - Reset sets counters to 0, results to 0 and arguments to empty, and drops
//   queued messages; active subscriptions stay active.
//
// Built three times: complete, without LIBREDIS_SubscribeEx
// (LIBREDIS_DOUBLE_WITHOUT_SUBSCRIBE_EX) and without LIBREDIS_Init
// (LIBREDIS_DOUBLE_WITHOUT_INIT).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libredis_double_control.h"

namespace larkway::libredis_double {
namespace {

struct Subscription {
  bool active = false;     // SubscribeEx succeeded and SubscribeEnd was not called yet
  bool stopping = false;   // SubscribeEnd was called
  bool inCallback = false; // the delivery thread is inside the callback
  bool deleteOnExit = false;  // ended from its own callback: the thread frees it
  LIBREDIS_MessageCallback callback = nullptr;
  void* context = nullptr;
  std::deque<std::string> queue;
  std::thread delivery;
};

struct Counters {
  int init = 0;
  int free = 0;
  int begin = 0;
  int subscribe = 0;
  int end = 0;
};

const char kEmptyBeginArguments[] = "host= port= password= database=";
const char kEmptySubscribeArguments[] = "channel= mode= size=";

// Everything of the double is guarded by one lock; `changed` is signalled on
// every change that a delivery thread or a waiting test may wait for.
struct State {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Subscription*> live;  // begun and not ended
  Counters counters;
  int beginResult = 0;
  int subscribeResult = 0;
  std::string beginArguments = kEmptyBeginArguments;
  std::string subscribeArguments = kEmptySubscribeArguments;
};

State& Shared() {
  // Never destroyed: a delivery thread may still use it while the process
  // ends.
  static State* state = new State;
  return *state;
}

void ResetLocked(State& s) {
  s.counters = Counters{};
  s.beginResult = 0;
  s.subscribeResult = 0;
  s.beginArguments = kEmptyBeginArguments;
  s.subscribeArguments = kEmptySubscribeArguments;
  for (Subscription* sub : s.live) sub->queue.clear();
  s.changed.notify_all();
}

[[maybe_unused]] bool IsLive(const State& s, const Subscription* sub) {
  return std::find(s.live.begin(), s.live.end(), sub) != s.live.end();
}

[[maybe_unused]] void Deliver(Subscription* sub) {
  State& s = Shared();
  std::unique_lock<std::mutex> l(s.lock);
  for (;;) {
    s.changed.wait(l, [sub] { return sub->stopping || !sub->queue.empty(); });
    if (sub->stopping) break;
    std::string message = std::move(sub->queue.front());
    sub->queue.pop_front();
    sub->inCallback = true;
    l.unlock();
    sub->callback(sub, message.data(), static_cast<int32_t>(message.size()), sub->context);
    l.lock();
    sub->inCallback = false;
    s.changed.notify_all();
  }
  bool deleteSelf = sub->deleteOnExit;
  l.unlock();
  if (deleteSelf) delete sub;
}

std::string Text(const char* text) { return text ? text : ""; }

}  // namespace
}  // namespace larkway::libredis_double

using namespace larkway::libredis_double;

extern "C" {

#ifndef LIBREDIS_DOUBLE_WITHOUT_INIT
LIBREDIS_API int LIBREDIS_Init(void) {
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  ++s.counters.init;
  return 0;
}
#endif

LIBREDIS_API int LIBREDIS_Free(void) {
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  ++s.counters.free;
  return 0;
}

LIBREDIS_API int LIBREDIS_SubscribeBeginEx(void** handle, const char* host, uint32_t port, const char* password,
                                           int32_t database) {
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  ++s.counters.begin;
  s.beginArguments = "host=" + Text(host) + " port=" + std::to_string(port) + " password=" + Text(password) +
                     " database=" + std::to_string(database);
  if (!handle) return -1;
  *handle = nullptr;
  if (s.beginResult != 0) return s.beginResult;
  try {
    auto sub = std::make_unique<Subscription>();
    s.live.push_back(sub.get());
    *handle = sub.release();
    return 0;
  } catch (...) {
    return -1;
  }
}

#ifndef LIBREDIS_DOUBLE_WITHOUT_SUBSCRIBE_EX
LIBREDIS_API int LIBREDIS_SubscribeEx(void* handle, const char* channel, int32_t mode, int32_t bufferSize,
                                      void* context, LIBREDIS_MessageCallback callback) {
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  ++s.counters.subscribe;
  s.subscribeArguments = "channel=" + Text(channel) + " mode=" + std::to_string(mode) +
                         " size=" + std::to_string(bufferSize);
  Subscription* sub = static_cast<Subscription*>(handle);
  if (!sub || !IsLive(s, sub) || sub->active || !channel || !callback) return -1;
  if (s.subscribeResult != 0) return s.subscribeResult;
  sub->callback = callback;
  sub->context = context;
  try {
    sub->delivery = std::thread(Deliver, sub);
  } catch (...) {
    return -1;
  }
  sub->active = true;
  return 0;
}
#endif

LIBREDIS_API int LIBREDIS_SubscribeEnd(void* handle) {
  State& s = Shared();
  Subscription* sub = static_cast<Subscription*>(handle);
  std::unique_lock<std::mutex> l(s.lock);
  ++s.counters.end;
  auto it = std::find(s.live.begin(), s.live.end(), sub);
  if (!sub || it == s.live.end()) return -1;
  s.live.erase(it);
  sub->active = false;
  sub->stopping = true;
  sub->queue.clear();
  s.changed.notify_all();
  if (!sub->delivery.joinable()) {
    l.unlock();
    delete sub;
    return 0;
  }
  if (sub->delivery.get_id() == std::this_thread::get_id()) {
    // Called from the subscription's own callback: its thread ends when the
    // callback returns and frees the subscription then.
    sub->deleteOnExit = true;
    sub->delivery.detach();
    return 0;
  }
  l.unlock();
  sub->delivery.join();
  delete sub;
  return 0;
}

LIBREDIS_API int LIBREDIS_Double_Publish(const char* data, int32_t length) {
  if (length < 0 || (!data && length > 0)) return -1;
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  int receivers = 0;
  try {
    for (Subscription* sub : s.live) {
      if (!sub->active) continue;
      sub->queue.emplace_back(data ? data : "", static_cast<size_t>(length));
      ++receivers;
    }
  } catch (...) {
    receivers = -1;
  }
  if (receivers) s.changed.notify_all();
  return receivers;
}

LIBREDIS_API int LIBREDIS_Double_WaitIdle(int32_t timeoutMs) {
  State& s = Shared();
  std::unique_lock<std::mutex> l(s.lock);
  auto idle = [&s] {
    return std::none_of(s.live.begin(), s.live.end(),
                        [](const Subscription* sub) { return !sub->queue.empty() || sub->inCallback; });
  };
  return s.changed.wait_for(l, std::chrono::milliseconds(std::max<int32_t>(timeoutMs, 0)), idle) ? 1 : 0;
}

LIBREDIS_API void LIBREDIS_Double_SetResult(const char* what, int result) {
  if (!what) return;
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  if (std::strcmp(what, "SubscribeBeginEx") == 0) s.beginResult = result;
  if (std::strcmp(what, "SubscribeEx") == 0) s.subscribeResult = result;
}

LIBREDIS_API int LIBREDIS_Double_Count(const char* what) {
  if (!what) return -1;
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  const Counters& c = s.counters;
  if (std::strcmp(what, "Init") == 0) return c.init;
  if (std::strcmp(what, "Free") == 0) return c.free;
  if (std::strcmp(what, "SubscribeBeginEx") == 0) return c.begin;
  if (std::strcmp(what, "SubscribeEx") == 0) return c.subscribe;
  if (std::strcmp(what, "SubscribeEnd") == 0) return c.end;
  if (std::strcmp(what, "active") == 0)
    return static_cast<int>(
        std::count_if(s.live.begin(), s.live.end(), [](const Subscription* sub) { return sub->active; }));
  return -1;
}

LIBREDIS_API const char* LIBREDIS_Double_LastArguments(void) {
  // A copy per calling thread, valid until that thread asks again.
  static thread_local char text[2048];
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  std::snprintf(text, sizeof(text), "%s %s", s.beginArguments.c_str(), s.subscribeArguments.c_str());
  return text;
}

LIBREDIS_API void LIBREDIS_Double_Reset(void) {
  State& s = Shared();
  std::lock_guard<std::mutex> l(s.lock);
  ResetLocked(s);
}

}  // extern "C"
