// The subscription thread against the libRedis test double: the double is
// copied into a deployment folder of its own, where the binding loads it, and
// the test loads the same file to drive it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "console_capture.h"
#include "libredis_double_control.h"
#include "notify/notification_decoder.h"
#include "notify/redis_binding.h"
#include "notify/redis_subscribe_channel.h"
#include "build_tree_path.h"
#include "notify_test_support.h"

namespace larkway {
namespace {

using namespace notify_test;

fs::path BuiltPath(const char* built) { return testing::BuildTreePath(built); }

// The double copied into a deployment, and its control functions.
class DoubleDeployment {
 public:
  explicit DoubleDeployment(const char* builtPath) {
    const fs::path file = deployment_.bin() / RedisLibraryFileName();
    fs::copy_file(BuiltPath(builtPath), file);
    module_ = platform::LoadSharedLibrary(W(file));
    Resolve(publish, "LIBREDIS_Double_Publish");
    Resolve(waitIdle, "LIBREDIS_Double_WaitIdle");
    Resolve(setResult, "LIBREDIS_Double_SetResult");
    Resolve(count, "LIBREDIS_Double_Count");
    Resolve(lastArguments, "LIBREDIS_Double_LastArguments");
  }
  ~DoubleDeployment() { platform::FreeSharedLibrary(module_); }
  bool Ready() const { return module_ && publish && waitIdle && setResult && count && lastArguments; }
  TempDeployment& deployment() { return deployment_; }

  // Publishes one message; true when a subscription received it.
  bool Publish(const std::string& bytes) { return publish(bytes.data(), static_cast<int32_t>(bytes.size())) == 1; }

  decltype(&LIBREDIS_Double_Publish) publish = nullptr;
  decltype(&LIBREDIS_Double_WaitIdle) waitIdle = nullptr;
  decltype(&LIBREDIS_Double_SetResult) setResult = nullptr;
  decltype(&LIBREDIS_Double_Count) count = nullptr;
  decltype(&LIBREDIS_Double_LastArguments) lastArguments = nullptr;

 private:
  template <typename F>
  void Resolve(F& target, const char* name) {
    target = reinterpret_cast<F>(platform::SharedLibrarySymbol(module_, name));
  }

  TempDeployment deployment_;
  void* module_ = nullptr;
};

bool WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 10000) {
  const uint64_t deadline = platform::BootTickMs() + timeoutMs;
  while (!condition()) {
    if (platform::BootTickMs() > deadline) return false;
    platform::SleepMs(2);
  }
  return true;
}

// The console lines of the text, prefixes removed.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start + 1);
    const size_t prefix = line.find("] ");
    if (line.size() > 0 && line[0] == '[' && prefix != std::string::npos) line = line.substr(prefix + 2);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Runs a channel until it ends by itself; returns its console output.
std::string RunToEnd(CRedisSubscribeChannel& channel) {
  larkway::CaptureConsole();
  channel.Start();
  channel.WaitStopped();
  return larkway::CapturedConsole();
}

TEST(SubscriptionTest, FailedBeginReportsAndStartsNoWorker) {
  DoubleDeployment redis(LIBREDIS_DOUBLE_PATH);
  ASSERT_TRUE(redis.Ready());
  redis.setResult("SubscribeBeginEx", 3);
  CRedisSubscribeChannel channel;
  const std::string out = RunToEnd(channel);
  EXPECT_EQ(Lines(out), std::vector<std::string>{"Failed to execute init Subscriber.\n"});
  EXPECT_EQ(channel.WorkersCreated(), 0);
  EXPECT_EQ(redis.count("SubscribeBeginEx"), 1);
  EXPECT_EQ(redis.count("SubscribeEx"), 0);
  EXPECT_EQ(redis.count("SubscribeEnd"), 0);
  // The subscriber's own load initialised and freed the library once.
  EXPECT_EQ(redis.count("Init"), 1);
  EXPECT_EQ(redis.count("Free"), 1);
}

TEST(SubscriptionTest, FailedOrMissingSubscribeEndsTheBegunSubscription) {
  struct Case {
    const char* name;
    const char* library;
    int subscribeResult;
    int subscribeCalls;
  };
  const Case cases[] = {
      {"SubscribeEx fails", LIBREDIS_DOUBLE_PATH, 7, 1},
      {"SubscribeEx missing", LIBREDIS_DOUBLE_NO_SUBSCRIBE_PATH, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleDeployment redis(c.library);
    ASSERT_TRUE(redis.Ready());
    redis.setResult("SubscribeEx", c.subscribeResult);
    CRedisSubscribeChannel channel;
    const std::string out = RunToEnd(channel);
    EXPECT_EQ(Lines(out), std::vector<std::string>{"Failed to execute LIBREDIS_Subscribe\n"});
    EXPECT_EQ(channel.WorkersCreated(), 0);
    EXPECT_EQ(redis.count("SubscribeBeginEx"), 1);
    EXPECT_EQ(redis.count("SubscribeEx"), c.subscribeCalls);
    EXPECT_EQ(redis.count("SubscribeEnd"), 1);
    EXPECT_EQ(redis.count("active"), 0);
    EXPECT_EQ(redis.count("Free"), 1);
  }
}

class RunningSubscriptionTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.Ready());
    redis.deployment().Write(fs::path("bin") / "liblarkway_fallback.ini", "[Fallback]\r\nRedisPwd=pw-fallback\r\n");
    larkway::CaptureConsole();
    capturing_ = true;
    channel.Start();
    ASSERT_TRUE(WaitUntil([this] { return channel.WorkersCreated() == CRedisSubscribeChannel::kWorkerCount; }));
  }
  void TearDown() override { Stop(); }
  // Stops the channel; returns everything it wrote.
  std::string Stop() {
    channel.RequestStop();
    channel.WaitStopped();
    if (!capturing_) return "";
    capturing_ = false;
    return larkway::CapturedConsole();
  }

  DoubleDeployment redis{GetParam()};
  CaptureQueue capture;
  CRedisSubscribeChannel channel{capture.road};
  bool capturing_ = false;
};

TEST_P(RunningSubscriptionTest, PublishedMessagesAreDecodedAndQueued) {
  EXPECT_EQ(std::string(redis.lastArguments()),
            "host=127.0.0.1 port=6619 password=pw-fallback database=0 channel=GW_NOTIFY_G mode=1 size=4096");
  EXPECT_EQ(redis.count("active"), 1);

  ASSERT_TRUE(redis.Publish(PositionMessage("V1") + AlarmMessage("x", AlarmRecord("V1"))));
  ASSERT_TRUE(capture.WaitForCount(2, 10000));
  std::vector<QueueItem> items = capture.TakeAll();
  EXPECT_EQ(items[0].kind, static_cast<uint32_t>(QUEUE_ITEM_STATUS));
  EXPECT_EQ(items[1].kind, static_cast<uint32_t>(QUEUE_ITEM_ALARM));
  EXPECT_STREQ(items[0].deviceId, "V1");

  // Many messages at once, taken by whichever threads are free.
  const int kMessages = 400;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(redis.Publish(PositionMessage("M" + std::to_string(i))));
  ASSERT_TRUE(capture.WaitForCount(kMessages, 20000));
  std::vector<bool> seen(kMessages, false);
  for (const QueueItem& item : capture.TakeAll()) seen.at(std::stoi(std::string(item.deviceId + 1))) = true;
  for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(seen[i]) << i;
}

TEST_P(RunningSubscriptionTest, StopEndsWorkersThenSubscription) {
  const int freeBefore = redis.count("Free");
  const std::string out = Stop();
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0], "Websocket Cmd Receiver started.\n");
  EXPECT_EQ(lines[1], "liblarkway_raveder Cmd Receiver Stop.\n");
  EXPECT_EQ(redis.count("SubscribeEnd"), 1);
  EXPECT_EQ(redis.count("active"), 0);
  EXPECT_EQ(redis.count("Free"), freeBefore + 1);
  // Nothing is delivered any more.
  EXPECT_FALSE(redis.Publish(PositionMessage("LATE")));

  // The thread can be started again and subscribes anew.
  larkway::CaptureConsole();
  capturing_ = true;
  channel.Start();
  ASSERT_TRUE(WaitUntil([this] { return redis.count("active") == 1; }));
  ASSERT_TRUE(redis.Publish(PositionMessage("AGAIN")));
  ASSERT_TRUE(capture.WaitForCount(1, 10000));
  EXPECT_EQ(redis.count("SubscribeBeginEx"), 2);
}

TEST_P(RunningSubscriptionTest, SilenceLineAfterFiveMinutesWithoutABatch) {
  const std::string line = "Channel :GW_NOTIFY_G  No data for more than 5 minutes .\n";
  platform::SleepMs(50);
  AdvanceTickForTesting(CRedisSubscribeChannel::kSilenceMs - 1000);
  platform::SleepMs(200);
  std::string out = Stop();
  EXPECT_EQ(CountOf(out, line), 0u) << out;

  larkway::CaptureConsole();
  capturing_ = true;
  channel.Start();
  ASSERT_TRUE(WaitUntil([this] { return channel.WorkersCreated() == 2 * CRedisSubscribeChannel::kWorkerCount; }));
  platform::SleepMs(50);
  AdvanceTickForTesting(CRedisSubscribeChannel::kSilenceMs + 1);
  platform::SleepMs(300);
  out = Stop();
  EXPECT_EQ(CountOf(out, line), 1u) << out;
}

// The record sink made to hold every decoding thread inside its batch while
// the gate is closed: decoding stalls, the publisher goes on.
struct ClosedGate {
  explicit ClosedGate(CaptureQueue& capture) : capture_(capture) { capture_.gateOpen = false; }
  ~ClosedGate() { capture_.gateOpen = true; }
  CaptureQueue& capture_;
};

TEST_P(RunningSubscriptionTest, FloodWhileDecodingStallsKeepsTheNewestUpToTheCap) {
  constexpr size_t kCap = CRedisSubscribeChannel::kHeldCap;
  constexpr size_t kOver = 300;
  const std::string last = "G" + std::to_string(kCap + kOver - 1);
  LogTail log;
  {
    ClosedGate gate(capture);
    for (size_t i = 0; i < kCap + kOver; ++i) ASSERT_TRUE(redis.Publish(PositionMessage("G" + std::to_string(i))));
    ASSERT_EQ(redis.waitIdle(30000), 1);
    EXPECT_EQ(channel.HeldCount(), kCap);
    EXPECT_EQ(channel.OverflowDrops(), kOver);
  }
  ASSERT_TRUE(WaitUntil([this] { return channel.HeldCount() == 0; }, 30000));
  // Every message kept was decoded once (into the queue, or past its own bound).
  EXPECT_EQ(capture.queue.Count() + capture.queue.OverflowDrops(), kCap);
  bool newestKept = false;
  for (const QueueItem& item : capture.TakeAll()) newestKept = newestKept || std::string(item.deviceId) == last;
  EXPECT_TRUE(newestKept);

  const std::string start =
      "CRedisSubscribeChannel::EnqueueMessage channel GW_NOTIFY_G full, 5000 messages held, oldest dropped";
  const std::string count =
      "CRedisSubscribeChannel::Execute channel GW_NOTIFY_G full, 300 oldest messages dropped (300 in all)";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{start});
  // The spell of drops ends after five seconds without one; its count follows.
  AdvanceTickForTesting(CRedisSubscribeChannel::kDropSpellEndMs);
  EXPECT_TRUE(WaitUntil([&] { return log.Lines().size() == 2; }));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{start, count}));
  Stop();
  EXPECT_EQ(log.Lines().size(), 2u);  // nothing left to count at the stop
}

TEST_P(RunningSubscriptionTest, IdleBuffersGoBackOnTheTimerAndAllAtTheStop) {
  MessageBufferPool& pool = channel.Pool();
  // A burst that took 400 buffers at once and is over.
  std::vector<MessageBuffer*> burst;
  for (int i = 0; i < 400; ++i) burst.push_back(pool.Alloc());
  for (MessageBuffer* b : burst) pool.Free(b);
  ASSERT_GE(pool.FreeCount(), 400u);
  // The running channel gives the surplus back once it has been idle for a
  // whole interval (the first trim still sees the burst).
  ASSERT_TRUE(WaitUntil([&] {
    AdvanceTickForTesting(MessageBufferPool::kTrimIntervalMs);
    platform::SleepMs(50);
    return pool.FreeCount() <= kMessageBufferPoolInitialCount;
  }));
  EXPECT_EQ(pool.FreeCount(), kMessageBufferPoolInitialCount);
  // Still working, with buffers taken anew.
  ASSERT_TRUE(redis.Publish(PositionMessage("AFTER")));
  ASSERT_TRUE(capture.WaitForCount(1, 10000));
  Stop();
  EXPECT_EQ(pool.FreeCount(), 0u);
  EXPECT_EQ(channel.HeldCount(), 0u);
}

std::string LibraryName(const ::testing::TestParamInfo<const char*>&) { return "libRedis"; }
INSTANTIATE_TEST_SUITE_P(Double, RunningSubscriptionTest, ::testing::Values(LIBREDIS_DOUBLE_PATH), LibraryName);
// A library without LIBREDIS_Init loads and works all the same.
INSTANTIATE_TEST_SUITE_P(DoubleWithoutInit, RunningSubscriptionTest, ::testing::Values(LIBREDIS_DOUBLE_NO_INIT_PATH),
                         LibraryName);

}  // namespace
}  // namespace larkway
