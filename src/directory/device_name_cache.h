// Device names from the platform's database, cached and refreshed by a thread
// of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/thread.h"
#include "directory/connection_pool.h"

namespace larkway {

struct DeviceNameEntry {
  std::wstring name;      // empty when the database gave none
  std::string deviceId;   // the map key
  uint32_t fetchedAt = 0; // GetTickCount32 when the name was last read
  bool queued = false;    // waiting for the fetch thread
};

// Lookups never make a round trip to the database themselves, and no lock is
// held across one. A name that is not known yet is read by the cache's fetch
// thread (started with the first such lookup), one id at a time; the lookup
// waits for it while the database answers promptly and otherwise gives the
// empty name at once, as when the database is down: the name comes with a
// later lookup.
//
// Threads: the senders look names up (GetDeviceName); the fetch thread reads
// queued ids; the cache's own thread runs the refresh passes; tests call
// FetchDeviceName, RefreshPass and the inspection functions from theirs.
// lock_ guards the entries (the map and every field of every entry), the
// fetch queue and the fetch state below. It is recursive: a pass asks its
// `stopping` callback with it held.
class xDeviceNameCache : public xThread {
 public:
  // An entry older than this at the start of a refresh pass is read again.
  static constexpr uint32_t kRefreshAgeMs = 60000;
  // Pause between two refresh passes.
  static constexpr uint32_t kPassIntervalMs = 60000;
  // The longest (real time) a lookup waits for a name being read, counted
  // from the lookup or from the start of the fetch thread's round trip in
  // progress, whichever came first. Once a round trip has taken longer than
  // this, lookups do not wait at all until one is quick again.
  static constexpr uint32_t kLookupWaitMs = 1000;

  // `pool` outlives the cache.
  explicit xDeviceNameCache(xMySQLConnectionPool* pool);
  // Stops both threads if they still run, then destroys every entry. Waits
  // for a round trip in progress, which the connections' time-outs bound.
  ~xDeviceNameCache() override;

  // The cached name; an unknown id, or one whose name is empty, is read from
  // the database first (by the fetch thread, see above). Empty when no name
  // is known, or when the database did not answer within kLookupWaitMs.
  std::wstring GetDeviceName(const std::string& deviceId);
  // One database round trip on the calling thread; empty when there is no
  // connection, no result or no row.
  std::wstring FetchDeviceName(const std::string& deviceId);
  // One refresh pass at the tick `now`: every entry older than kRefreshAgeMs
  // is read again. `stopping` is asked before each entry; true ends the pass.
  void RefreshPass(uint32_t now, const std::function<bool()>& stopping);

  // Lookups that found a name in the cache, lookups that did not, and round
  // trips that failed (no connection, or the server failed); no lock taken.
  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t Misses() const { return misses_.load(std::memory_order_relaxed); }
  uint64_t DatabaseErrors() const { return databaseErrors_.load(std::memory_order_relaxed); }

  // A copy of the entry for `deviceId`; false when there is none.
  bool FindEntry(const std::string& deviceId, DeviceNameEntry& entry);
  size_t EntryCount();

 protected:
  uint32_t Execute() override;

 private:
  using Clock = std::chrono::steady_clock;

  // One round trip: `name` is the name found (empty when none); false when
  // the statement did not run (no connection, or the server failed).
  bool Fetch(const std::string& deviceId, std::wstring& name);
  // The fetch thread's body: reads the queued ids one after the other.
  void FetchQueued();
  static uint32_t FetchRoutine(xThread* self, uint64_t cache);

  xMySQLConnectionPool* pool_;
  xCriticalSection lock_;
  std::map<std::string, std::unique_ptr<DeviceNameEntry>> entries_ LARKWAY_GUARDED_BY(lock_);

  // Entries are never removed while the cache lives, so the pointers stay
  // valid.
  std::condition_variable_any changed_;  // a fetch ended, an id was queued, or stop; waited on with lock_
  // Ids for the fetch thread, oldest first.
  std::deque<DeviceNameEntry*> queue_ LARKWAY_GUARDED_BY(lock_);
  // The entry whose round trip is in progress, and when that round trip began.
  DeviceNameEntry* fetching_ LARKWAY_GUARDED_BY(lock_) = nullptr;
  Clock::time_point fetchStarted_ LARKWAY_GUARDED_BY(lock_);
  // The last round trip took longer than kLookupWaitMs.
  bool slow_ LARKWAY_GUARDED_BY(lock_) = false;
  bool fetcherStop_ LARKWAY_GUARDED_BY(lock_) = false;
  xThread fetcher_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> databaseErrors_{0};
};

}  // namespace larkway
