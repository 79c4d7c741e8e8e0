#include "directory/mysql_db.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "base/platform.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "config/fallback_secret.h"

namespace larkway {

namespace {

// How much sooner than a time-out's full length a failure still counts as
// that time-out: the client library measures from slightly later.
constexpr std::chrono::milliseconds kTimeOutSlack{100};

// The client library's texts are in the system ANSI code page.
std::wstring ClientText(const char* text) { return text ? platform::AnsiToWideRaw(text) : std::wstring(); }

}  // namespace

// ---- xMySQLQuery ------------------------------------------------------------

xMySQLQuery::xMySQLQuery(mysqlc::Result* result) : result_(result) {
  if (result_ == nullptr) return;
  const mysqlc::Api* api = mysqlc::ClientApi();
  if (api == nullptr) return;
  rowCount_ = api->num_rows(result_);
  while (const mysqlc::Field* field = api->fetch_field(result_)) {
    std::string name = field->name ? field->name : "";
    lowerFieldNames_.push_back(ToLower(name));
    fieldNames_.push_back(std::move(name));
  }
  if (rowCount_ != 0) {
    eof_ = false;
    NextRow();
  }
}

xMySQLQuery::~xMySQLQuery() {
  if (result_ == nullptr) return;
  if (const mysqlc::Api* api = mysqlc::ClientApi()) api->free_result(result_);
  result_ = nullptr;
  if (connection_ != nullptr) connection_->DiscardPendingResults();
}

void xMySQLQuery::NextRow() {
  const mysqlc::Api* api = mysqlc::ClientApi();
  row_ = (result_ != nullptr && api != nullptr) ? api->fetch_row(result_) : nullptr;
  eof_ = row_ == nullptr;
}

int32_t xMySQLQuery::FieldIndex(const std::string& name) const {
  const std::string lower = ToLower(name);
  for (size_t i = 0; i < lowerFieldNames_.size(); ++i)
    if (lowerFieldNames_[i] == lower) return static_cast<int32_t>(i);
  return -1;
}

std::string xMySQLQuery::GetValue(int32_t index, const std::string& defaultValue) const {
  if (index < 0 || static_cast<size_t>(index) >= fieldNames_.size() || row_ == nullptr) return defaultValue;
  const char* cell = row_[index];
  return cell ? std::string(cell) : std::string();
}

std::wstring xMySQLQuery::GetString(const std::wstring& name, const std::wstring& defaultValue) const {
  const int32_t index = FieldIndex(WideToUtf8(name));
  if (index < 0) return defaultValue;
  return Utf8ToWide(GetValue(index, std::string()));
}

// ---- xMySQLDB ---------------------------------------------------------------

xMySQLDB::xMySQLDB() : lastAcquired_(GetTickMs()) {}

xMySQLDB::~xMySQLDB() { CloseHandle(); }

void xMySQLDB::CloseHandle() {
  // A handle whose connection attempt failed is closed too: that frees it.
  if (handle_ != nullptr && api_ != nullptr) api_->close(handle_);
  handle_ = nullptr;
  connected_ = false;
}

bool xMySQLDB::Connect(const std::string& host, uint32_t port, const std::string& user,
                       const std::string& password, const std::string& pipeName) {
  host_ = host;
  port_ = port;
  user_ = user;
  password_ = password;
  pipeName_ = pipeName;

  CloseHandle();
  api_ = mysqlc::ClientApi();
  if (api_ == nullptr) {
    lastError_ = L"MySQL error: no MySQL client library";
    return false;
  }
  handle_ = api_->init(nullptr);
  if (handle_ == nullptr) {
    lastError_ = L"MySQL error: out of memory";
    return false;
  }
  api_->options(handle_, mysqlc::kOptionSetCharsetName, "utf8");
  const unsigned connectTimeout = kConnectTimeoutSeconds, readTimeout = kReadTimeoutSeconds,
                 writeTimeout = kWriteTimeoutSeconds;
  api_->options(handle_, mysqlc::kOptionConnectTimeout, &connectTimeout);
  api_->options(handle_, mysqlc::kOptionReadTimeout, &readTimeout);
  api_->options(handle_, mysqlc::kOptionWriteTimeout, &writeTimeout);

  const std::string useHost = host_.empty() ? std::string("127.0.0.1") : host_;
  const std::string useUser = user_.empty() ? std::string("root") : user_;
  const std::string usePassword = password_.empty() ? FallbackSecret(L"DBPWD") : password_;
  const std::optional<std::string> socketArg = platform::MySqlLocalConnectionArgument(pipeName_);
  if (api_->real_connect(handle_, useHost.c_str(), useUser.c_str(), usePassword.c_str(), nullptr, port_,
                         socketArg ? socketArg->c_str() : nullptr,
                         mysqlc::kClientMultiResults) == nullptr) {
    // The handle stays: statements on it fail with "has gone away", which
    // makes them try to reconnect.
    lastError_ = StringFormat(L"MySQL error: %ls", ClientText(api_->error(handle_)).c_str());
    return false;
  }
  api_->query(handle_, "SET CHARACTER SET utf8");
  api_->query(handle_, "SET NAMES utf8");
  connected_ = true;
  return true;
}

bool xMySQLDB::Reconnect() {
  if (connected_) CloseHandle();
  const std::string host = host_, user = user_, password = password_, pipeName = pipeName_;
  const bool ok = Connect(host, port_, user, password, pipeName);
  if (ok && !databaseName_.empty()) SelectDatabase(databaseName_);
  return ok;
}

bool xMySQLDB::SelectDatabase(const std::string& name) {
  databaseName_ = name;
  if (handle_ == nullptr || api_ == nullptr) return false;
  return api_->select_db(handle_, name.c_str()) == 0;
}

bool xMySQLDB::ListDatabases(std::vector<std::string>& names) {
  if (handle_ == nullptr || api_ == nullptr) {
    lastError_ = L"MySQL: Cannot list databases: not connected";
    return false;
  }
  mysqlc::Result* result = api_->list_dbs(handle_, nullptr);
  if (result == nullptr) {
    lastError_ = StringFormat(L"MySQL: Cannot list databases: %ls", ClientText(api_->error(handle_)).c_str());
    return false;
  }
  while (mysqlc::Row row = api_->fetch_row(result)) {
    if (row[0] != nullptr) names.emplace_back(row[0]);
  }
  api_->free_result(result);
  return true;
}

bool xMySQLDB::DatabaseExists(const std::string& name) {
  if (handle_ == nullptr) return false;
  std::vector<std::string> names;
  ListDatabases(names);
  const std::string lower = ToLower(name);
  for (const std::string& listed : names)
    if (ToLower(listed) == lower) return true;
  return false;
}

template <typename Send>
bool xMySQLDB::RunAttempts(Send send) {
  for (int attempt = 1; attempt <= kStatementAttempts; ++attempt) {
    if (handle_ == nullptr) return false;
    const auto sent = std::chrono::steady_clock::now();
    if (send() == 0) return true;
    const auto took = std::chrono::steady_clock::now() - sent;
    const unsigned number = api_->errno_(handle_);
    lastError_ = StringFormat(L"Failed to execute sql, error=[%d]%ls", static_cast<int>(number),
                              ClientText(api_->error(handle_)).c_str());
    // "has gone away": the connection was found dead before the statement
    // went out. A lost connection (the server closed it while idle, found
    // only when the answer is read) is the same situation for a restarted
    // server; MariaDB's client reports it that way.
    const bool gone = lastError_.find(L"has gone away") != std::wstring::npos || number == mysqlc::kErrorServerLost;
    if (!gone) return false;
    // Lost after a whole time-out: the server is there but does not answer,
    // and a new connection would wait as long again. The statement fails now;
    // the next one connects again.
    if (took >= std::chrono::seconds(std::min(kReadTimeoutSeconds, kWriteTimeoutSeconds)) - kTimeOutSlack) {
      connected_ = false;
      return false;
    }
    if (!Reconnect()) return false;
  }
  return false;
}

bool xMySQLDB::ExecuteSql(const wchar_t* format, ...) {
  if (handle_ == nullptr || format == nullptr) return false;
  va_list args;
  va_start(args, format);
  const std::wstring text = StringFormatV(format, args);
  va_end(args);
  // Empty text, a formatting failure or a text that does not fit the buffer
  // with its terminating zero: nothing is sent.
  if (text.empty() || text.size() >= kSqlBufferChars) return false;
  const std::string sql = WideToUtf8(text);
  return RunAttempts([&] { return api_->query(handle_, sql.c_str()); });
}

xMySQLQuery* xMySQLDB::Query(const std::string& sql) {
  if (handle_ == nullptr) return nullptr;
  if (!RunAttempts([&] { return api_->real_query(handle_, sql.data(), static_cast<unsigned long>(sql.size())); }))
    return nullptr;
  auto* query = new xMySQLQuery(api_->store_result(handle_));
  DiscardPendingResults();
  query->SetConnection(this);
  return query;
}

void xMySQLDB::DiscardPendingResults() {
  if (handle_ == nullptr || api_ == nullptr) return;
  // Every further result set (a stored procedure's) is read and freed, so
  // that the connection is ready for the next statement.
  while (api_->next_result(handle_) == 0) {
    if (mysqlc::Result* pending = api_->use_result(handle_)) api_->free_result(pending);
  }
}

bool xMySQLDB::EscapeString(const std::string& text, std::string& escaped) {
  if (handle_ == nullptr || api_ == nullptr) return false;
  escaped.assign(text.size() * 2 + 1, '\0');
  const unsigned long n =
      api_->real_escape_string(handle_, escaped.data(), text.data(), static_cast<unsigned long>(text.size()));
  if (n == static_cast<unsigned long>(-1)) return false;
  escaped.resize(n);
  return true;
}

}  // namespace larkway
