#include "directory/connection_pool.h"

#include <algorithm>

#include "base/ini_file.h"
#include "base/platform.h"

namespace larkway {

xMySQLConnectionPool::~xMySQLConnectionPool() {
  // The owner normally stops the thread first (Shutdown). If it still runs,
  // it is told to stop and given a moment to leave; at process exit it may
  // already be gone without having said so, hence no unbounded wait.
  RequestStop();
  for (int i = 0; i < 100 && !IsFinished(); ++i) platform::SleepMs(10);
  // Joins the thread (at once when it never ran), so that it is gone before
  // this object is.
  if (IsFinished()) WaitStopped();
  CloseAll();
}

bool xMySQLConnectionPool::Open(const std::string& host, uint32_t port, const std::string& user,
                                const std::string& password, const std::string& databaseName) {
  host_ = host;
  port_ = port;
  user_ = user;
  password_ = password;
  databaseName_ = databaseName;
  createMissingDatabase_ = true;
  if (HasThread()) {
    AddFirstConnection();
    return opened_;
  }
  openTried_.Reset();
  openPending_ = true;
  Start();
  openTried_.WaitFor(kOpenWaitMs);
  return opened_;
}

void xMySQLConnectionPool::AddFirstConnection() {
  // Made without the lock: borrowers go on meanwhile.
  xMySQLDB* connection = CreateConnection(!databaseName_.empty());
  if (connection == nullptr) return;
  MutexLock guard(lock_);
  opened_ = true;
  idle_.push_back(connection);
}

uint32_t xMySQLConnectionPool::Execute() {
  if (openPending_.exchange(false)) {
    AddFirstConnection();
    openTried_.Set();
  }
  while (!IsStopping()) SleepAlive(10000);
  return 0;
}

xMySQLDB* xMySQLConnectionPool::CreateConnection(bool selectDatabase) {
  auto* connection = new xMySQLDB();
  if (!connection->Connect(host_, port_, user_, password_, std::string())) {
    delete connection;
    return nullptr;
  }
  if (selectDatabase) {
    if (!connection->DatabaseExists(databaseName_)) {
      if (!createMissingDatabase_) {
        delete connection;
        return nullptr;
      }
      // A backtick inside a quoted name is written twice.
      std::wstring quoted = platform::AnsiToWideRaw(databaseName_);
      for (size_t pos = 0; (pos = quoted.find(L'`', pos)) != std::wstring::npos; pos += 2) quoted.insert(pos, 1, L'`');
      connection->ExecuteSql(L"create database `%ls`", quoted.c_str());
    }
    connection->SelectDatabase(databaseName_);
  }
  return connection;
}

xMySQLDB* xMySQLConnectionPool::Acquire() {
  xMySQLDB* connection = nullptr;
  {
    MutexLock guard(lock_);
    while (!idle_.empty()) {
      xMySQLDB* candidate = idle_.front();
      idle_.pop_front();
      if (GetTickMs() - candidate->LastAcquired() <= kMaxIdleAgeMs) {
        connection = candidate;
        break;
      }
      delete candidate;
    }
  }
  if (connection == nullptr) {
    connection = CreateConnection(true);
    if (connection == nullptr) return nullptr;
  }
  connection->SetLastAcquired(GetTickMs());
  MutexLock guard(lock_);
  inUse_.insert(connection);
  return connection;
}

void xMySQLConnectionPool::Release(xMySQLDB* connection) {
  if (connection == nullptr) return;
  MutexLock guard(lock_);
  if (std::find(idle_.begin(), idle_.end(), connection) == idle_.end()) idle_.push_back(connection);
  inUse_.erase(connection);
}

void xMySQLConnectionPool::CloseAll() {
  MutexLock guard(lock_);
  for (xMySQLDB* connection : idle_) delete connection;
  for (xMySQLDB* connection : inUse_) delete connection;
  idle_.clear();
  inUse_.clear();
}

void xMySQLConnectionPool::Shutdown() {
  RequestStop();
  // Also when the thread has just ended: this joins it.
  WaitStopped();
  platform::SleepMs(10);
  platform::SleepMs(1000);
  CloseAll();
}

size_t xMySQLConnectionPool::IdleCount() {
  MutexLock guard(lock_);
  return idle_.size();
}

size_t xMySQLConnectionPool::InUseCount() {
  MutexLock guard(lock_);
  return inUse_.size();
}

// ---- xMyDBAuto --------------------------------------------------------------

xMyDBAuto::xMyDBAuto(xMySQLConnectionPool* pool) : pool_(pool) {
  if (pool_ != nullptr) connection_ = pool_->Acquire();
}

xMyDBAuto::~xMyDBAuto() {
  if (connection_ != nullptr && pool_ != nullptr) pool_->Release(connection_);
}

// ---- settings ---------------------------------------------------------------

bool LoadDatabaseSettings(xMySQLConnectionPool& pool) {
  const DatabaseSettings s = ReadDatabaseSettings();
  return pool.Open(s.host, s.port, s.user, s.password, s.databaseName);
}


}  // namespace larkway
