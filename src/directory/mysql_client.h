// The MySQL client library, bound at run time.
//
// The library is looked up by name when it is first needed (libmariadb or
// libmysqlclient on Linux, libmysql.dll or libmariadb.dll on Windows) and its
// functions are reached through one table. Without a client library on the
// host the table is absent: connections fail and lookups find nothing, but the
// forwarder still loads and forwards.
//
// The client library's header is not used: the handles are opaque here, and
// the few constants and the one structure member read are declared below with
// the values of the MySQL C API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkway::mysqlc {

// MYSQL, MYSQL_RES: only ever handled through pointers.
struct Connection;
struct Result;

// MYSQL_FIELD: only its first member, the column name, is read; fields are
// reached through the pointers that the library hands out, never copied.
struct Field {
  char* name;
};

// MYSQL_ROW: the cell texts of one row, a null pointer for SQL NULL.
using Row = char**;

// enum mysql_option
inline constexpr int kOptionConnectTimeout = 0;  // MYSQL_OPT_CONNECT_TIMEOUT, unsigned int seconds
inline constexpr int kOptionSetCharsetName = 7;  // MYSQL_SET_CHARSET_NAME
inline constexpr int kOptionReadTimeout = 11;    // MYSQL_OPT_READ_TIMEOUT, unsigned int seconds
inline constexpr int kOptionWriteTimeout = 12;   // MYSQL_OPT_WRITE_TIMEOUT, unsigned int seconds
// Client capability flag
inline constexpr unsigned long kClientMultiResults = 1UL << 17;  // CLIENT_MULTI_RESULTS
// Client error numbers
inline constexpr unsigned kErrorServerGone = 2006;  // CR_SERVER_GONE_ERROR
inline constexpr unsigned kErrorServerLost = 2013;  // CR_SERVER_LOST

// The functions of the C API that the database layer calls.
struct Api {
  int (*server_init)(int argc, char** argv, char** groups);
  Connection* (*init)(Connection* mysql);
  int (*options)(Connection* mysql, int option, const void* arg);
  Connection* (*real_connect)(Connection* mysql, const char* host, const char* user, const char* passwd,
                              const char* db, unsigned int port, const char* unix_socket,
                              unsigned long client_flag);
  void (*close)(Connection* mysql);
  int (*select_db)(Connection* mysql, const char* db);
  int (*query)(Connection* mysql, const char* statement);
  int (*real_query)(Connection* mysql, const char* statement, unsigned long length);
  unsigned int (*errno_)(Connection* mysql);
  const char* (*error)(Connection* mysql);
  unsigned long (*real_escape_string)(Connection* mysql, char* to, const char* from, unsigned long length);
  Result* (*list_dbs)(Connection* mysql, const char* wild);
  Result* (*store_result)(Connection* mysql);
  Result* (*use_result)(Connection* mysql);
  int (*next_result)(Connection* mysql);
  void (*free_result)(Result* result);
  unsigned long long (*num_rows)(Result* result);
  Field* (*fetch_field)(Result* result);
  Row (*fetch_row)(Result* result);
};

// The bound functions, or null when no client library could be loaded or it
// lacks one of them. The first call loads the library; later calls return the
// same table. A failed load is tried again only once the environment names
// other libraries (base/environment.h). Safe to call from any thread.
const Api* ClientApi();
// True once a client library is bound; never loads one.
bool ClientBound();

// The library names tried, in order, on this platform.
std::vector<std::wstring> DefaultLibraryNames();

}  // namespace larkway::mysqlc
