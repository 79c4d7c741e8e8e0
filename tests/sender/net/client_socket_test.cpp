/*
 * Tests for xClientSocket against a loopback TestTcpServer. They check how host text is classified
 * and resolved, and how Connect, SendAll and Receive report success, failure, time-out and a
 * closed peer. The last two tests block a call on another thread and show that Abort releases it.
 * Each test makes its own server and socket, so no state carries over between tests.
 */
#include "sender/client_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "test_server.h"

namespace larkway {
namespace {

using testing::TestTcpServer;
using Clock = std::chrono::steady_clock;

// Steady-clock milliseconds since t, used to bound how long Abort takes to release a blocked call.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(ClientSocket, DottedQuadNeedsFourPartsOfAtMost255) {
  // The cases fix the accepted form: a leading space and trailing text after the fourth part still
  // count as dotted, while an empty part, a fifth part, a value above 255, a sign or an overlong
  // number do not.
  struct Case {
    const wchar_t* text;
    bool dotted;
  } cases[] = {
      {L"10.0.0.5", true},   {L"127.0.0.1", true}, {L"0.0.0.0", true},     {L" 1.2.3.4", true},
      {L"1.2.3.4x", true},   {L"localhost", false}, {L"1.2.3", false},     {L"1.2.3.4.5", false},
      {L"1.2.3.256", false}, {L"1.2.3.-1", false},  {L"", false},          {L"1..2.3", false},
      {L"a.b.c.d", false},   {L"1.2.3.", false},    {L"99999999999.1.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(xClientSocket::IsDottedQuad(c.text), c.dotted) << c.text;
}

TEST(ClientSocket, ResolveHostGivesDottedTextOrNothing) {
  // A name that does not resolve yields empty text rather than an error; the .invalid domain is
  // reserved and never resolves.
  EXPECT_EQ(xClientSocket::ResolveHost(L"localhost"), L"127.0.0.1");
  EXPECT_EQ(xClientSocket::ResolveHost(L"no-such-host.invalid"), L"");
}

TEST(ClientSocket, ConnectsByAddressOrNameAndWritesEverything) {
  TestTcpServer server;
  // Each host makes its own connection, so the server sees two streams: Received(0) and
  // Received(1), 600000 bytes in all.
  for (const wchar_t* host : {L"127.0.0.1", L"localhost"}) {
    xClientSocket socket;
    ASSERT_EQ(socket.Connect(host, server.port()), 1) << host;
    EXPECT_TRUE(socket.IsConnected());
    // 300000 bytes is more than one send may take, so SendAll must loop until every byte is
    // written and return the full count.
    std::string big(300000, 'x');
    big[0] = 'A';
    EXPECT_EQ(socket.SendAll(big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
    EXPECT_EQ(socket.GetLastErrorText(), L"");
  }
  ASSERT_TRUE(server.WaitForBytes(600000));
  EXPECT_EQ(server.Received(0).size(), 300000u);
  EXPECT_EQ(server.Received(1)[0], 'A');
}

TEST(ClientSocket, OnlyTheLow16BitsOfThePortCount) {
  TestTcpServer server;
  xClientSocket socket;
  // Only the low 16 bits count: with server port 5000, 65536 + 5000 = 70536 connects to port 5000.
  EXPECT_EQ(socket.Connect(L"127.0.0.1", 65536u + server.port()), 1);
  EXPECT_TRUE(server.WaitForConnections(1));
}

TEST(ClientSocket, RefusedConnectionFailsWithSystemText) {
  TestTcpServer server;
  const uint16_t port = server.port();
  // The port is read before listening stops, so Connect below targets a port that now refuses.
  server.StopListening();
  xClientSocket socket;
  EXPECT_EQ(socket.Connect(L"127.0.0.1", port), 0);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_NE(socket.GetLastErrorText(), L"");
  EXPECT_NE(socket.LastErrorCode(), 0u);
  // An unresolvable name fails too, at the connection step.
  EXPECT_EQ(socket.Connect(L"no-such-host.invalid", port), 0);
  EXPECT_FALSE(socket.IsConnected());
}

TEST(ClientSocket, ConnectAgainClosesTheOldConnectionFirst) {
  TestTcpServer server;
  xClientSocket socket;
  ASSERT_EQ(socket.Connect(L"127.0.0.1", server.port()), 1);
  ASSERT_TRUE(server.WaitForConnections(1));
  server.StopListening();
  // The first connection worked; after this refused attempt IsConnected is false, so the old
  // connection was not kept.
  EXPECT_EQ(socket.Connect(L"127.0.0.1", server.port()), 0);
  EXPECT_FALSE(socket.IsConnected());
}

TEST(ClientSocket, SendAllOfNothingWritesNothing) {
  TestTcpServer server;
  xClientSocket socket;
  ASSERT_EQ(socket.Connect(L"127.0.0.1", server.port()), 1);
  // A length of zero or less returns 0 without writing or setting error text.
  EXPECT_EQ(socket.SendAll("abc", 0), 0);
  EXPECT_EQ(socket.SendAll("abc", -5), 0);
  EXPECT_EQ(socket.GetLastErrorText(), L"");
}

TEST(ClientSocket, ReceiveReportsDataTimeOutAndClosedPeer) {
  TestTcpServer server;
  xClientSocket socket;
  ASSERT_EQ(socket.Connect(L"127.0.0.1", server.port()), 1);
  ASSERT_TRUE(server.WaitForConnections(1));
  char buffer[64];
  bool timedOut = true;

  // With a 100 ms limit and no data, Receive returns 0 and sets timedOut.
  socket.setReceiveTimeoutMs(100);
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), timedOut), 0);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(socket.GetLastErrorText(), L"");

  server.SendToAll("pong");
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), timedOut), 4);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(std::string(buffer, 4), "pong");

  // Once the peer closes, Receive also returns 0, but timedOut stays false; this is what tells a
  // close apart from a time-out.
  server.CloseConnections();
  timedOut = true;
  socket.setReceiveTimeoutMs(2000);
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), timedOut), 0);
  EXPECT_FALSE(timedOut);
}

TEST(ClientSocket, ReceiveWithoutLimitNeverWritesTimedOut) {
  TestTcpServer server;
  xClientSocket socket;
  ASSERT_EQ(socket.Connect(L"127.0.0.1", server.port()), 1);
  ASSERT_TRUE(server.WaitForConnections(1));
  server.SendToAll("x");
  char buffer[8];
  bool timedOut = true;
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), timedOut), 1);
  EXPECT_TRUE(timedOut);  // untouched
}

TEST(ClientSocket, AbortUnblocksASendToAServerThatStoppedReading) {
  TestTcpServer server;
  // A server that stops reading lets the 64 MiB send fill both sides' buffers, so SendAll blocks.
  server.SetReading(false);
  xClientSocket socket;
  ASSERT_EQ(socket.Connect(L"127.0.0.1", server.port()), 1);
  std::string big(64 * 1024 * 1024, 'z');
  auto sent = std::async(std::launch::async, [&] {
    return socket.SendAll(big.data(), static_cast<int32_t>(big.size()));
  });
  // Still pending after 300 ms shows the send is blocked before Abort is called.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto start = Clock::now();
  socket.Abort();
  const int32_t written = sent.get();
  // Abort must release the send within 2 s, with fewer bytes than asked and error text set.
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_LT(written, static_cast<int32_t>(big.size()));
  EXPECT_NE(socket.GetLastErrorText(), L"");
}

TEST(ClientSocket, AbortUnblocksAReceiveWithoutLimit) {
  TestTcpServer server;
  xClientSocket socket;
  ASSERT_EQ(socket.Connect(L"127.0.0.1", server.port()), 1);
  auto received = std::async(std::launch::async, [&] {
    char buffer[8];
    bool timedOut = false;
    return socket.Receive(buffer, sizeof(buffer), timedOut);
  });
  EXPECT_EQ(received.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  socket.Abort();
  // A Receive with no limit that is released by Abort returns -1, unlike a time-out or close,
  // which return 0.
  EXPECT_EQ(received.get(), -1);
}

}  // namespace
}  // namespace larkway
