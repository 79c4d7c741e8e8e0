// A sender against loopback servers that end their side of the connection,
// reset it or never answer a name look-up: when it reconnects, how often, and
// what a stop waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/thread.h"
#include "sender/client_socket.h"
#include "sender/upstream_sender.h"
#include "test_server.h"

namespace larkway {
namespace {

using testing::TestTcpServer;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

QueueItem StatusItem(const std::string& id) {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = QUEUE_ITEM_STATUS;
  std::memcpy(item.deviceId, id.data(), id.size() < 31 ? id.size() : 31);
  std::memcpy(item.record, item.deviceId, sizeof(item.deviceId));
  return item;
}

std::string Id(int i) { return "H" + std::to_string(10000 + i); }

// A sender for every device of one server, started on construction.
class Sender {
 public:
  explicit Sender(const std::wstring& host, uint16_t port, int32_t maxPackage = 1) {
    ServerSettings s;
    s.Server = host;
    s.Port = port;
    s.DeviceIDs = L"<all>";
    s.MaxPackage = maxPackage;
    thread_.Configure(s, SenderSources{&positions_});
    thread_.Start();
  }
  ~Sender() {
    thread_.RequestStop();
    thread_.AbortConnection();
    thread_.WaitStopped();
  }
  void Push(int from, int to) {
    for (int i = from; i < to; ++i) thread_.Queue().Offer(StatusItem(Id(i)));
  }
  UpstreamSender& thread() { return thread_; }

 private:
  LastPositions positions_;
  UpstreamSender thread_;
};

// True when the commands of records [from, to) all appear in `text`, in order.
bool AllInOrder(const std::string& text, int from, int to) {
  size_t at = 0;
  for (int i = from; i < to; ++i) {
    at = text.find(Id(i) + ",", at);
    if (at == std::string::npos) return false;
  }
  return true;
}

// Moves the library's clock by `totalMs` in steps, giving the sender real time
// to act on every step.
void AdvanceClock(int64_t totalMs, int64_t stepMs = 1000, int realMsPerStep = 50) {
  for (int64_t done = 0; done < totalMs; done += stepMs) {
    AdvanceTickForTesting(stepMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(realMsPerStep));
  }
}

// ---- a server that ends its stream but goes on reading ----------------------

// The end of the server's stream means that no replies come, not that the
// server is gone: the sender writes on over the same connection, idle or busy,
// and does not reconnect.
TEST(HalfClosingServer, KeepsItsOneConnectionIdleAndUnderLoad) {
  TestTcpServer server;
  server.SetOnAccept(TestTcpServer::OnAccept::kEndSending);
  Sender sender(L"127.0.0.1", server.port());
  ASSERT_TRUE(server.WaitForConnections(1));
  // Idle: half a minute on the library's clock (several reconnection pauses).
  AdvanceClock(30000);
  const size_t idleConnections = server.ConnectionCount();
  // Under load: records written one by one while the clock moves on.
  for (int round = 0; round < 10; ++round) {
    sender.Push(round * 200, round * 200 + 200);
    AdvanceClock(1000);
  }
  ASSERT_TRUE(server.WaitUntil([&] { return AllInOrder(server.AllReceived(), 0, 2000); }, 20000))
      << "connections: " << server.ConnectionCount();
  std::printf("[half-close] connections: %zu after 30 s idle (library clock), %zu after 2000 records\n",
              idleConnections, server.ConnectionCount());
  EXPECT_EQ(idleConnections, 1u);
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_TRUE(AllInOrder(server.Received(0), 0, 2000));
}

// The server ends its stream on a connection that is already in use, then
// (a) reads on, or (b) goes away altogether. Nothing accepted is lost: what
// the server's system did not take before the end is written again on the
// next connection.
TEST(HalfClosingServer, WhatAServerThatLeftDidNotTakeIsWrittenAgain) {
  struct Case {
    const char* name;
    bool closeFully;          // after ending its stream, the server closes
    size_t connectionsAfter;  // when all records have arrived
  } cases[] = {
      {"ends its stream, reads on", false, 1},
      {"closes", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTcpServer server;
    Sender sender(L"127.0.0.1", server.port(), 5);
    ASSERT_TRUE(server.WaitForConnections(1));
    sender.Push(0, 50);
    ASSERT_TRUE(server.WaitUntil([&] { return AllInOrder(server.Received(0), 0, 50); }));
    if (c.closeFully)
      server.CloseConnections();
    else
      server.EndSending();
    // The sender notices the end of the stream before it writes again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One record alone, then many: the first write after a close is answered
    // with a reset that destroys it on the server's side.
    sender.Push(50, 51);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sender.Push(51, 300);
    const bool arrived = server.WaitUntil(
        [&] {
          AdvanceTickForTesting(500);  // past the pause before a new connection
          return AllInOrder(server.AllReceived(), 0, 300);
        },
        20000);
    ASSERT_TRUE(arrived) << "connections: " << server.ConnectionCount();
    EXPECT_EQ(server.ConnectionCount(), c.connectionsAfter);
    if (c.closeFully) {
      EXPECT_TRUE(AllInOrder(server.Received(1), 50, 300));
    }
  }
}

// ---- how often one server is tried ------------------------------------------

// A server that resets every connection soon after accepting it: each new
// attempt follows the previous one by at least the failed-connection pause
// (5 s on the library's clock), not at once.
TEST(ReconnectPause, AServerThatResetsEveryConnectionIsTriedOncePerPause) {
  TestTcpServer server;
  Sender sender(L"127.0.0.1", server.port());
  std::vector<uint64_t> seenAt;  // library clock when each connection was seen
  for (size_t n = 1; n <= 4; ++n) {
    const bool connected = server.WaitUntil(
        [&] {
          if (server.ConnectionCount() >= n) return true;
          AdvanceTickForTesting(100);
          return false;
        },
        15000);
    ASSERT_TRUE(connected) << "connection " << n;
    seenAt.push_back(GetTickMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sender's side is connected too
    server.ResetConnections();
    if (n == 1) {
      // Real time alone, well within the pause: no new attempt.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(server.ConnectionCount(), 1u);
    }
  }
  std::string gaps;
  for (size_t i = 1; i < seenAt.size(); ++i) {
    gaps += std::to_string(seenAt[i] - seenAt[i - 1]) + " ms ";
    // Each connection is seen a few clock steps after its attempt at most.
    EXPECT_GE(seenAt[i] - seenAt[i - 1], 4500u) << "between connections " << i << " and " << i + 1;
  }
  std::printf("[reset] library-clock gaps between connections: %s\n", gaps.c_str());
}

// ---- name look-ups ----------------------------------------------------------

// A look-up the test controls: it answers 127.0.0.1 for names ending in
// ".test", nothing for others, and hangs while `hang` is set until released.
struct ControlledLookup {
  static std::mutex mutex;
  static std::condition_variable changed;
  static bool hang;
  static int started;
  static int returned;

  static bool Run(const std::string& name, uint32_t& address) {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [] { return !hang; });
    ++returned;
    changed.notify_all();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".test") != 0) return false;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(&address, loopback, 4);
    return true;
  }
  static void Reset(bool hanging) {
    std::lock_guard<std::mutex> guard(mutex);
    hang = hanging;
    started = returned = 0;
  }
  static void Release() {
    std::lock_guard<std::mutex> guard(mutex);
    hang = false;
    changed.notify_all();
  }
  static bool WaitFor(const int& counter, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counter >= count; });
  }
};
std::mutex ControlledLookup::mutex;
std::condition_variable ControlledLookup::changed;
bool ControlledLookup::hang = false;
int ControlledLookup::started = 0;
int ControlledLookup::returned = 0;

class NameLookup : public ::testing::Test {
 protected:
  void SetUp() override { environment_->resolveIPv4 = &ControlledLookup::Run; }
  void TearDown() override {
    ControlledLookup::Release();
    // A look-up left behind finishes on its own before the next test.
    ControlledLookup::WaitFor(ControlledLookup::returned, ControlledLookup::started, 5000);
  }
  ScopedEnvironment environment_;
};

TEST_F(NameLookup, NamesGoThroughTheLookUpAndDottedAddressesNever) {
  TestTcpServer server;
  struct Case {
    const wchar_t* host;
    int32_t connected;
    int lookups;
  } cases[] = {
      {L"upstream.test", 1, 1},
      {L"127.0.0.1", 1, 0},
      {L"nowhere.invalid", 0, 1},
  };
  for (const Case& c : cases) {
    ControlledLookup::Reset(false);
    xClientSocket socket;
    const int32_t connected = socket.Connect(c.host, server.port());
    // A name that does not resolve is tried as the address of an empty text,
    // which Wine reads as 0.0.0.0: Linux connects that to the local host.
#ifdef _WIN32
    const bool checkConnected = c.connected == 1;
#else
    const bool checkConnected = true;
#endif
    if (checkConnected) {
      EXPECT_EQ(connected, c.connected) << c.host;
    }
    EXPECT_EQ(ControlledLookup::started, c.lookups) << c.host;
  }
  EXPECT_TRUE(server.WaitForConnections(2));
}

// Abort, or the caller's give-up condition, ends the wait for a look-up that
// never answers; the look-up is left to finish on its own.
TEST_F(NameLookup, AbortOrGivingUpEndsTheWaitForALookUpThatHangs) {
  for (const bool byAbort : {true, false}) {
    SCOPED_TRACE(byAbort ? "abort" : "give up");
    ControlledLookup::Reset(true);
    xClientSocket socket;
    std::atomic<bool> giveUp{false};
    int32_t result = -1;
    Clock::time_point asked;
    std::thread connecting([&] { result = socket.Connect(L"upstream.test", 6610, [&] { return giveUp.load(); }); });
    ASSERT_TRUE(ControlledLookup::WaitFor(ControlledLookup::started, 1, 5000));
    asked = Clock::now();
    if (byAbort)
      socket.Abort();
    else
      giveUp = true;
    connecting.join();
    const int64_t ms = MsSince(asked);
    std::printf("[look-up] Connect returned %lld ms after the %s\n", static_cast<long long>(ms),
                byAbort ? "abort" : "give-up");
    EXPECT_EQ(result, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(socket.GetLastErrorText(), L"The connection was aborted.");
    EXPECT_EQ(ControlledLookup::returned, 0);  // still hanging, left behind
    ControlledLookup::Release();
    EXPECT_TRUE(ControlledLookup::WaitFor(ControlledLookup::returned, 1, 5000));
  }
}

// A sender whose server's name never resolves stops at once: the stop does
// not wait for the look-up, which finishes later on its own.
TEST_F(NameLookup, StopDoesNotWaitForALookUpThatHangs) {
  ControlledLookup::Reset(true);
  auto sender = std::make_unique<Sender>(L"upstream.test", 6610);
  ASSERT_TRUE(ControlledLookup::WaitFor(ControlledLookup::started, 1, 5000));
  const auto start = Clock::now();
  sender->thread().RequestStop();
  sender->thread().WaitStopped();
  const int64_t ms = MsSince(start);
  sender.reset();
  std::printf("[look-up] sender stopped %lld ms after the stop request, its look-up still hanging\n",
              static_cast<long long>(ms));
  EXPECT_LT(ms, 1500);  // well below the 2 s after which a stop cuts connections
  EXPECT_EQ(ControlledLookup::returned, 0);
  ControlledLookup::Release();
  EXPECT_TRUE(ControlledLookup::WaitFor(ControlledLookup::returned, 1, 5000));
}

}  // namespace
}  // namespace larkway
