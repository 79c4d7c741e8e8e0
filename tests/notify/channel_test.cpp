#include "notify/redis_subscribe_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_capture.h"
#include "notify/notification_decoder.h"
#include "notify/redis_binding.h"
#include "notify_test_support.h"

namespace larkway {
namespace {

using namespace notify_test;

std::string IdOf(const QueueItem& item) { return std::string(item.deviceId, strnlen(item.deviceId, 32)); }

// ---- buffer pool ------------------------------------------------------------

TEST(BufferPoolTest, StartsWithHundredBuffersAndGrowsByEight) {
  MessageBufferPool pool(kMessageBufferPoolInitialCount);
  EXPECT_EQ(pool.FreeCount(), 100u);
  std::vector<MessageBuffer*> taken;
  for (int i = 0; i < 100; ++i) taken.push_back(pool.Alloc());
  EXPECT_EQ(pool.FreeCount(), 0u);
  taken.push_back(pool.Alloc());
  ASSERT_NE(taken.back(), nullptr);
  EXPECT_EQ(pool.FreeCount(), 7u);
  for (MessageBuffer* b : taken) pool.Free(b);
  EXPECT_EQ(pool.FreeCount(), 108u);
}

TEST(BufferPoolTest, GivesItsMemoryBackAfterThreeIdleMinutes) {
  MessageBufferPool pool(kMessageBufferPoolInitialCount);
  MessageBuffer* a = pool.Alloc();
  MessageBuffer* b = pool.Alloc();
  AdvanceTickForTesting(180000 - 100);
  pool.Free(a);  // not yet three minutes after the last allocation
  EXPECT_EQ(pool.FreeCount(), 99u);
  AdvanceTickForTesting(101);
  pool.Free(b);  // 180001 ms and more: the whole free list goes, b included
  EXPECT_EQ(pool.FreeCount(), 0u);
  MessageBuffer* c = pool.Alloc();  // grows again
  EXPECT_EQ(pool.FreeCount(), 7u);
  pool.Free(c);
  EXPECT_EQ(pool.FreeCount(), 8u);
}

// After a burst the surplus stays on the free list; the timer gives back what
// no allocation needed through a whole interval, never below the initial
// count, and keeps what the last interval needed.
TEST(BufferPoolTest, IdleSurplusGoesBackOnTheTimer) {
  constexpr int64_t kInterval = MessageBufferPool::kTrimIntervalMs;
  struct Case {
    const char* name;
    std::vector<size_t> inUse;      // most buffers in use at once during each interval
    std::vector<size_t> freeAfter;  // free buffers after the trim that ends it
  };
  const Case cases[] = {
      {"a burst not repeated goes back after one whole idle interval", {300, 0, 0}, {300, 100, 100}},
      {"what the last interval needed stays", {300, 250, 250, 0}, {300, 250, 250, 100}},
      {"use within the initial count gives nothing back", {60, 0}, {100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBufferPool pool(kMessageBufferPoolInitialCount);
    for (size_t i = 0; i < c.inUse.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<MessageBuffer*> taken;
      for (size_t n = 0; n < c.inUse[i]; ++n) taken.push_back(pool.Alloc());
      for (MessageBuffer* b : taken) pool.Free(b);
      AdvanceTickForTesting(kInterval - 1000);  // the tick also runs in real time
      EXPECT_EQ(pool.ReleaseIdle(), 0u);         // the interval has not passed
      AdvanceTickForTesting(1000);
      const size_t before = pool.FreeCount();
      EXPECT_EQ(pool.ReleaseIdle(), before - c.freeAfter[i]);
      EXPECT_EQ(pool.FreeCount(), c.freeAfter[i]);
      EXPECT_EQ(pool.ReleaseIdle(), 0u);  // once per interval
    }
  }
}

TEST(BufferPoolTest, ReleaseAllEmptiesTheFreeListAndGrowingStartsAgain) {
  MessageBufferPool pool(kMessageBufferPoolInitialCount);
  MessageBuffer* held = pool.Alloc();
  EXPECT_EQ(pool.ReleaseAll(), 99u);
  EXPECT_EQ(pool.FreeCount(), 0u);
  MessageBuffer* b = pool.Alloc();
  EXPECT_EQ(pool.FreeCount(), 7u);
  pool.Free(b);
  pool.Free(held);
  EXPECT_EQ(pool.FreeCount(), 9u);
}

// ---- receiving ---------------------------------------------------------------

class ChannelTest : public ::testing::Test {
 protected:
  std::vector<MessageBuffer*> TakeAll() {
    std::vector<MessageBuffer*> list;
    for (MessageBuffer* b = channel.TakePending(); b != nullptr; b = b->next) list.push_back(b);
    return list;
  }
  void GiveBack(const std::vector<MessageBuffer*>& list) {
    for (MessageBuffer* b : list) channel.Pool().Free(b);
  }

  CRedisSubscribeChannel channel;
};

TEST_F(ChannelTest, ChannelName) { EXPECT_EQ(RedisChannelName(), "GW_NOTIFY_G"); }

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

  std::vector<MessageBuffer*> list = TakeAll();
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
  channel.SetRoad(capture.road);
  const std::string a = PositionMessage("FIRST");
  const std::string b = PositionMessage("SECOND") + PositionMessage("THIRD");
  channel.EnqueueMessage(a.data(), static_cast<int32_t>(a.size()));
  channel.EnqueueMessage(b.data(), static_cast<int32_t>(b.size()));
  const size_t freeBefore = channel.Pool().FreeCount();

  EXPECT_EQ(ProcessPending(channel), 1);
  std::vector<QueueItem> items = capture.TakeAll();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(IdOf(items[0]), "FIRST");
  EXPECT_EQ(IdOf(items[1]), "SECOND");
  EXPECT_EQ(IdOf(items[2]), "THIRD");
  EXPECT_EQ(channel.Pool().FreeCount(), freeBefore + 2);  // both buffers given back
  EXPECT_EQ(ProcessPending(channel), 0);  // nothing left (the channel is not running: no wait)
}

std::string Text(const MessageBuffer* b) { return std::string(b->data, static_cast<size_t>(b->length)); }

// At the cap the oldest pending message makes room for the new one; with
// every held buffer taken for decoding the new one is dropped; both are
// counted, and one line marks the start of the drops.
TEST_F(ChannelTest, AtTheCapTheOldestPendingMessageIsDroppedAndCounted) {
  constexpr size_t kCap = CRedisSubscribeChannel::kHeldCap;
  constexpr size_t kOver = 250;
  LogTail log;
  for (size_t i = 0; i < kCap + kOver; ++i) {
    const std::string m = "m" + std::to_string(i);
    channel.EnqueueMessage(m.data(), static_cast<int32_t>(m.size()));
  }
  EXPECT_EQ(channel.HeldCount(), kCap);
  EXPECT_EQ(channel.OverflowDrops(), kOver);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"CRedisSubscribeChannel::EnqueueMessage channel GW_NOTIFY_G full, "
                                                  "5000 messages held, oldest dropped"});

  std::vector<MessageBuffer*> list = TakeAll();
  ASSERT_EQ(list.size(), kCap);
  for (size_t i = 0; i < kCap; i += 499) EXPECT_EQ(Text(list[i]), "m" + std::to_string(kOver + i));
  EXPECT_EQ(Text(list.back()), "m" + std::to_string(kCap + kOver - 1));

  // Everything held is being decoded: nothing pending to make room.
  channel.EnqueueMessage("late", 4);
  EXPECT_EQ(channel.TakePending(), nullptr);
  EXPECT_EQ(channel.OverflowDrops(), kOver + 1);
  EXPECT_EQ(channel.HeldCount(), kCap);
  // One given back makes room again.
  channel.GiveBack(list.back());
  list.pop_back();
  channel.EnqueueMessage("after", 5);
  MessageBuffer* after = channel.TakePending();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(Text(after), "after");
  list.push_back(after);
  EXPECT_EQ(channel.OverflowDrops(), kOver + 1);
  EXPECT_EQ(log.Lines().size(), 1u);  // the same spell of drops

  for (MessageBuffer* b : list) channel.GiveBack(b);
  EXPECT_EQ(channel.HeldCount(), 0u);
  channel.Pool().ReleaseAll();
}

// The count of dropped messages is written when a spell of drops ends, every
// half minute while one goes on, and at the stop; never a line per message.
TEST_F(ChannelTest, DropsAreCountedWhenTheyEndEveryHalfMinuteAndAtTheStop) {
  constexpr size_t kCap = CRedisSubscribeChannel::kHeldCap;
  const std::string start =
      "CRedisSubscribeChannel::EnqueueMessage channel GW_NOTIFY_G full, 5000 messages held, oldest dropped";
  auto count = [](int n, int all) {
    return "CRedisSubscribeChannel::Execute channel GW_NOTIFY_G full, " + std::to_string(n) +
           " oldest messages dropped (" + std::to_string(all) + " in all)";
  };
  for (size_t i = 0; i < kCap; ++i) channel.EnqueueMessage("x", 1);
  LogTail log;
  auto drop = [&](int n) {
    for (int i = 0; i < n; ++i) channel.EnqueueMessage("y", 1);
  };
  struct Step {
    int64_t advanceMs;  // the tick moves on by this much
    int drops;          // then this many messages are dropped
    bool stopping;      // and ReportDrops runs (as at the stop)
    std::vector<std::string> newLines;
  };
  const std::vector<Step> steps = {
      {0, 3, false, {start}},
      {4000, 2, false, {}},
      {4500, 0, false, {}},             // 4.5 s without a drop: the spell goes on
      {500, 0, false, {count(5, 5)}},   // 5 s: it has ended
      {1000, 0, false, {}},
      {0, 1, false, {start}},           // a new spell
      {4000, 4, false, {}},
      {4000, 4, false, {}},
      {4000, 4, false, {}},
      {4000, 4, false, {}},
      {4000, 4, false, {}},
      {4000, 4, false, {}},
      {4000, 4, false, {}},             // 28 s into the spell
      {2000, 1, false, {count(30, 35)}},  // 30 s: counted although still dropping
      {4000, 2, false, {}},
      {0, 0, true, {count(2, 37)}},     // the stop counts what is left
      {0, 0, true, {}},
      {0, 1, false, {start}},           // after the stop a drop starts a spell again
  };
  std::vector<std::string> expected;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    AdvanceTickForTesting(steps[i].advanceMs);
    drop(steps[i].drops);
    channel.ReportDrops(GetTickMs(), steps[i].stopping);
    expected.insert(expected.end(), steps[i].newLines.begin(), steps[i].newLines.end());
    EXPECT_EQ(log.Lines(), expected);
  }
  EXPECT_EQ(channel.OverflowDrops(), 38u);
  GiveBack(TakeAll());
  channel.Pool().ReleaseAll();
}

// A worker waiting for data is woken by the message itself, not by the end of
// its one-second wait, and its stop is seen at once.
TEST_F(ChannelTest, WorkerIsWokenByArrivingData) {
  CaptureQueue capture;
  channel.SetRoad(capture.road);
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
  larkway::CaptureConsole();
  channel.Start();
  channel.WaitStopped();
  const std::string out = larkway::CapturedConsole();
  const std::string line = "Failed to execute init Subscriber.\n";
  ASSERT_GE(out.size(), line.size());
  EXPECT_EQ(out.substr(out.size() - line.size()), line);
  EXPECT_EQ(out.find("Websocket"), std::string::npos);
  EXPECT_EQ(channel.WorkersCreated(), 0);
}

}  // namespace
}  // namespace larkway
