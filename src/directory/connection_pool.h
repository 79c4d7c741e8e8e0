// A pool of database connections (the running library owns one) and the
// opening of a pool with the database settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "base/thread.h"
#include "config/database_settings.h"
#include "directory/mysql_db.h"

namespace larkway {

// Threads: the library's start opens the pool; the pool's thread makes the
// first connection; any thread (the name cache's, the dispatcher's) acquires
// and releases; the library's stop shuts it down. The settings are written
// by Open (the library's start) and read without a lock by whoever connects.
// lock_
// guards idle_ and inUse_ (nothing done under it takes it again).
class xMySQLConnectionPool : public xThread {
 public:
  // An idle connection handed out longer ago than this is not reused.
  static constexpr uint64_t kMaxIdleAgeMs = 600000;
  // The longest Open waits (real time) for the first connection.
  static constexpr uint32_t kOpenWaitMs = 4000;

  xMySQLConnectionPool() = default;
  ~xMySQLConnectionPool() override;

  // Stores the settings, starts the pool's thread and has it make the first
  // connection (creating the database when it is missing). Waits for that
  // connection at most kOpenWaitMs: a server that does not answer cannot
  // hold up the caller (the library's start) for longer; a connection made
  // after the wait joins the idle ones. True when the first connection was
  // made within the wait. When the thread already runs, the connection is
  // made on the caller's thread.
  bool Open(const std::string& host, uint32_t port, const std::string& user, const std::string& password,
            const std::string& databaseName);
  // An idle connection handed out at most kMaxIdleAgeMs ago, or a new one;
  // null when none can be made. Give it back with Release.
  xMySQLDB* Acquire() LARKWAY_EXCLUDES(lock_);
  void Release(xMySQLDB* connection) LARKWAY_EXCLUDES(lock_);
  // Destroys every connection, idle or handed out.
  void CloseAll() LARKWAY_EXCLUDES(lock_);
  // The shut-down of the library: stops the thread, waits one second for
  // borrowers to finish, closes every connection.
  void Shutdown();

  size_t IdleCount() LARKWAY_EXCLUDES(lock_);
  size_t InUseCount() LARKWAY_EXCLUDES(lock_);

 protected:
  uint32_t Execute() override;

 private:
  // A connected connection, with the database selected when asked for; null
  // when it cannot connect, or when the database is missing and may not be
  // created.
  xMySQLDB* CreateConnection(bool selectDatabase);
  // Makes a connection with the database selected and puts it among the idle
  // ones; sets opened_ when it could.
  void AddFirstConnection() LARKWAY_EXCLUDES(lock_);

  std::string host_;
  uint32_t port_ = 0;
  std::string user_;
  std::string password_;
  std::string databaseName_;
  bool createMissingDatabase_ = false;
  std::atomic<bool> opened_{false};
  // Set by Open when the thread is to make the first connection; the event
  // is set once it has tried.
  std::atomic<bool> openPending_{false};
  xEvent openTried_{true, false};
  // Guards idle_ and inUse_; never held across a round trip to the server.
  Mutex lock_;
  std::deque<xMySQLDB*> idle_ LARKWAY_GUARDED_BY(lock_);
  std::set<xMySQLDB*> inUse_ LARKWAY_GUARDED_BY(lock_);
};

// A connection borrowed from the pool for the life of the object.
class xMyDBAuto : public xObject {
 public:
  explicit xMyDBAuto(xMySQLConnectionPool* pool);
  ~xMyDBAuto() override;
  xMyDBAuto(const xMyDBAuto&) = delete;
  xMyDBAuto& operator=(const xMyDBAuto&) = delete;

  // The borrowed connection, null when the pool had none.
  xMySQLDB* Get() const { return connection_; }
  xMySQLDB* operator->() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }

 private:
  xMySQLDB* connection_ = nullptr;
  xMySQLConnectionPool* pool_ = nullptr;
};

// Reads section DATABASE of the settings file and opens `pool` with it;
// returns Open's result.
bool LoadDatabaseSettings(xMySQLConnectionPool& pool);

}  // namespace larkway
