/*
 * Drives the watch thread against a local test server over a real socket and moves the test tick
 * clock forward instead of waiting, to check when the thread keeps or drops its heartbeat verdict.
 * Watched connects, hands the socket to the thread, and sets an ok verdict and the shared
 * lastReplyTick before any test calls Start.
 */
#include "sender/watch_thread.h"

#include <gtest/gtest.h>

#include <chrono>

#include "console_capture.h"
#include "test_server.h"

namespace larkway {
namespace {

using testing::TestTcpServer;

struct Watched {
  TestTcpServer server;
  xClientSocket socket;
  xWatchThread watch{true};

  explicit Watched(int32_t receiveTimeoutMs) {
    EXPECT_EQ(socket.Connect(L"127.0.0.1", server.port()), 1);
    EXPECT_TRUE(server.WaitForConnections(1));
    watch.socket = &socket;
    socket.setReceiveTimeoutMs(receiveTimeoutMs);
    watch.SetHeartbeatOk(true);
    // The silence is measured from this tick, so each test counts its tick advances from setup.
    watch.lastReplyTick = GetTickCount32();
  }
  // Stops and joins the thread in the destructor body, before the members are destroyed, so the
  // thread never reads through the socket pointer after the socket is gone.
  ~Watched() {
    watch.RequestStop();
    watch.WaitStopped();
  }
};

TEST(WatchThread, RepliesKeepTheServerAliveAndAreTraced) {
  Watched w(100);
  larkway::CaptureConsole();
  w.watch.Start();
  const uint32_t before = w.watch.lastReplyTick;
  // Moving the clock before the reply makes the reply's tick differ from before, which is what the
  // wait below detects.
  AdvanceTickForTesting(30000);
  w.server.SendToAll("hello");
  ASSERT_TRUE(w.server.WaitUntil([&] { return w.watch.lastReplyTick != before; }, 5000));
  // 70 s since setup would exceed the 60 s limit shown in the next test, but the reply reset the
  // count: 40 s of silence keeps the verdict ok.
  AdvanceTickForTesting(40000);  // 70 s after the start, 40 s after the reply
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(w.watch.HeartbeatOk());
  EXPECT_FALSE(w.watch.IsFinished());
  w.watch.RequestStop();
  w.watch.WaitStopped();
  const std::string out = larkway::CapturedConsole();
  EXPECT_NE(out.find("] xWatchThread::Execute, recive reply from server, len=5\n"), std::string::npos) << out;
}

TEST(WatchThread, SilenceForMoreThanSixtySecondsIsTheVerdict) {
  Watched w(100);
  w.watch.Start();
  AdvanceTickForTesting(59000);  // not yet
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(w.watch.HeartbeatOk());
  // 59000 + 1500 = 60500 ms of silence, just over the 60 s limit.
  AdvanceTickForTesting(1500);
  ASSERT_TRUE(w.server.WaitUntil([&] { return w.watch.IsFinished(); }, 5000));
  EXPECT_FALSE(w.watch.HeartbeatOk());
}

TEST(WatchThread, ClosedPeerIsJudgedOnlyAfterTheSilenceLimit) {
  Watched w(5000);
  w.watch.Start();
  // The peer closes at once, yet after 300 ms the thread still runs with an ok verdict; only 60001
  // ms of silence ends it.
  w.server.CloseConnections();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(w.watch.HeartbeatOk());
  EXPECT_FALSE(w.watch.IsFinished());
  AdvanceTickForTesting(60001);
  ASSERT_TRUE(w.server.WaitUntil([&] { return w.watch.IsFinished(); }, 5000));
  EXPECT_FALSE(w.watch.HeartbeatOk());
}

TEST(WatchThread, StopRequestKeepsTheVerdictAsItWas) {
  Watched w(200);
  w.watch.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  w.watch.RequestStop();
  w.watch.WaitStopped();
  // With a 200 ms receive timeout the stop must be seen well within 3 s, and stopping does not
  // turn the verdict false.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(w.watch.HeartbeatOk());
}

}  // namespace
}  // namespace larkway
