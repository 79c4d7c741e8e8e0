#include "notify/redis_subscribe_channel.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/console.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "directory/connection_pool.h"
#include "directory/fallback_secret.h"
#include "notify/notification_decoder.h"
#include "notify/redis_binding.h"

namespace larkway {

RedisCmdBufferPool& RedisBufferPool() {
  static RedisCmdBufferPool pool(kRedisBufferPoolInitialCount);
  return pool;
}

const std::string& RedisChannelName() {
  static const std::string name = StringFormat("GW_NOTIFY_%s", "G");
  return name;
}

RedisServerSettings LoadRedisServerSettings() {
  const xIniFile ini(DatabaseSettingsPath());
  RedisServerSettings settings;
  settings.ip = ini.GetTextNarrow("Redis", "IP", "127.0.0.1");
  settings.port = ini.GetInt(L"Redis", L"Port", 6619);
  settings.password = ini.GetTextNarrow("Redis", "Pwd", FallbackSecret(L"RedisPwd"));
  settings.database = ini.GetInt(L"Redis", L"DB", 0);
  return settings;
}

CRedisSubscribeChannel::CRedisSubscribeChannel() {
  RedisBufferPool();  // the pool outlives every channel
  RedisChannelName();
}

CRedisSubscribeChannel::~CRedisSubscribeChannel() {
  RedisCmdBuffer_S* buffer = TakePending();
  while (buffer != nullptr) {
    RedisCmdBuffer_S* next = buffer->next;
    RedisBufferPool().Free(buffer);
    buffer = next;
  }
}

int CRedisSubscribeChannel::OnMessage(void*, const char* data, int32_t length, void* context) {
  if (context == nullptr) return 1;
  try {
    static_cast<CRedisSubscribeChannel*>(context)->EnqueueMessage(data, length);
  } catch (...) {
    // No memory for a buffer: the message is lost, the library's thread goes on.
  }
  return 1;
}

int CRedisSubscribeChannel::EnqueueMessage(const char* data, int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return 1;
  const int32_t kept = length > RedisCmdBuffer_S::kDataSize ? RedisCmdBuffer_S::kDataSize : length;
  RedisCmdBuffer_S* buffer = RedisBufferPool().Alloc();
  if (kept > 0) std::memcpy(buffer->data, data, static_cast<size_t>(kept));
  std::memset(buffer->data + kept, 0, static_cast<size_t>(RedisCmdBuffer_S::kDataSize - kept));
  buffer->length = kept;
  buffer->next = nullptr;
  buffer->receivedAt = GetTickMs();
  bool wasEmpty;
  {
    xAutoLock guard(channelLock_);
    wasEmpty = pendingHead_ == nullptr;
    if (wasEmpty)
      pendingHead_ = buffer;
    else
      pendingTail_->next = buffer;
    pendingTail_ = buffer;
  }
  // One worker is woken per batch: whoever takes the list takes everything
  // on it, so an append to a list that is not empty needs no wake of its own
  // (the worker woken for the first buffer, or a worker already running,
  // takes it along). A worker for every message would only make twenty
  // threads take turns at one buffer each.
  if (wasEmpty) {
    { std::lock_guard<std::mutex> guard(wakeMutex_); }
    wakeCv_.notify_one();
  }
  return 1;
}

RedisCmdBuffer_S* CRedisSubscribeChannel::TakePending() {
  xAutoLock guard(channelLock_);
  RedisCmdBuffer_S* head = pendingHead_;
  pendingHead_ = nullptr;
  pendingTail_ = nullptr;
  return head;
}

bool CRedisSubscribeChannel::HasPending() {
  xAutoLock guard(channelLock_);
  return pendingHead_ != nullptr;
}

void CRedisSubscribeChannel::WaitForPending(uint32_t ms, xThread& waiter) {
  std::unique_lock<std::mutex> guard(wakeMutex_);
  wakeCv_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return HasPending() || waiter.IsStopping(); });
}

void CRedisSubscribeChannel::WakeWaiters() {
  // Taking the mutex orders the wake after any check a waiter is making.
  { std::lock_guard<std::mutex> guard(wakeMutex_); }
  wakeCv_.notify_all();
}

uint32_t CRedisSubscribeChannel::Execute() {
  // The process-wide load keeps the library loaded and initialised between
  // subscriptions; it is made at the first start (and retried at each start
  // until the library is found).
  xRedisDll::Instance().Load();
  auto subscriber = std::make_unique<xRedisSubscriber>(L"");

  const RedisServerSettings settings = LoadRedisServerSettings();
  RedisSubscribeBeginExFn begin = subscriber->Library().SubscribeBeginEx();
  if (begin == nullptr || begin(&subscriber->Handle(), settings.ip.c_str(), static_cast<uint32_t>(settings.port),
                                settings.password.c_str(), settings.database) != 0) {
    ConsoleTrace("Failed to execute init Subscriber.\n");
    return 0;
  }

  RedisSubscribeExFn subscribe = subscriber->Library().SubscribeEx();
  if (subscribe == nullptr || subscribe(subscriber->Handle(), RedisChannelName().c_str(), kSubscribeMode,
                                        RedisCmdBuffer_S::kDataSize, this, &CRedisSubscribeChannel::OnMessage) != 0) {
    ConsoleTrace("Failed to execute LIBREDIS_Subscribe\n");
    subscriber->EndSubscription();
    return 0;
  }
  ConsoleTrace("Websocket Cmd Receiver started.\n");

  std::vector<std::unique_ptr<CProcessDataThread>> workers;
  workers.reserve(kWorkerCount);
  for (int i = 0; i < kWorkerCount; ++i) {
    workers.push_back(std::make_unique<CProcessDataThread>(*this));
    ++workersCreated_;
    workers.back()->Start();
  }

  uint64_t last = GetTickMs();
  while (!IsStopping()) {
    if (ProcessPending(*this, this) == 1) {
      last = GetTickMs();
      continue;
    }
    const uint64_t now = GetTickMs();
    if (static_cast<int64_t>(now - last) > kSilenceMs) {
      ConsoleTrace("Channel :%s  No data for more than 5 minutes .\n", RedisChannelName().c_str());
      last = now;
    }
  }

  for (auto& worker : workers) {
    worker->RequestStop();
    WakeWaiters();
    worker->WaitStopped();
  }
  workers.clear();

  subscriber->EndSubscription();
  ConsoleTrace("liblarkway_raveder Cmd Receiver Stop.\n");
  platform::SleepMs(10);
  subscriber.reset();
  return 0;
}

}  // namespace larkway
