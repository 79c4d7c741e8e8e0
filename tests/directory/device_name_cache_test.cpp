// Device names from a real MariaDB server through the pool and the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/thread.h"
#include "directory/connection_pool.h"
#include "directory/device_name_cache.h"
#include "mysql_test_server.h"

namespace larkway {
namespace {

using testing::MySqlServerInfo;
using testing::OpenPool;
using testing::SessionStatus;
using testing::SetDeviceName;
using testing::UniqueName;

MySqlServerInfo Shared() { return *testing::SharedMySqlServer(); }

// A pool with a test connection of its own for writing names.
class DeviceNameCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LARKWAY_REQUIRE_MYSQL();
    server_ = Shared();
    ASSERT_TRUE(testing::ConnectTo(writer_, server_)) << ToAnsi(writer_.LastError());
    ASSERT_TRUE(OpenPool(pool_, server_));
  }
  void TearDown() override {
    for (const std::string& id : written_) {
      std::string escaped;
      if (writer_.EscapeString(id, escaped)) delete writer_.Query("delete from qmx_dev where idno='" + escaped + "'");
    }
    pool_.RequestStop();
    pool_.WaitStopped();
  }

  void SetName(const std::string& id, const char* name) {
    written_.push_back(id);
    ASSERT_TRUE(SetDeviceName(writer_, id, name)) << ToAnsi(writer_.LastError());
  }

  // SELECT statements run so far on the pool's one connection. The lookups in
  // these tests run one at a time, so the pool never makes a second one.
  int64_t Selects() {
    xMyDBAuto db(&pool_);
    EXPECT_TRUE(db);
    return db ? SessionStatus(*db.Get(), "Com_select") : -1;
  }

  MySqlServerInfo server_;
  xMySQLDB writer_;
  xMySQLConnectionPool pool_;
  std::vector<std::string> written_;
};

TEST_F(DeviceNameCacheTest, KnownNameIsReadOnceThenAnsweredFromMemory) {
  const std::string id = UniqueName("dev");
  SetName(id, "Truck \xe4\xba\xac A1");  // a CJK character in UTF-8
  xDeviceNameCache cache(&pool_);

  const int64_t start = Selects();
  EXPECT_EQ(cache.GetDeviceName(id), L"Truck \u4eac A1");
  EXPECT_EQ(Selects() - start, 1);
  EXPECT_EQ(cache.GetDeviceName(id), L"Truck \u4eac A1");
  EXPECT_EQ(Selects() - start, 1);
  EXPECT_EQ(cache.EntryCount(), 1u);
  EXPECT_EQ(pool_.IdleCount(), 1u);
}

// No name (id not in the view, or a NULL name): every lookup asks again.
TEST_F(DeviceNameCacheTest, MissingNameIsAskedForOnEveryLookup) {
  const std::string unknown = UniqueName("unknown");
  const std::string nullName = UniqueName("null");
  SetName(nullName, nullptr);
  xDeviceNameCache cache(&pool_);

  for (const std::string& id : {unknown, nullName}) {
    SCOPED_TRACE(id);
    const int64_t start = Selects();
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(cache.GetDeviceName(id), L"");
      EXPECT_EQ(Selects() - start, i);
    }
  }
  EXPECT_EQ(cache.EntryCount(), 2u);

  // Once the name is there, the next lookup has it and the one after is free.
  SetName(unknown, "Late");
  EXPECT_EQ(cache.GetDeviceName(unknown), L"Late");
  const int64_t start = Selects();
  EXPECT_EQ(cache.GetDeviceName(unknown), L"Late");
  EXPECT_EQ(Selects() - start, 0);
}

// Ids are data in the statement, never part of it.
TEST_F(DeviceNameCacheTest, QuotesInIdsAreLookedUpAsData) {
  const std::string suffix = UniqueName("");
  const std::string quoted = "it's" + suffix;
  const std::string slash = "a\\b" + suffix;
  const std::string other = "other" + suffix;
  SetName(quoted, "Quoted");
  SetName(slash, "Slashed");
  SetName(other, "Other");
  xDeviceNameCache cache(&pool_);
  EXPECT_EQ(cache.GetDeviceName(quoted), L"Quoted");
  EXPECT_EQ(cache.GetDeviceName(slash), L"Slashed");
  // Would match every row if it were pasted into the statement.
  EXPECT_EQ(cache.GetDeviceName("x' or idno='" + other), L"");
  EXPECT_EQ(cache.GetDeviceName("x' or '1'='1"), L"");
}

TEST_F(DeviceNameCacheTest, RefreshRereadsEntriesOlderThanOneMinute) {
  const std::string id = UniqueName("refresh");
  SetName(id, "Old");
  xDeviceNameCache cache(&pool_);
  ASSERT_EQ(cache.GetDeviceName(id), L"Old");
  DeviceNameEntry entry;
  ASSERT_TRUE(cache.FindEntry(id, entry));
  const uint32_t fetched = entry.fetchedAt;
  SetName(id, "New");
  const auto never = [] { return false; };

  // Exactly 60000 ms old: kept.
  cache.RefreshPass(fetched + xDeviceNameCache::kRefreshAgeMs, never);
  ASSERT_TRUE(cache.FindEntry(id, entry));
  EXPECT_EQ(entry.name, L"Old");
  EXPECT_EQ(entry.fetchedAt, fetched);

  // 60001 ms old: read again, stamped with the pass's time.
  cache.RefreshPass(fetched + xDeviceNameCache::kRefreshAgeMs + 1, never);
  ASSERT_TRUE(cache.FindEntry(id, entry));
  EXPECT_EQ(entry.name, L"New");
  EXPECT_EQ(entry.fetchedAt, fetched + xDeviceNameCache::kRefreshAgeMs + 1);
  EXPECT_EQ(cache.GetDeviceName(id), L"New");

  // A refresh that finds no name empties the entry; the next lookup asks.
  std::string escaped;
  ASSERT_TRUE(writer_.EscapeString(id, escaped));
  delete writer_.Query("delete from qmx_dev where idno='" + escaped + "'");
  cache.RefreshPass(entry.fetchedAt + xDeviceNameCache::kRefreshAgeMs + 1, never);
  ASSERT_TRUE(cache.FindEntry(id, entry));
  EXPECT_EQ(entry.name, L"");
  SetName(id, "Back");
  EXPECT_EQ(cache.GetDeviceName(id), L"Back");
}

// The age test is an unsigned 32-bit difference: right across the wrap of
// the 32-bit tick.
TEST_F(DeviceNameCacheTest, RefreshAgeSurvivesTheTickWrap) {
  const std::string id = UniqueName("wrap");
  SetName(id, "Before");
  // Move the 32-bit tick to just before its wrap.
  AdvanceTickForTesting(static_cast<int64_t>(0x100000000ull - GetTickCount32() - 1000));
  xDeviceNameCache cache(&pool_);
  ASSERT_EQ(cache.GetDeviceName(id), L"Before");
  DeviceNameEntry entry;
  ASSERT_TRUE(cache.FindEntry(id, entry));
  ASSERT_GT(entry.fetchedAt, 0xFFFF0000u);
  SetName(id, "After");
  const auto never = [] { return false; };
  cache.RefreshPass(entry.fetchedAt + xDeviceNameCache::kRefreshAgeMs, never);  // wraps
  EXPECT_EQ(cache.GetDeviceName(id), L"Before");
  cache.RefreshPass(entry.fetchedAt + xDeviceNameCache::kRefreshAgeMs + 1, never);
  EXPECT_EQ(cache.GetDeviceName(id), L"After");
}

TEST_F(DeviceNameCacheTest, StopRequestEndsThePassBeforeTheNextEntry) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(UniqueName("stop" + std::to_string(i)));
  for (const std::string& id : ids) SetName(id, "Old");
  xDeviceNameCache cache(&pool_);
  for (const std::string& id : ids) ASSERT_EQ(cache.GetDeviceName(id), L"Old");
  for (const std::string& id : ids) SetName(id, "New");

  // The walk goes in id order; the stop comes after the first entry.
  std::sort(ids.begin(), ids.end());
  int asked = 0;
  cache.RefreshPass(GetTickCount32() + xDeviceNameCache::kRefreshAgeMs + 1, [&] { return ++asked > 1; });
  EXPECT_EQ(asked, 2);
  DeviceNameEntry entry;
  ASSERT_TRUE(cache.FindEntry(ids[0], entry));
  EXPECT_EQ(entry.name, L"New");
  ASSERT_TRUE(cache.FindEntry(ids[1], entry));
  EXPECT_EQ(entry.name, L"Old");
  ASSERT_TRUE(cache.FindEntry(ids[2], entry));
  EXPECT_EQ(entry.name, L"Old");
}

// The cache's own thread refreshes once a minute of the tick has passed and
// leaves at once when told to stop.
TEST_F(DeviceNameCacheTest, ThreadRefreshesAndStopsPromptly) {
  const std::string id = UniqueName("thread");
  SetName(id, "Old");
  xDeviceNameCache cache(&pool_);
  ASSERT_EQ(cache.GetDeviceName(id), L"Old");
  SetName(id, "New");
  cache.Start();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  DeviceNameEntry entry;
  for (;;) {
    AdvanceTickForTesting(xDeviceNameCache::kPassIntervalMs + 1);
    ASSERT_TRUE(cache.FindEntry(id, entry));
    if (entry.name == L"New") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no refresh pass";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const auto before = std::chrono::steady_clock::now();
  cache.RequestStop();
  cache.WaitStopped();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// Lookups from several sender threads while the refresh thread works.
TEST_F(DeviceNameCacheTest, ConcurrentLookupsAndRefresh) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(UniqueName("conc" + std::to_string(i)));
    SetName(ids.back(), ("Name" + std::to_string(i)).c_str());
  }
  ids.push_back(UniqueName("concmissing"));
  xDeviceNameCache cache(&pool_);
  cache.Start();
  std::atomic<bool> wrong{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const size_t i = static_cast<size_t>(t + round) % ids.size();
        const std::wstring name = cache.GetDeviceName(ids[i]);
        const std::wstring expected = i + 1 < ids.size() ? L"Name" + std::to_wstring(i) : L"";
        if (name != expected) wrong = true;
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    AdvanceTickForTesting(xDeviceNameCache::kPassIntervalMs + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& s : senders) s.join();
  cache.RequestStop();
  cache.WaitStopped();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(cache.EntryCount(), ids.size());
}

// With the database down, lookups give empty names but keep their entries;
// once it is back the next lookup of each fetches the name.
TEST(DeviceNameCacheServerDown, LookupsRecoverWhenTheServerReturns) {
  LARKWAY_REQUIRE_MYSQL();
  testing::PrivateMySqlServer server;
  ASSERT_TRUE(server.Start());
  const std::string known = UniqueName("known");
  const std::string later = UniqueName("later");
  {
    xMySQLDB writer;
    ASSERT_TRUE(testing::ConnectTo(writer, server.Info()));
    ASSERT_TRUE(SetDeviceName(writer, known, "Known"));
    ASSERT_TRUE(SetDeviceName(writer, later, "Later"));
  }
  xMySQLConnectionPool pool;
  ASSERT_TRUE(OpenPool(pool, server.Info()));
  xDeviceNameCache cache(&pool);
  EXPECT_EQ(cache.GetDeviceName(known), L"Known");

  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(cache.GetDeviceName(later), L"");
  EXPECT_EQ(cache.GetDeviceName(later), L"");
  EXPECT_EQ(cache.GetDeviceName(UniqueName("other")), L"");
  EXPECT_EQ(cache.EntryCount(), 3u);
  EXPECT_EQ(cache.GetDeviceName(known), L"Known");  // from memory

  ASSERT_TRUE(server.Start());
  EXPECT_EQ(cache.GetDeviceName(later), L"Later");
  pool.RequestStop();
  pool.WaitStopped();
}

// A pool whose first connection failed makes one when the server is there.
TEST(DeviceNameCacheServerDown, PoolOpenedWhileTheServerIsDown) {
  LARKWAY_REQUIRE_MYSQL();
  testing::PrivateMySqlServer server;
  ASSERT_TRUE(server.Start());
  const std::string id = UniqueName("dev");
  {
    xMySQLDB writer;
    ASSERT_TRUE(testing::ConnectTo(writer, server.Info()));
    ASSERT_TRUE(SetDeviceName(writer, id, "Found"));
  }
  ASSERT_TRUE(server.Stop());
  xMySQLConnectionPool pool;
  EXPECT_FALSE(OpenPool(pool, server.Info()));
  EXPECT_EQ(pool.IdleCount(), 0u);
  xDeviceNameCache cache(&pool);
  EXPECT_EQ(cache.GetDeviceName(id), L"");
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(cache.GetDeviceName(id), L"Found");
  pool.RequestStop();
  pool.WaitStopped();
}

}  // namespace
}  // namespace larkway
