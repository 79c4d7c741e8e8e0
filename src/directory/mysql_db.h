// One connection to the MySQL server and the result of one query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "directory/mysql_client.h"

namespace larkway {

class xMySQLDB;

// The stored result of one query, read row by row. Callers test IsEof before
// reading cells. The connection that produced it must outlive it.
class xMySQLQuery {
 public:
  // Takes ownership of `result` (may be null: a statement without rows).
  explicit xMySQLQuery(mysqlc::Result* result);
  virtual ~xMySQLQuery();
  xMySQLQuery(const xMySQLQuery&) = delete;
  xMySQLQuery& operator=(const xMySQLQuery&) = delete;

  bool IsEof() const { return eof_; }
  // Moves to the next row; past the last one IsEof becomes true.
  void NextRow();
  // Index of the column whose name equals `name` when ASCII letters are
  // lowered; -1 when there is none.
  int32_t FieldIndex(const std::string& name) const;
  // The current row's cell at `index`: empty text for SQL NULL, the default
  // for an index outside the columns or when there is no current row.
  std::string GetValue(int32_t index, const std::string& defaultValue) const;
  // The cell of the named column decoded from UTF-8; the default when there
  // is no such column.
  std::wstring GetString(const std::wstring& name, const std::wstring& defaultValue) const;

  uint64_t RowCount() const { return rowCount_; }
  const std::vector<std::string>& FieldNames() const { return fieldNames_; }

  // The connection whose pending result sets are discarded when this object
  // is destroyed.
  void SetConnection(xMySQLDB* connection) { connection_ = connection; }

 private:
  xMySQLDB* connection_ = nullptr;
  mysqlc::Result* result_ = nullptr;
  mysqlc::Row row_ = nullptr;
  std::vector<std::string> fieldNames_;
  std::vector<std::string> lowerFieldNames_;
  uint64_t rowCount_ = 0;
  bool eof_ = true;
};

// One server connection. Used by one thread at a time (its borrower from the
// pool); it takes no lock of its own.
class xMySQLDB {
 public:
  // Longest statement ExecuteSql formats, in wide characters with its
  // terminating zero.
  static constexpr size_t kSqlBufferChars = 102400;
  // Attempts of one statement when the connection has gone away.
  static constexpr int kStatementAttempts = 3;
  // Time-outs of every connection, in seconds: making it (up to the server's
  // greeting), and each read and each write of the exchanges after that. A
  // server that stops answering with the connection left open fails the call
  // after this long instead of holding its caller for good. (MySQL's own
  // client may try a read up to three times before it gives up.)
  static constexpr unsigned kConnectTimeoutSeconds = 3;
  static constexpr unsigned kReadTimeoutSeconds = 3;
  static constexpr unsigned kWriteTimeoutSeconds = 3;

  xMySQLDB();
  virtual ~xMySQLDB();
  xMySQLDB(const xMySQLDB&) = delete;
  xMySQLDB& operator=(const xMySQLDB&) = delete;

  // Connects with the utf8 character set, multi-result support and the
  // time-outs above. Empty values are replaced: host "127.0.0.1", user
  // "root", password from the fallback file, socket/pipe name "pipename"
  // (Windows; on Linux an empty name leaves the client library's default
  // socket).
  bool Connect(const std::string& host, uint32_t port, const std::string& user, const std::string& password,
               const std::string& pipeName);
  // Closes and connects again with the stored settings, then selects the
  // database selected last.
  bool Reconnect();
  bool SelectDatabase(const std::string& name);
  // Appends the server's database names.
  bool ListDatabases(std::vector<std::string>& names);
  // True when a listed database equals `name` with ASCII letters lowered.
  bool DatabaseExists(const std::string& name);
  // Runs a statement without a result; `format` is a wide printf format
  // (wide strings as %ls). The text must fit kSqlBufferChars.
  bool ExecuteSql(const wchar_t* format, ...);
  // Runs a statement and returns its result (owned by the caller), or null
  // when it failed. The text is sent as it is.
  xMySQLQuery* Query(const std::string& sql);
  // `text` escaped for use between quotes in a statement, with the
  // connection's character set and SQL mode. False when the connection has
  // no handle.
  bool EscapeString(const std::string& text, std::string& escaped);

  // Readable text of the last failure.
  const std::wstring& LastError() const { return lastError_; }
  bool IsConnected() const { return connected_; }
  const std::string& DatabaseName() const { return databaseName_; }
  uint64_t LastAcquired() const { return lastAcquired_; }
  void SetLastAcquired(uint64_t tick) { lastAcquired_ = tick; }

  // Discards result sets still pending on the connection.
  void DiscardPendingResults();

 private:
  void CloseHandle();
  // Runs one statement with up to kStatementAttempts attempts; a connection
  // that has gone away is reconnected after each failed attempt, unless the
  // attempt failed only after a whole read or write time-out (the server
  // does not answer): then the statement fails at once and the connection
  // counts as unconnected, so that the next statement connects again.
  template <typename Send>
  bool RunAttempts(Send send);

  const mysqlc::Api* api_ = nullptr;
  mysqlc::Connection* handle_ = nullptr;
  bool connected_ = false;
  std::wstring lastError_;
  std::string host_;
  uint32_t port_ = 0;
  std::string user_;
  std::string password_;
  std::string pipeName_;
  std::string databaseName_;
  uint64_t lastAcquired_ = 0;
};

}  // namespace larkway
