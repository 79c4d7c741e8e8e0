/*
 * Locates the MariaDB servers the tests use and wraps a few common queries. The shared server
 * comes from LARKWAY_TEST_MYSQL_* environment variables. A private server is a directory under
 * LARKWAY_TEST_MYSQL_ROOT, driven by the script named in LARKWAY_TEST_MYSQL_SCRIPT; its start
 * command writes an env file that Start parses into info_. The query helpers take an already
 * connected xMySQLDB and report failure by sentinel values: "<failed>", -1 or false.
 */
#include "mysql_test_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

#include "base/text.h"
#include "directory/mysql_client.h"

namespace larkway::testing {

namespace {

// An unset variable reads as empty, which callers treat as absent.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Single-quotes text for the shell. Each embedded quote becomes the four characters '\'' (close,
// escaped quote, reopen), so ab'c becomes 'ab'\''c'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Reads the "export NAME=value" lines the script writes.
bool ReadEnvFile(const std::string& path, MySqlServerInfo& info) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "export LARKWAY_TEST_MYSQL_";
    // Only lines starting with the prefix count; for export LARKWAY_TEST_MYSQL_PORT=3307 the key
    // is PORT and the value 3307, taken as is with no unquoting.
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(prefix.size(), eq - prefix.size());
    const std::string value = line.substr(eq + 1);
    if (key == "HOST") info.host = value;
    if (key == "PORT") info.port = static_cast<uint32_t>(ParseInt(value, 0));
    if (key == "USER") info.user = value;
    if (key == "PWD") info.password = value;
    if (key == "DB") info.database = value;
  }
  // Success means a non-zero port was read; other fields may still be empty, and unknown keys are
  // ignored.
  return info.port != 0;
}

}  // namespace

std::optional<MySqlServerInfo> SharedMySqlServer() {
  MySqlServerInfo info;
  info.host = Env("LARKWAY_TEST_MYSQL_HOST");
  info.port = static_cast<uint32_t>(ParseInt(Env("LARKWAY_TEST_MYSQL_PORT"), 0));
  info.user = Env("LARKWAY_TEST_MYSQL_USER");
  info.password = Env("LARKWAY_TEST_MYSQL_PWD");
  info.database = Env("LARKWAY_TEST_MYSQL_DB");
  // Only the password may be empty; a missing or zero port counts as not configured.
  if (info.host.empty() || info.port == 0 || info.user.empty() || info.database.empty()) return std::nullopt;
  return info;
}

std::string MySqlUnavailableReason() {
  if (!SharedMySqlServer())
    return "no test database: LARKWAY_TEST_MYSQL_HOST/PORT/USER/PWD/DB are not set "
           "(scripts/test.sh starts one with scripts/mariadb-server.sh)";
#ifdef _WIN32
  // Elsewhere only the variables are checked.
  if (mysqlc::ClientApi() == nullptr) return "no MySQL client library for this build";
#endif
  return {};
}

std::string UniqueName(const std::string& prefix) {
  // Tests call it from several threads.
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  // The generator is seeded once, on the first call, from random_device mixed with the clock; the
  // mutex serializes both that seeding and each draw, because mt19937_64 is not thread-safe.
  static std::mt19937_64 generator(std::random_device{}() ^
                                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Keeps the low 32 bits as eight zero-padded hex digits: prefix t with bits 0x1a2b gives
  // t_00001a2b.
  return prefix + "_" + StringFormat("%08llx", static_cast<unsigned long long>(generator() & 0xFFFFFFFFull));
}

PrivateMySqlServer::PrivateMySqlServer() {
  const std::string root = Env("LARKWAY_TEST_MYSQL_ROOT");
  // Without the root variable dir_ stays empty, so Run (and with it Start and Stop) returns false
  // and the destructor does nothing.
  if (!root.empty()) dir_ = root + "/instances/" + UniqueName("t");
}

PrivateMySqlServer::~PrivateMySqlServer() {
  if (!dir_.empty()) Run("destroy");
}

bool PrivateMySqlServer::Run(const std::string& command) {
  const std::string script = Env("LARKWAY_TEST_MYSQL_SCRIPT");
  if (script.empty() || dir_.empty()) return false;
  // The script and the directory are quoted; command is inserted as given, and output is
  // discarded.
  const std::string line = ShellQuote(script) + " " + command + " " + ShellQuote(dir_) + " >/dev/null";
  // system yields 0 only when the shell ran and the script exited with status 0.
  return std::system(line.c_str()) == 0;
}

bool PrivateMySqlServer::Start() {
  if (!Run("start")) return false;
  MySqlServerInfo info;
  // The script writes dir_/env on start; info_ is replaced only when that file parses, so a failed
  // Start leaves the previous Info() in place.
  if (!ReadEnvFile(dir_ + "/env", info)) return false;
  info_ = info;
  return true;
}

bool PrivateMySqlServer::Stop() { return Run("stop"); }

bool ConnectTo(xMySQLDB& db, const MySqlServerInfo& server) {
  // Connects with no database, then selects it; the select is skipped when Connect fails.
  return db.Connect(server.host, server.port, server.user, server.password, "") && db.SelectDatabase(server.database);
}

bool OpenPool(xMySQLConnectionPool& pool, const MySqlServerInfo& server) {
  return pool.Open(server.host, server.port, server.user, server.password, server.database);
}

std::string QueryValue(xMySQLDB& db, const std::string& sql) {
  std::unique_ptr<xMySQLQuery> result(db.Query(sql));
  // "<failed>" covers a failed query and an empty result, and it is also passed to GetValue as its
  // default.
  if (!result || result->IsEof()) return "<failed>";
  return result->GetValue(0, "<failed>");
}

int64_t SessionStatus(xMySQLDB& db, const std::string& name) {
  std::unique_ptr<xMySQLQuery> result(db.Query("show session status like '" + name + "'"));
  if (!result || result->IsEof()) return -1;
  // SHOW STATUS rows are name then value, so column 1 holds the counter; -1 marks no row and is
  // also ParseInt's default.
  return ParseInt(result->GetValue(1, ""), -1);
}

bool SetDeviceName(xMySQLDB& db, const std::string& deviceId, const char* utf8Name) {
  std::string id, name;
  if (!db.EscapeString(deviceId, id)) return false;
  // A null name stores SQL NULL, unquoted; otherwise the escaped name is put in quotes.
  std::string value = "NULL";
  if (utf8Name != nullptr) {
    if (!db.EscapeString(utf8Name, name)) return false;
    value = "'" + name + "'";
  }
  std::unique_ptr<xMySQLQuery> result(
      db.Query("replace into qmx_dev (idno, name) values ('" + id + "', " + value + ")"));
  // Only a non-null result counts as success; the result itself is freed unused.
  return result != nullptr;
}

}  // namespace larkway::testing
