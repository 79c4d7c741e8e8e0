// The MariaDB servers the directory tests talk to, started by
// scripts/mariadb-server.sh: a shared one whose connection comes in
// LARKWAY_TEST_MYSQL_* variables, and private ones that a test starts, stops
// and restarts on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "directory/connection_pool.h"
#include "directory/mysql_db.h"

namespace larkway::testing {

struct MySqlServerInfo {
  std::string host;
  uint32_t port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// The shared server, or nothing when the variables are not set.
std::optional<MySqlServerInfo> SharedMySqlServer();

// Why server tests cannot run here (empty: they can). Without the variables
// the tests skip; on Windows there is no client library to test against.
std::string MySqlUnavailableReason();

// A name no other test uses: `prefix`, "_" and random hex digits.
std::string UniqueName(const std::string& prefix);

// A server of the test's own, destroyed with the object.
class PrivateMySqlServer {
 public:
  PrivateMySqlServer();
  ~PrivateMySqlServer();
  PrivateMySqlServer(const PrivateMySqlServer&) = delete;
  PrivateMySqlServer& operator=(const PrivateMySqlServer&) = delete;

  // Starts it (first time: creates it); the port stays across restarts.
  bool Start();
  bool Stop();
  const MySqlServerInfo& Info() const { return info_; }

 private:
  bool Run(const std::string& command);
  std::string dir_;
  MySqlServerInfo info_;
};

// A connection to `server` with its database selected.
bool ConnectTo(xMySQLDB& db, const MySqlServerInfo& server);
// Opens `pool` on `server`.
bool OpenPool(xMySQLConnectionPool& pool, const MySqlServerInfo& server);
// The first cell of the first row of `sql`, or "<failed>".
std::string QueryValue(xMySQLDB& db, const std::string& sql);
// A session status counter of the connection (SHOW SESSION STATUS).
int64_t SessionStatus(xMySQLDB& db, const std::string& name);
// Sets (or with a null name, stores NULL as) the name of a device.
bool SetDeviceName(xMySQLDB& db, const std::string& deviceId, const char* utf8Name);

}  // namespace larkway::testing

// Skips the current test when no server can be reached.
#define LARKWAY_REQUIRE_MYSQL()                                            \
  do {                                                                     \
    const std::string reason_ = ::larkway::testing::MySqlUnavailableReason(); \
    if (!reason_.empty()) GTEST_SKIP() << reason_;                         \
  } while (0)
