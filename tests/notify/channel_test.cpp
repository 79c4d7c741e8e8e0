#include "notify/redis_subscribe_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "notify/notification_decoder.h"
#include "notify/redis_binding.h"
#include "notify/subscription_control.h"
#include "notify_test_support.h"

namespace larkway {
namespace {

using namespace notify_test;

std::string IdOf(const QueueItem& item) { return std::string(item.deviceId, strnlen(item.deviceId, 32)); }

// ---- buffer pool ------------------------------------------------------------

TEST(BufferPoolTest, StartsWithHundredBuffersAndGrowsByEight) {
  RedisCmdBufferPool pool(kRedisBufferPoolInitialCount);
  EXPECT_EQ(pool.FreeCount(), 100u);
  std::vector<RedisCmdBuffer_S*> taken;
  for (int i = 0; i < 100; ++i) taken.push_back(pool.Alloc());
  EXPECT_EQ(pool.FreeCount(), 0u);
  taken.push_back(pool.Alloc());
  ASSERT_NE(taken.back(), nullptr);
  EXPECT_EQ(pool.FreeCount(), 7u);
  for (RedisCmdBuffer_S* b : taken) pool.Free(b);
  EXPECT_EQ(pool.FreeCount(), 108u);
}

TEST(BufferPoolTest, GivesItsMemoryBackAfterThreeIdleMinutes) {
  RedisCmdBufferPool pool(kRedisBufferPoolInitialCount);
  RedisCmdBuffer_S* a = pool.Alloc();
  RedisCmdBuffer_S* b = pool.Alloc();
  AdvanceTickForTesting(180000 - 100);
  pool.Free(a);  // not yet three minutes after the last allocation
  EXPECT_EQ(pool.FreeCount(), 99u);
  AdvanceTickForTesting(101);
  pool.Free(b);  // 180001 ms and more: the whole free list goes, b included
  EXPECT_EQ(pool.FreeCount(), 0u);
  RedisCmdBuffer_S* c = pool.Alloc();  // grows again
  EXPECT_EQ(pool.FreeCount(), 7u);
  pool.Free(c);
  EXPECT_EQ(pool.FreeCount(), 8u);
}

// ---- receiving ---------------------------------------------------------------

class ChannelTest : public ::testing::Test {
 protected:
  std::vector<RedisCmdBuffer_S*> TakeAll() {
    std::vector<RedisCmdBuffer_S*> list;
    for (RedisCmdBuffer_S* b = channel.TakePending(); b != nullptr; b = b->next) list.push_back(b);
    return list;
  }
  void GiveBack(const std::vector<RedisCmdBuffer_S*>& list) {
    for (RedisCmdBuffer_S* b : list) RedisBufferPool().Free(b);
  }

  CRedisSubscribeChannel channel;
};

TEST_F(ChannelTest, ChannelNameAndSingleton) {
  EXPECT_EQ(RedisChannelName(), "GW_NOTIFY_G");
  EXPECT_EQ(&SubscriptionThread(), &CRedisSubscribeChannel::Instance());
}

TEST_F(ChannelTest, MessagesAreCopiedIntoBuffersInArrivalOrder) {
  std::string full(4096, '\0');
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>(i % 251 + 1);
  const std::string longer = full + "tail";
  const uint64_t before = GetTickMs();

  EXPECT_EQ(channel.EnqueueMessage("abc", 3), 1);
  EXPECT_EQ(channel.EnqueueMessage(full.data(), 4096), 1);
  EXPECT_EQ(channel.EnqueueMessage(longer.data(), static_cast<int32_t>(longer.size())), 1);
  EXPECT_EQ(channel.EnqueueMessage("", 0), 1);
  EXPECT_EQ(channel.EnqueueMessage("xyz", -1), 1);       // dropped
  EXPECT_EQ(channel.EnqueueMessage(nullptr, 10), 1);     // dropped
  EXPECT_EQ(CRedisSubscribeChannel::OnMessage(nullptr, "abc", 3, nullptr), 1);  // no channel: nothing
  EXPECT_EQ(CRedisSubscribeChannel::OnMessage(nullptr, "def", 3, &channel), 1);

  std::vector<RedisCmdBuffer_S*> list = TakeAll();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]->length, 3);
  EXPECT_EQ(std::string(list[0]->data, 3), "abc");
  EXPECT_EQ(std::string(list[0]->data + 3, 4093), std::string(4093, '\0'));
  EXPECT_GE(list[0]->receivedAt, before);
  EXPECT_EQ(list[1]->length, 4096);
  EXPECT_EQ(std::string(list[1]->data, 4096), full);
  // A message longer than a buffer keeps what fits.
  EXPECT_EQ(list[2]->length, 4096);
  EXPECT_EQ(std::string(list[2]->data, 4096), full);
  EXPECT_EQ(list[3]->length, 0);
  EXPECT_EQ(std::string(list[4]->data, 3), "def");
  EXPECT_EQ(list[4]->next, nullptr);
  EXPECT_EQ(channel.TakePending(), nullptr);
  GiveBack(list);
}

TEST_F(ChannelTest, OneCallDecodesEverythingPendingInArrivalOrder) {
  CaptureQueue capture;
  const std::string a = PositionMessage("FIRST");
  const std::string b = PositionMessage("SECOND") + PositionMessage("THIRD");
  channel.EnqueueMessage(a.data(), static_cast<int32_t>(a.size()));
  channel.EnqueueMessage(b.data(), static_cast<int32_t>(b.size()));
  const size_t freeBefore = RedisBufferPool().FreeCount();

  EXPECT_EQ(ProcessPending(channel), 1);
  std::vector<QueueItem> items = capture.TakeAll();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(IdOf(items[0]), "FIRST");
  EXPECT_EQ(IdOf(items[1]), "SECOND");
  EXPECT_EQ(IdOf(items[2]), "THIRD");
  EXPECT_EQ(RedisBufferPool().FreeCount(), freeBefore + 2);  // both buffers given back
  EXPECT_EQ(ProcessPending(channel), 0);  // nothing left (the channel is not running: no wait)
}

// A worker waiting for data is woken by the message itself, not by the end of
// its one-second wait, and its stop is seen at once.
TEST_F(ChannelTest, WorkerIsWokenByArrivingData) {
  CaptureQueue capture;
  CProcessDataThread worker(channel);
  worker.Start();
  for (int round = 1; round <= 3; ++round) {
    platform::SleepMs(50);  // the worker is waiting by now
    const std::string m = PositionMessage("W" + std::to_string(round));
    const uint64_t start = platform::BootTickMs();
    channel.EnqueueMessage(m.data(), static_cast<int32_t>(m.size()));
    ASSERT_TRUE(capture.WaitForCount(1, 5000));
    EXPECT_LT(platform::BootTickMs() - start, 500u);
    EXPECT_EQ(IdOf(capture.TakeAll().at(0)), "W" + std::to_string(round));
  }
  const uint64_t start = platform::BootTickMs();
  worker.RequestStop();
  channel.WakeWaiters();
  worker.WaitStopped();
  EXPECT_LT(platform::BootTickMs() - start, 500u);
}

// ---- settings ----------------------------------------------------------------

TEST(RedisSettingsTest, DefaultsAndValuesFromTheDatabaseSettings) {
  TempDeployment deployment;
  RedisServerSettings s = LoadRedisServerSettings();
  EXPECT_EQ(s.ip, "127.0.0.1");
  EXPECT_EQ(s.port, 6619);
  EXPECT_EQ(s.password, "");  // no fallback file
  EXPECT_EQ(s.database, 0);

  deployment.Write(fs::path("bin") / "liblarkway_fallback.ini", "[Fallback]\r\nRedisPwd=from-fallback\r\n");
  deployment.Write("database.ini", "[DATABASE]\r\nDBIP=10.0.0.1\r\n[Redis]\r\nDB=3\r\n");
  s = LoadRedisServerSettings();
  EXPECT_EQ(s.ip, "127.0.0.1");
  EXPECT_EQ(s.port, 6619);
  EXPECT_EQ(s.password, "from-fallback");
  EXPECT_EQ(s.database, 3);

  deployment.Write("database.ini", "[Redis]\r\nIP=kv.example\r\nPort=7000\r\nPwd=secret\r\nDB=2\r\n");
  s = LoadRedisServerSettings();
  EXPECT_EQ(s.ip, "kv.example");
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.password, "secret");
  EXPECT_EQ(s.database, 2);
}

// ---- without the library -------------------------------------------------------

TEST(RedisBindingTest, MissingLibraryLeavesEveryEntryNull) {
  TempDeployment deployment;
  xRedisDll dll;
  EXPECT_FALSE(dll.IsLoaded());
  EXPECT_EQ(static_cast<size_t>(xRedisDll::kFunctionCount), 33u);
  for (size_t i = 0; i < xRedisDll::kFunctionCount; ++i)
    EXPECT_EQ(dll.Address(static_cast<xRedisDll::Function>(i)), nullptr) << xRedisDll::kFunctionNames[i];
  EXPECT_STREQ(xRedisDll::kFunctionNames[xRedisDll::kReleseAConnection], "LIBREDIS_ReleseAConnection");

  xRedisSubscriber subscriber(L"");
  EXPECT_FALSE(subscriber.Library().IsLoaded());
  EXPECT_EQ(subscriber.Handle(), nullptr);
}

TEST(RedisBindingTest, SubscriptionWithoutTheLibraryFailsAndStartsNoWorker) {
  TempDeployment deployment;
  CRedisSubscribeChannel channel;
  ::testing::internal::CaptureStdout();
  channel.Start();
  channel.WaitStopped();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line = "Failed to execute init Subscriber.\n";
  ASSERT_GE(out.size(), line.size());
  EXPECT_EQ(out.substr(out.size() - line.size()), line);
  EXPECT_EQ(out.find("Websocket"), std::string::npos);
  EXPECT_EQ(channel.WorkersCreated(), 0);
}

}  // namespace
}  // namespace larkway
