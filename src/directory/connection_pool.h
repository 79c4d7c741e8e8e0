// The process-wide pool of database connections and its settings.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "base/thread.h"
#include "directory/mysql_db.h"

namespace larkway {

class xMySQLConnectionPool : public xThread, public xSingleInstance<xMySQLConnectionPool> {
 public:
  // An idle connection handed out longer ago than this is not reused.
  static constexpr uint64_t kMaxIdleAgeMs = 600000;

  // Tests make pools of their own; the library uses Instance().
  xMySQLConnectionPool() = default;
  ~xMySQLConnectionPool() override;

  // Stores the settings, makes the first connection (creating the database
  // when it is missing) and starts the pool's thread. True when the first
  // connection was made.
  bool Open(const std::string& host, uint32_t port, const std::string& user, const std::string& password,
            const std::string& databaseName);
  // An idle connection handed out at most kMaxIdleAgeMs ago, or a new one;
  // null when none can be made. Give it back with Release.
  xMySQLDB* Acquire();
  void Release(xMySQLDB* connection);
  // Destroys every connection, idle or handed out.
  void CloseAll();
  // The shut-down of the library: stops the thread, waits one second for
  // borrowers to finish, closes every connection.
  void Shutdown();

  size_t IdleCount();
  size_t InUseCount();

 protected:
  uint32_t Execute() override;

 private:
  // A connected connection, with the database selected when asked for; null
  // when it cannot connect, or when the database is missing and may not be
  // created.
  xMySQLDB* CreateConnection(bool selectDatabase);

  std::string host_;
  uint32_t port_ = 0;
  std::string user_;
  std::string password_;
  std::string databaseName_;
  bool createMissingDatabase_ = false;
  uint32_t opened_ = 0;
  xCriticalSection lock_;
  std::deque<xMySQLDB*> idle_;
  std::set<xMySQLDB*> inUse_;
};

// A connection borrowed from the pool for the life of the object.
class xMyDBAuto : public xObject {
 public:
  explicit xMyDBAuto(xMySQLConnectionPool* pool = &xMySQLConnectionPool::Instance());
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

// Path of the database settings file: the parent of the library's folder.
std::wstring DatabaseSettingsPath();

// Reads section DATABASE of the settings file and opens the process's pool
// (or `pool`) with it; returns Open's result.
bool LoadDatabaseSettings();
bool LoadDatabaseSettings(xMySQLConnectionPool& pool);

}  // namespace larkway
