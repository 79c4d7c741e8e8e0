#include "notify/redis_subscribe_channel.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/console.h"
#include "base/file_log.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "notify/notification_decoder.h"
#include "notify/redis_binding.h"

namespace larkway {

namespace {

// Buffers given back at once past which the C runtime's heap is asked to
// return its free pages: glibc keeps freed memory in the middle of its heaps
// resident, and a flood leaves most of it there.
constexpr size_t kReturnPagesAfterBuffers = 256;

void ReturnFreePagesToSystem(size_t releasedBuffers) {
  if (releasedBuffers >= kReturnPagesAfterBuffers) platform::ReturnFreeHeapToSystem();
}

}  // namespace

const std::string& RedisChannelName() {
  static const std::string name = StringFormat("GW_NOTIFY_%s", "G");
  return name;
}

CRedisSubscribeChannel::CRedisSubscribeChannel(NotificationRoad road) : road_(road) { RedisChannelName(); }

CRedisSubscribeChannel::~CRedisSubscribeChannel() {
  MessageBuffer* buffer = TakePending();
  while (buffer != nullptr) {
    MessageBuffer* next = buffer->next;
    GiveBack(buffer);
    buffer = next;
  }
}

int CRedisSubscribeChannel::OnMessage(void*, const char* data, int32_t length, void* context) {
  if (context == nullptr) return 1;
  try {
    static_cast<CRedisSubscribeChannel*>(context)->EnqueueMessage(data, length);
  } catch (...) {
    // Nothing may escape into the library's thread; the message is lost.
  }
  return 1;
}

int CRedisSubscribeChannel::EnqueueMessage(const char* data, int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return 1;
  const int32_t kept = length > MessageBuffer::kDataSize ? MessageBuffer::kDataSize : length;
  const uint64_t now = GetTickMs();

  MessageBuffer* buffer = nullptr;  // at the cap: the oldest pending one, reused
  bool dropped = false;                // at the cap with nothing pending: this one
  bool spellStarts = false;
  {
    MutexLock guard(channelLock_);
    if (held_.load() < kHeldCap) {
      ++held_;
    } else {
      buffer = pendingHead_;
      if (buffer != nullptr) {
        pendingHead_ = buffer->next;
        if (pendingHead_ == nullptr) pendingTail_ = nullptr;
      } else {
        dropped = true;
      }
      spellStarts = CountDropLocked(now);
    }
  }
  if (spellStarts)
    xFileLog::Instance().Write(
        "CRedisSubscribeChannel::EnqueueMessage channel %s full, %u messages held, oldest dropped",
        RedisChannelName().c_str(), static_cast<unsigned>(kHeldCap));
  if (dropped) return 1;
  if (buffer == nullptr) {
    try {
      buffer = pool_.Alloc();
    } catch (...) {
      // No memory for a buffer: the message is lost, the caller's thread goes on.
      --held_;
      {
        MutexLock guard(channelLock_);
        spellStarts = CountDropLocked(now);
      }
      if (spellStarts)
        xFileLog::Instance().Write("CRedisSubscribeChannel::EnqueueMessage channel %s no memory, messages dropped",
                                   RedisChannelName().c_str());
      return 1;
    }
  }

  if (kept > 0) std::memcpy(buffer->data, data, static_cast<size_t>(kept));
  std::memset(buffer->data + kept, 0, static_cast<size_t>(MessageBuffer::kDataSize - kept));
  buffer->length = kept;
  buffer->next = nullptr;
  buffer->receivedAt = now;
  bool wasEmpty;
  {
    MutexLock guard(channelLock_);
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

bool CRedisSubscribeChannel::CountDropLocked(uint64_t now) {
  ++drops_;
  lastDropAt_ = now;
  if (dropping_) return false;
  dropping_ = true;
  lastReportAt_ = now;
  return true;
}

void CRedisSubscribeChannel::GiveBack(MessageBuffer* buffer) {
  if (buffer == nullptr) return;
  pool_.Free(buffer);
  --held_;
}

uint64_t CRedisSubscribeChannel::OverflowDrops() {
  MutexLock guard(channelLock_);
  return drops_;
}

void CRedisSubscribeChannel::ReportDrops(uint64_t now, bool stopping) {
  uint64_t count = 0;
  uint64_t total = 0;
  {
    MutexLock guard(channelLock_);
    const bool ended = dropping_ && static_cast<int64_t>(now - lastDropAt_) >= kDropSpellEndMs;
    const bool due = static_cast<int64_t>(now - lastReportAt_) >= kDropReportIntervalMs;
    if (drops_ != reportedDrops_ && (stopping || ended || due)) {
      count = drops_ - reportedDrops_;
      total = drops_;
      reportedDrops_ = drops_;
      lastReportAt_ = now;
    }
    if (ended || stopping) dropping_ = false;
  }
  if (count > 0)
    xFileLog::Instance().Write(
        "CRedisSubscribeChannel::Execute channel %s full, %llu oldest messages dropped (%llu in all)",
        RedisChannelName().c_str(), static_cast<unsigned long long>(count), static_cast<unsigned long long>(total));
}

void CRedisSubscribeChannel::ReleaseAtStop() {
  uint64_t dropped = 0;
  for (MessageBuffer* buffer = TakePending(); buffer != nullptr; ++dropped) {
    MessageBuffer* next = buffer->next;
    GiveBack(buffer);
    buffer = next;
  }
  if (dropped > 0)
    xFileLog::Instance().Write("CRedisSubscribeChannel::Execute stop, %llu pending messages dropped",
                               static_cast<unsigned long long>(dropped));
  ReturnFreePagesToSystem(pool_.ReleaseAll());
}

MessageBuffer* CRedisSubscribeChannel::TakePending() {
  MutexLock guard(channelLock_);
  MessageBuffer* head = pendingHead_;
  pendingHead_ = nullptr;
  pendingTail_ = nullptr;
  return head;
}

bool CRedisSubscribeChannel::HasPending() {
  MutexLock guard(channelLock_);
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
                                        MessageBuffer::kDataSize, this, &CRedisSubscribeChannel::OnMessage) != 0) {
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
    const int took = ProcessPending(*this, this);
    const uint64_t now = GetTickMs();
    ReturnFreePagesToSystem(pool_.ReleaseIdle());
    ReportDrops(now, false);
    if (took == 1) {
      last = now;
      continue;
    }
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
  // No message arrives any more: the drops are counted and what is held goes back.
  ReportDrops(GetTickMs(), true);
  ReleaseAtStop();
  ConsoleTrace("liblarkway_raveder Cmd Receiver Stop.\n");
  platform::SleepMs(10);
  subscriber.reset();
  return 0;
}

}  // namespace larkway
