#include "directory/device_name_cache.h"

#include <algorithm>

#include "base/text.h"

namespace larkway {

xDeviceNameCache::xDeviceNameCache(xMySQLConnectionPool* pool) : pool_(pool) {
  fetcher_.SetRoutine(&xDeviceNameCache::FetchRoutine, reinterpret_cast<uintptr_t>(this));
}

xDeviceNameCache::~xDeviceNameCache() {
  // Both threads are told first and waited for after, so that their round
  // trips in progress end together. The threads must be gone before the
  // entries they use are (the waits return at once for a thread that never
  // ran).
  {
    xAutoLock guard(lock_);
    fetcherStop_ = true;
  }
  changed_.notify_all();
  RequestStop();
  WaitStopped();
  fetcher_.WaitStopped();
  xAutoLock guard(lock_);
  queue_.clear();
  entries_.clear();
}

bool xDeviceNameCache::Fetch(const std::string& deviceId, std::wstring& name) {
  name.clear();
  const auto failed = [this] {
    databaseErrors_.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  xMyDBAuto db(pool_);
  if (!db) return failed();
  // Escaping follows the connection's character set, which only a connected
  // connection has; one that lost its server tries to come back first.
  if (!db->IsConnected() && !db->Reconnect()) return failed();
  std::string escaped;
  if (!db->EscapeString(deviceId, escaped)) return failed();
  std::unique_ptr<xMySQLQuery> result(
      db->Query(StringFormat("select name from qmx_dev_view where idno='%s'", escaped.c_str())));
  if (!result) return failed();
  if (!result->IsEof()) name = result->GetString(L"name", L"");
  return true;
}

std::wstring xDeviceNameCache::FetchDeviceName(const std::string& deviceId) {
  std::wstring name;
  Fetch(deviceId, name);
  return name;
}

std::wstring xDeviceNameCache::GetDeviceName(const std::string& deviceId) {
  const Clock::time_point start = Clock::now();
  xAutoLock guard(lock_);
  std::unique_ptr<DeviceNameEntry>& slot = entries_[deviceId];
  if (!slot) {
    slot = std::make_unique<DeviceNameEntry>();
    slot->deviceId = deviceId;
  }
  DeviceNameEntry* entry = slot.get();
  if (!entry->name.empty()) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return entry->name;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  if (fetcherStop_) return entry->name;

  if (!fetcher_.HasThread()) {
    try {
      fetcher_.Start();
    } catch (...) {
      return entry->name;  // no thread to read names: they stay empty
    }
  }
  // Lookups of the same id while its name is read queue it once: the
  // database is asked once.
  if (!entry->queued && fetching_ != entry) {
    entry->queued = true;
    queue_.push_back(entry);
    changed_.notify_all();
  }
  const auto wait = std::chrono::milliseconds(kLookupWaitMs);
  for (;;) {
    if (!entry->queued && fetching_ != entry) return entry->name;
    Clock::time_point deadline = start + wait;
    if (fetching_ != nullptr) deadline = std::min(deadline, fetchStarted_ + wait);
    if (slow_ || fetcherStop_ || Clock::now() >= deadline) return entry->name;
    changed_.wait_until(lock_, deadline);
  }
}

uint32_t xDeviceNameCache::FetchRoutine(xThread*, uint64_t cache) {
  reinterpret_cast<xDeviceNameCache*>(static_cast<uintptr_t>(cache))->FetchQueued();
  return 0;
}

void xDeviceNameCache::FetchQueued() {
  xAutoLock guard(lock_);
  for (;;) {
    while (!fetcherStop_ && queue_.empty()) changed_.wait(lock_);
    if (fetcherStop_) return;
    DeviceNameEntry* entry = queue_.front();
    queue_.pop_front();
    entry->queued = false;
    fetching_ = entry;
    fetchStarted_ = Clock::now();
    const std::string deviceId = entry->deviceId;
    guard.Unlock();
    std::wstring name;
    bool reached = false;
    try {
      reached = Fetch(deviceId, name);
    } catch (...) {
      name.clear();
    }
    guard.Relock();
    entry->name = std::move(name);
    entry->fetchedAt = GetTickCount32();
    fetching_ = nullptr;
    slow_ = Clock::now() - fetchStarted_ > std::chrono::milliseconds(kLookupWaitMs);
    if (!reached) {
      // The database is not there: the ids waiting behind are given up
      // (their lookups return the empty name) and queued again by their
      // next lookup, rather than each costing a failed round trip now.
      for (DeviceNameEntry* waiting : queue_) waiting->queued = false;
      queue_.clear();
    }
    changed_.notify_all();
  }
}

void xDeviceNameCache::RefreshPass(uint32_t now, const std::function<bool()>& stopping) {
  // The lock guards the walk from one entry to the next; it is let go around
  // each database round trip so that lookups go on meanwhile. Entries are
  // never removed while the cache lives, so the current one stays valid.
  xAutoLock guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (stopping && stopping()) return;
    DeviceNameEntry* entry = it->second.get();
    // Unsigned difference: right across the wrap of the 32-bit tick.
    if (static_cast<uint32_t>(now - entry->fetchedAt) <= kRefreshAgeMs) continue;
    const std::string deviceId = entry->deviceId;
    guard.Unlock();
    std::wstring name = FetchDeviceName(deviceId);
    guard.Relock();
    entry->name = std::move(name);
    entry->fetchedAt = now;
  }
}

uint32_t xDeviceNameCache::Execute() {
  while (!IsStopping()) {
    RefreshPass(GetTickCount32(), [this] { return IsStopping(); });
    SleepAlive(kPassIntervalMs);
  }
  return 0;
}

bool xDeviceNameCache::FindEntry(const std::string& deviceId, DeviceNameEntry& entry) {
  xAutoLock guard(lock_);
  auto it = entries_.find(deviceId);
  if (it == entries_.end()) return false;
  entry = *it->second;
  return true;
}

size_t xDeviceNameCache::EntryCount() {
  xAutoLock guard(lock_);
  return entries_.size();
}

}  // namespace larkway
