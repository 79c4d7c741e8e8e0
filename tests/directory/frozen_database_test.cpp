// A database server that stops answering while its connections stay open,
// played by a relay between the tests and a real MariaDB server that stops
// relaying: every call on a connection gives up after the connection's
// time-outs, the pool's Open returns, and name lookups neither wait for the
// server nor for each other. Each call that could block is given a generous
// limit, watched from another thread; one still blocked at the limit fails
// the test, and the relay is thawed so that it can return.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "directory/connection_pool.h"
#include "directory/device_name_cache.h"
#include "directory/mysql_db.h"
#include "freezing_proxy.h"
#include "mysql_test_server.h"

namespace larkway {
namespace {

using testing::BoundedCall;
using testing::FreezingProxy;
using testing::MySqlServerInfo;
using testing::UniqueName;
using Clock = std::chrono::steady_clock;

// Well above what any call may take with the time-outs (two of them in a
// row: a read that times out, then the reconnection), well below forever.
constexpr int kLimitMs = 10000;

BoundedCall RunBounded(FreezingProxy& proxy, const std::function<void()>& call) {
  return testing::RunOrThaw(proxy, call, kLimitMs);
}

// The shared server seen through a relay of the test's own.
class FrozenDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    LARKWAY_REQUIRE_MYSQL();
    server_ = *testing::SharedMySqlServer();
    proxy_ = std::make_unique<FreezingProxy>(static_cast<uint16_t>(server_.port));
    ASSERT_TRUE(proxy_->Listening());
    relayed_ = server_;
    relayed_.port = proxy_->port();
  }

  MySqlServerInfo server_;   // straight to the server
  MySqlServerInfo relayed_;  // through the relay
  std::unique_ptr<FreezingProxy> proxy_;
};

// Each call is tried on a connection (made through the relay before the
// freeze, or not), with the relay frozen; once thawed, the same connection
// works again.
TEST_F(FrozenDatabase, ConnectionCallsGiveUpAfterTheirTimeOuts) {
  struct Case {
    const char* what;
    bool connectedBefore;
    std::function<bool(xMySQLDB&, const MySqlServerInfo&)> call;  // true: it succeeded
  };
  const std::vector<Case> cases = {
      {"connect", false,
       [](xMySQLDB& db, const MySqlServerInfo& s) { return db.Connect(s.host, s.port, s.user, s.password, ""); }},
      {"query", true, [](xMySQLDB& db, const MySqlServerInfo&) { return db.Query("select 1") != nullptr; }},
      {"statement", true, [](xMySQLDB& db, const MySqlServerInfo&) { return db.ExecuteSql(L"do 1"); }},
      {"select database", true,
       [](xMySQLDB& db, const MySqlServerInfo& s) { return db.SelectDatabase(s.database); }},
      {"reconnect", true, [](xMySQLDB& db, const MySqlServerInfo&) { return db.Reconnect(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_->Thaw();
    xMySQLDB db;
    if (c.connectedBefore) {
      ASSERT_TRUE(testing::ConnectTo(db, relayed_)) << ToAnsi(db.LastError());
    }
    proxy_->Freeze();
    bool succeeded = true;
    const BoundedCall outcome = RunBounded(*proxy_, [&] { succeeded = c.call(db, relayed_); });
    std::printf("[frozen database] %s returned after %lld ms\n", c.what, outcome.ms);
    EXPECT_TRUE(outcome.returned) << "still blocked after " << kLimitMs << " ms";
    if (outcome.returned) {
      EXPECT_FALSE(succeeded);
    }

    proxy_->Thaw();
    if (!db.IsConnected()) {
      ASSERT_TRUE(testing::ConnectTo(db, relayed_)) << ToAnsi(db.LastError());
    }
    EXPECT_EQ(testing::QueryValue(db, "select 42"), "42") << ToAnsi(db.LastError());
  }
}

// The library's start opens the pool: it returns while the server does not
// answer, and the pool makes its connections once the server is back.
TEST_F(FrozenDatabase, PoolOpenReturnsWithoutAnAnswer) {
  proxy_->Freeze();
  xMySQLConnectionPool pool;
  bool opened = true;
  const BoundedCall outcome = RunBounded(*proxy_, [&] { opened = testing::OpenPool(pool, relayed_); });
  std::printf("[frozen database] pool Open returned after %lld ms\n", outcome.ms);
  EXPECT_TRUE(outcome.returned) << "still blocked after " << kLimitMs << " ms";
  EXPECT_LE(outcome.ms, static_cast<long long>(xMySQLConnectionPool::kOpenWaitMs) + 2000);
  if (outcome.returned) {
    EXPECT_FALSE(opened);
  }

  proxy_->Thaw();
  {
    xMyDBAuto db(&pool);
    ASSERT_TRUE(db);
    EXPECT_EQ(testing::QueryValue(*db.Get(), "select database()"), server_.database);
  }
  pool.RequestStop();
  pool.WaitStopped();
}

// Lookups from two sender threads while the server is frozen: the names
// already known are answered from memory, new devices get the empty name
// without each waiting for the server, and once it answers again the names
// come with later lookups. The cache, destroyed while a round trip hangs,
// is gone within the time-outs.
TEST_F(FrozenDatabase, LookupsGoOnWhileTheServerIsFrozen) {
  const std::string known = UniqueName("known");
  const std::string later = UniqueName("later");
  xMySQLDB writer;
  ASSERT_TRUE(testing::ConnectTo(writer, server_)) << ToAnsi(writer.LastError());
  ASSERT_TRUE(testing::SetDeviceName(writer, known, "Known"));
  ASSERT_TRUE(testing::SetDeviceName(writer, later, "Later"));

  xMySQLConnectionPool pool;
  ASSERT_TRUE(testing::OpenPool(pool, relayed_));
  auto cache = std::make_unique<xDeviceNameCache>(&pool);
  cache->Start();
  ASSERT_EQ(cache->GetDeviceName(known), L"Known");

  proxy_->Freeze();
  constexpr int kThreads = 2, kNewPerThread = 200;
  std::atomic<int> wrongKnown{0}, namedNew{0};
  std::atomic<long long> slowest{0};
  const BoundedCall outcome = RunBounded(*proxy_, [&] {
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kNewPerThread; ++i) {
          const auto start = Clock::now();
          if (!cache->GetDeviceName(UniqueName("new" + std::to_string(t))).empty()) ++namedNew;
          if (cache->GetDeviceName(known) != L"Known") ++wrongKnown;
          const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          for (long long seen = slowest.load(); ms > seen && !slowest.compare_exchange_weak(seen, ms);) {
          }
        }
      });
    }
    for (std::thread& s : senders) s.join();
  });
  std::printf("[frozen database] %d lookups of new devices from %d threads took %lld ms, the slowest %lld ms\n",
              kThreads * kNewPerThread, kThreads, outcome.ms, slowest.load());
  EXPECT_TRUE(outcome.returned) << "lookups still blocked after " << kLimitMs << " ms";
  EXPECT_EQ(wrongKnown, 0);
  EXPECT_EQ(namedNew, 0);

  // Back: a later lookup has the name.
  proxy_->Thaw();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::wstring name;
  while ((name = cache->GetDeviceName(later)).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(name, L"Later");

  // Frozen again, with a round trip hanging: the cache is destroyed anyway.
  proxy_->Freeze();
  std::wstring hanging = L"?";
  EXPECT_TRUE(RunBounded(*proxy_, [&] { hanging = cache->GetDeviceName(UniqueName("hanging")); }).returned);
  EXPECT_EQ(hanging, L"");
  proxy_->Freeze();  // again, if it had to be thawed
  const BoundedCall destroyed = RunBounded(*proxy_, [&] { cache.reset(); });
  std::printf("[frozen database] the cache was destroyed after %lld ms\n", destroyed.ms);
  EXPECT_TRUE(destroyed.returned);
  proxy_->Thaw();
  pool.RequestStop();
  pool.WaitStopped();
  std::string escaped;
  for (const std::string& id : {known, later})
    if (writer.EscapeString(id, escaped)) delete writer.Query("delete from qmx_dev where idno='" + escaped + "'");
}

}  // namespace
}  // namespace larkway
