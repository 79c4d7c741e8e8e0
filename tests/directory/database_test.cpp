// The database layer against a real MariaDB server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/environment.h"
#include "base/text.h"
#include "base/thread.h"
#include "directory/connection_pool.h"
#include "directory/device_name_cache.h"
#include "directory/mysql_client.h"
#include "directory/mysql_db.h"
#include "mysql_test_server.h"

namespace larkway {
namespace {

using testing::ConnectTo;
using testing::MySqlServerInfo;
using testing::OpenPool;
using testing::QueryValue;
using testing::SessionStatus;
using testing::UniqueName;

MySqlServerInfo Shared() { return *testing::SharedMySqlServer(); }

std::string ConnectionId(xMySQLDB& db) { return QueryValue(db, "select connection_id()"); }

// ---- without a client library -----------------------------------------------

// Everything is usable and quiet when no client library can be loaded: the
// pool has no connection to give, names are empty, nothing blocks.
TEST(DirectoryWithoutClient, AcquireYieldsNoneAndNamesAreEmpty) {
#ifdef _WIN32
  // The Windows build has no client library anywhere.
  ASSERT_EQ(mysqlc::ClientApi(), nullptr);
#else
  if (mysqlc::ClientBound()) GTEST_SKIP() << "a client library is already loaded in this process";
  ScopedEnvironment environment;
  environment->mysqlClientLibraryNames = {L"liblarkway-no-such-client.so"};
  ASSERT_EQ(mysqlc::ClientApi(), nullptr);
#endif
  xMySQLDB db;
  EXPECT_FALSE(db.Connect("127.0.0.1", 1, "user", "secret", ""));
  EXPECT_EQ(db.LastError().rfind(L"MySQL error: ", 0), 0u);
  EXPECT_FALSE(db.IsConnected());
  EXPECT_FALSE(db.Reconnect());
  EXPECT_FALSE(db.SelectDatabase("x"));
  EXPECT_FALSE(db.DatabaseExists("x"));
  EXPECT_FALSE(db.ExecuteSql(L"do 1"));
  EXPECT_EQ(db.Query("select 1"), nullptr);
  std::string escaped;
  EXPECT_FALSE(db.EscapeString("x", escaped));

  {
    xMySQLConnectionPool pool;
    EXPECT_FALSE(LoadDatabaseSettings(pool));
    EXPECT_FALSE(pool.Open("127.0.0.1", 1, "user", "secret", "larkway"));
    EXPECT_EQ(pool.Acquire(), nullptr);
    xMyDBAuto borrow(&pool);
    EXPECT_FALSE(borrow);

    xDeviceNameCache cache(&pool);
    cache.Start();
    EXPECT_EQ(cache.GetDeviceName("1001"), L"");
    EXPECT_EQ(cache.GetDeviceName("1001"), L"");
    EXPECT_EQ(cache.EntryCount(), 1u);
    AdvanceTickForTesting(xDeviceNameCache::kRefreshAgeMs + 1);
    cache.RequestStop();
    cache.WaitStopped();
    pool.RequestStop();
    pool.WaitStopped();
  }
}

// ---- one connection ---------------------------------------------------------

TEST(MySQLDB, ConnectFailureKeepsTheClientsText) {
  LARKWAY_REQUIRE_MYSQL();
  const MySqlServerInfo server = Shared();
  xMySQLDB db;
  EXPECT_FALSE(db.Connect(server.host, server.port, server.user, server.password + "x", ""));
  EXPECT_EQ(db.LastError().rfind(L"MySQL error: ", 0), 0u) << ToAnsi(db.LastError());
  EXPECT_NE(db.LastError().find(L"Access denied"), std::wstring::npos) << ToAnsi(db.LastError());
  EXPECT_FALSE(db.IsConnected());
}

TEST(MySQLDB, ResultColumnsRowsAndCells) {
  LARKWAY_REQUIRE_MYSQL();
  xMySQLDB db;
  ASSERT_TRUE(ConnectTo(db, Shared())) << ToAnsi(db.LastError());

  std::unique_ptr<xMySQLQuery> result(
      db.Query("select 1 as One, NULL as Nothing, 'x' as `MiXed` union all select 2, 'n', 'y'"));
  ASSERT_NE(result, nullptr) << ToAnsi(db.LastError());
  EXPECT_EQ(result->RowCount(), 2u);
  EXPECT_EQ(result->FieldNames(), (std::vector<std::string>{"One", "Nothing", "MiXed"}));
  ASSERT_FALSE(result->IsEof());
  // Column names match whatever the case of their letters.
  EXPECT_EQ(result->FieldIndex("one"), 0);
  EXPECT_EQ(result->FieldIndex("MIXED"), 2);
  EXPECT_EQ(result->FieldIndex("none"), -1);
  EXPECT_EQ(result->GetString(L"ONE", L"d"), L"1");
  EXPECT_EQ(result->GetString(L"mixed", L"d"), L"x");
  // A NULL cell is empty text; a missing column or index gives the default.
  EXPECT_EQ(result->GetString(L"nothing", L"d"), L"");
  EXPECT_EQ(result->GetValue(1, "d"), "");
  EXPECT_EQ(result->GetString(L"absent", L"d"), L"d");
  EXPECT_EQ(result->GetValue(3, "d"), "d");
  EXPECT_EQ(result->GetValue(-1, "d"), "d");

  result->NextRow();
  ASSERT_FALSE(result->IsEof());
  EXPECT_EQ(result->GetString(L"one", L""), L"2");
  EXPECT_EQ(result->GetString(L"nothing", L""), L"n");
  result->NextRow();
  EXPECT_TRUE(result->IsEof());
  EXPECT_EQ(result->GetValue(0, "d"), "d");

  // No rows: at the end from the start.
  std::unique_ptr<xMySQLQuery> empty(db.Query("select 1 from dual where 1 = 0"));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->IsEof());
  EXPECT_EQ(empty->RowCount(), 0u);

  // A statement without a result set still gives a result object.
  std::unique_ptr<xMySQLQuery> none(db.Query("do 1"));
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->IsEof());
  EXPECT_TRUE(none->FieldNames().empty());
}

TEST(MySQLDB, TextTravelsAsUtf8) {
  LARKWAY_REQUIRE_MYSQL();
  xMySQLDB db;
  ASSERT_TRUE(ConnectTo(db, Shared())) << ToAnsi(db.LastError());
  const std::wstring text = L"\u00dcber \u4eac\u6d25 \u00e9";
  const std::string table = UniqueName("utf8");
  ASSERT_TRUE(db.ExecuteSql(L"create table `%ls` (v varchar(40)) character set utf8mb4",
                            ToWide(table).c_str())) << ToAnsi(db.LastError());
  // ExecuteSql encodes wide text as UTF-8; GetString decodes it again.
  EXPECT_TRUE(db.ExecuteSql(L"insert into `%ls` values ('%ls')", ToWide(table).c_str(), text.c_str()));
  std::unique_ptr<xMySQLQuery> result(db.Query("select v, char_length(v) as n from `" + table + "`"));
  ASSERT_NE(result, nullptr);
  ASSERT_FALSE(result->IsEof());
  EXPECT_EQ(result->GetString(L"v", L""), text);
  EXPECT_EQ(result->GetValue(1, ""), std::to_string(text.size()));
  result.reset();
  EXPECT_TRUE(db.ExecuteSql(L"drop table `%ls`", ToWide(table).c_str()));
}

TEST(MySQLDB, DatabaseExistsIgnoresLetterCase) {
  LARKWAY_REQUIRE_MYSQL();
  const MySqlServerInfo server = Shared();
  xMySQLDB db;
  ASSERT_TRUE(ConnectTo(db, server));
  std::vector<std::string> names;
  ASSERT_TRUE(db.ListDatabases(names));
  EXPECT_NE(std::find(names.begin(), names.end(), server.database), names.end());
  std::string upper = server.database;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(db.DatabaseExists(server.database));
  EXPECT_TRUE(db.DatabaseExists(upper));
  EXPECT_FALSE(db.DatabaseExists(UniqueName("absent")));
}

TEST(MySQLDB, FailingStatementIsAttemptedOnce) {
  LARKWAY_REQUIRE_MYSQL();
  xMySQLDB db;
  ASSERT_TRUE(ConnectTo(db, Shared()));
  const std::string before = ConnectionId(db);
  const int64_t questions = SessionStatus(db, "Questions");

  EXPECT_FALSE(db.ExecuteSql(L"selec 1"));
  EXPECT_EQ(db.LastError().rfind(L"Failed to execute sql, error=[1064]", 0), 0u) << ToAnsi(db.LastError());
  EXPECT_EQ(db.Query("select * from no_such_table_here"), nullptr);
  EXPECT_EQ(db.LastError().rfind(L"Failed to execute sql, error=[1146]", 0), 0u) << ToAnsi(db.LastError());

  // Two failed statements and the status query itself; no reconnect.
  EXPECT_EQ(SessionStatus(db, "Questions") - questions, 3);
  EXPECT_EQ(ConnectionId(db), before);
}

// The formatted statement must fit 102400 wide characters with its
// terminating zero; a longer one fails without reaching the server.
TEST(MySQLDB, StatementTooLongForTheBufferIsNotSent) {
  LARKWAY_REQUIRE_MYSQL();
  xMySQLDB db;
  ASSERT_TRUE(ConnectTo(db, Shared()));
  struct Case {
    size_t length;
    bool sent;
  };
  for (const Case& c : {Case{xMySQLDB::kSqlBufferChars - 1, true}, Case{xMySQLDB::kSqlBufferChars, false},
                        Case{xMySQLDB::kSqlBufferChars * 3, false}}) {
    SCOPED_TRACE(c.length);
    const std::wstring head = L"do 1 /* ", tail = L" */";
    const std::wstring padding(c.length - head.size() - tail.size(), L'x');
    const int64_t questions = SessionStatus(db, "Questions");
    EXPECT_EQ(db.ExecuteSql(L"%ls%ls%ls", head.c_str(), padding.c_str(), tail.c_str()), c.sent)
        << ToAnsi(db.LastError());
    // The status query counts itself; the statement counts when sent.
    EXPECT_EQ(SessionStatus(db, "Questions") - questions, c.sent ? 2 : 1);
  }
  EXPECT_FALSE(db.ExecuteSql(L""));
}

// A stored procedure answers with several result sets; they are all read so
// that the connection takes the next statement.
TEST(MySQLDB, FurtherResultSetsAreDiscarded) {
  LARKWAY_REQUIRE_MYSQL();
  xMySQLDB db;
  ASSERT_TRUE(ConnectTo(db, Shared()));
  const std::string proc = UniqueName("two_sets");
  ASSERT_TRUE(db.ExecuteSql(L"create procedure `%ls`() begin select 1 as a; select 2 as b; select 3 as c; end",
                            ToWide(proc).c_str())) << ToAnsi(db.LastError());
  {
    std::unique_ptr<xMySQLQuery> result(db.Query("call `" + proc + "`()"));
    ASSERT_NE(result, nullptr) << ToAnsi(db.LastError());
    EXPECT_EQ(result->GetString(L"a", L""), L"1");
  }
  EXPECT_EQ(QueryValue(db, "select 42"), "42") << ToAnsi(db.LastError());
  EXPECT_TRUE(db.ExecuteSql(L"drop procedure `%ls`", ToWide(proc).c_str()));
}

TEST(MySQLDB, EscapedTextIsData) {
  LARKWAY_REQUIRE_MYSQL();
  xMySQLDB db;
  ASSERT_TRUE(ConnectTo(db, Shared()));
  for (const std::string& text : {std::string("plain-1001"), std::string("it's"), std::string("x' or '1'='1"),
                                 std::string("back\\slash"), std::string("nul\0byte", 8), std::string("\"q\"")}) {
    std::string escaped;
    ASSERT_TRUE(db.EscapeString(text, escaped));
    std::unique_ptr<xMySQLQuery> result(db.Query("select '" + escaped + "' as v, length('" + escaped + "') as n"));
    ASSERT_NE(result, nullptr) << ToAnsi(db.LastError());
    EXPECT_EQ(result->GetValue(1, ""), std::to_string(text.size()));
    if (text.find('\0') == std::string::npos) {
      EXPECT_EQ(result->GetValue(0, ""), text);
    }
  }
  std::string escaped;
  ASSERT_TRUE(db.EscapeString("1001", escaped));
  EXPECT_EQ(escaped, "1001");
}

// ---- the pool ---------------------------------------------------------------

TEST(ConnectionPool, OpenMakesOneConnectionAndReusesIt) {
  LARKWAY_REQUIRE_MYSQL();
  xMySQLConnectionPool pool;
  ASSERT_TRUE(OpenPool(pool, Shared()));
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_TRUE(pool.HasThread());

  xMySQLDB* a = pool.Acquire();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.InUseCount(), 1u);
  EXPECT_EQ(QueryValue(*a, "select database()"), Shared().database);
  const std::string idA = ConnectionId(*a);
  // A second borrower at the same time gets a connection of its own.
  xMySQLDB* b = pool.Acquire();
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(QueryValue(*b, "select database()"), Shared().database);
  const std::string idB = ConnectionId(*b);
  EXPECT_EQ(pool.InUseCount(), 2u);

  // Idle connections are handed out first in, first out.
  pool.Release(b);
  pool.Release(a);
  pool.Release(a);  // a second release does not list it twice
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ(pool.InUseCount(), 0u);
  {
    xMyDBAuto first(&pool);
    EXPECT_EQ(ConnectionId(*first.Get()), idB);
    xMyDBAuto second(&pool);
    EXPECT_EQ(ConnectionId(*second.Get()), idA);
    EXPECT_EQ(pool.IdleCount(), 0u);
  }
  EXPECT_EQ(pool.IdleCount(), 2u);
  pool.Shutdown();
  EXPECT_FALSE(pool.HasThread());
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// An idle connection handed out 600000 ms ago is reused, one handed out
// longer ago is closed, and Acquire goes on with the next.
TEST(ConnectionPool, IdleConnectionsAgeFromTheirLastHandOut) {
  LARKWAY_REQUIRE_MYSQL();
  xMySQLConnectionPool pool;
  ASSERT_TRUE(OpenPool(pool, Shared()));

  xMySQLDB* a = pool.Acquire();
  ASSERT_NE(a, nullptr);
  pool.Release(a);
  // Handed out exactly the limit ago: reused. The real clock runs on, so a
  // try counts only when Acquire ran within one millisecond.
  bool measured = false;
  for (int i = 0; i < 100 && !measured; ++i) {
    const uint64_t now = GetTickMs();
    a->SetLastAcquired(now - xMySQLConnectionPool::kMaxIdleAgeMs);
    xMySQLDB* got = pool.Acquire();
    measured = GetTickMs() == now;
    ASSERT_NE(got, nullptr);
    if (measured) {
      EXPECT_EQ(got, a);
      EXPECT_EQ(pool.IdleCount(), 0u);
    }
    a = got;
    pool.Release(a);
  }
  ASSERT_TRUE(measured) << "Acquire never finished within one millisecond";
  a = pool.Acquire();
  ASSERT_NE(a, nullptr);
  const std::string idA = ConnectionId(*a);

  AdvanceTickForTesting(300000);
  xMySQLDB* b = pool.Acquire();  // a is out: a new connection
  ASSERT_NE(b, nullptr);
  const std::string idB = ConnectionId(*b);
  EXPECT_NE(idB, idA);
  pool.Release(a);
  pool.Release(b);
  ASSERT_EQ(pool.IdleCount(), 2u);

  // a was handed out 600001 ms ago, b 300001 ms ago.
  AdvanceTickForTesting(300001);
  xMySQLDB* c = pool.Acquire();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ConnectionId(*c), idB);
  EXPECT_EQ(pool.IdleCount(), 0u);
  pool.Release(c);

  // Nothing young enough left: a new connection.
  AdvanceTickForTesting(xMySQLConnectionPool::kMaxIdleAgeMs + 1);
  xMySQLDB* d = pool.Acquire();
  ASSERT_NE(d, nullptr);
  const std::string idD = ConnectionId(*d);
  EXPECT_NE(idD, idA);
  EXPECT_NE(idD, idB);
  EXPECT_EQ(QueryValue(*d, "select database()"), Shared().database);
  pool.Release(d);
  EXPECT_EQ(pool.IdleCount(), 1u);
  pool.RequestStop();
  pool.WaitStopped();
}

// The database named in the settings is created when it is missing; a name
// with a backtick is quoted as one.
TEST(ConnectionPool, MissingDatabaseIsCreated) {
  LARKWAY_REQUIRE_MYSQL();
  for (const std::string& name : {UniqueName("lwk_new"), UniqueName("Lwk_Mixed"), UniqueName("lwk`tick")}) {
    SCOPED_TRACE(name);
    MySqlServerInfo server = Shared();
    server.database = name;
    xMySQLConnectionPool pool;
    ASSERT_TRUE(OpenPool(pool, server));
    {
      xMyDBAuto db(&pool);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->DatabaseName(), name);
      EXPECT_TRUE(db->DatabaseExists(name));
      EXPECT_EQ(QueryValue(*db.Get(), "select database()"), name);
      std::wstring quoted = ToWide(name);
      ReplaceAll(quoted, L"`", L"``");
      EXPECT_TRUE(db->ExecuteSql(L"drop database `%ls`", quoted.c_str())) << ToAnsi(db->LastError());
    }
    pool.RequestStop();
    pool.WaitStopped();
  }
}

// ---- a server that goes away --------------------------------------------------

TEST(ServerRestart, StatementAfterARestartReconnectsAndSelectsTheDatabase) {
  LARKWAY_REQUIRE_MYSQL();
  testing::PrivateMySqlServer server;
  ASSERT_TRUE(server.Start());
  xMySQLDB db;
  ASSERT_TRUE(ConnectTo(db, server.Info())) << ToAnsi(db.LastError());
  // A session variable tells the old session from a new one.
  ASSERT_TRUE(db.ExecuteSql(L"set @marker = 'old'"));
  ASSERT_EQ(QueryValue(db, "select @marker"), "old");

  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start());
  // The first statement after the restart finds the connection gone,
  // reconnects, selects the database again and succeeds; the unqualified
  // view name shows the database.
  std::unique_ptr<xMySQLQuery> result(db.Query("select count(*) from qmx_dev_view"));
  ASSERT_NE(result, nullptr) << ToAnsi(db.LastError());
  EXPECT_EQ(result->GetValue(0, ""), "0");
  result.reset();
  EXPECT_EQ(QueryValue(db, "select ifnull(@marker, 'new')"), "new");
  EXPECT_EQ(QueryValue(db, "select database()"), server.Info().database);

  // While the server is down every statement fails and the connection stays
  // unconnected; the first statement after its return connects again.
  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(db.Query("select 1"), nullptr);
  EXPECT_FALSE(db.IsConnected());
  EXPECT_FALSE(db.ExecuteSql(L"do 1"));
  // The statement found the connection gone; the reconnect failed.
  EXPECT_EQ(db.LastError().rfind(L"MySQL error: ", 0), 0u) << ToAnsi(db.LastError());
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(db.ExecuteSql(L"do 1")) << ToAnsi(db.LastError());
  EXPECT_TRUE(db.IsConnected());
  EXPECT_EQ(QueryValue(db, "select database()"), server.Info().database);
}

}  // namespace
}  // namespace larkway
