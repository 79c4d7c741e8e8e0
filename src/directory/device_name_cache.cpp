#include "directory/device_name_cache.h"

#include <mutex>

#include "base/text.h"

namespace larkway {

xDeviceNameCache::xDeviceNameCache(xMySQLConnectionPool* pool) : pool_(pool) {}

xDeviceNameCache::~xDeviceNameCache() {
  // The thread must be gone before the entries it walks are (returns at
  // once when it never ran).
  RequestStop();
  WaitStopped();
  xAutoLock guard(lock_);
  entries_.clear();
}

std::wstring xDeviceNameCache::FetchDeviceName(const std::string& deviceId) {
  xMyDBAuto db(pool_);
  if (!db) return {};
  // Escaping follows the connection's character set, which only a connected
  // connection has; one that lost its server tries to come back first.
  if (!db->IsConnected() && !db->Reconnect()) return {};
  std::string escaped;
  if (!db->EscapeString(deviceId, escaped)) return {};
  std::unique_ptr<xMySQLQuery> result(
      db->Query(StringFormat("select name from qmx_dev_view where idno='%s'", escaped.c_str())));
  if (!result || result->IsEof()) return {};
  return result->GetString(L"name", L"");
}

std::wstring xDeviceNameCache::GetDeviceName(const std::string& deviceId) {
  // Held for the whole lookup, database round trip included: lookups of the
  // same unknown id do not query twice.
  xAutoLock guard(lock_);
  auto it = entries_.find(deviceId);
  if (it != entries_.end()) {
    DeviceNameEntry& entry = *it->second;
    if (entry.name.empty()) {
      entry.name = FetchDeviceName(deviceId);
      entry.fetchedAt = GetTickCount32();
    }
    return entry.name;
  }
  auto entry = std::make_unique<DeviceNameEntry>();
  entry->deviceId = deviceId;
  entry->name = FetchDeviceName(deviceId);
  entry->fetchedAt = GetTickCount32();
  std::wstring name = entry->name;
  entries_.emplace(deviceId, std::move(entry));
  return name;
}

void xDeviceNameCache::RefreshPass(uint32_t now, const std::function<bool()>& stopping) {
  // The lock guards the walk from one entry to the next; it is let go around
  // each database round trip so that lookups go on meanwhile. Entries are
  // never removed while the cache lives, so the current one stays valid.
  std::unique_lock<xCriticalSection> guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (stopping && stopping()) return;
    DeviceNameEntry* entry = it->second.get();
    // Unsigned difference: right across the wrap of the 32-bit tick.
    if (static_cast<uint32_t>(now - entry->fetchedAt) <= kRefreshAgeMs) continue;
    const std::string deviceId = entry->deviceId;
    guard.unlock();
    std::wstring name = FetchDeviceName(deviceId);
    guard.lock();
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
