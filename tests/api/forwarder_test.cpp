// The whole library as a host sees it: loaded by path from a deployment
// folder, configured by its ini files, fed through its exports, and heard by
// real TCP servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/platform.h"
#include "build_tree_path.h"
#include "library_host.h"
#include "test_server.h"

namespace larkway {
namespace {

using testing::LibraryHost;
using testing::MakeAlarm;
using testing::MakeStatus;
using testing::TestTcpServer;
using Clock = std::chrono::steady_clock;

std::filesystem::path BuiltPath(const char* path) { return testing::BuildTreePath(path); }

// The comma form of MakeStatus's record for a device, without end flag.
std::string CommaBody(const std::string& id, int code) {
  return id + ",20200506134510,116.397428,39.909230,60.5,90,50,-1," + std::to_string(code) +
         ",123456,3,12.34,0,0,0,0,0";
}

std::string Section(const std::string& name, uint16_t port, const std::string& extra) {
  return "[" + name + "]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::to_string(port) + "\r\n" + extra;
}

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<LibraryHost>(BuiltPath(LARKWAY_LIBRARY_PATH)); }
  void TearDown() override { host_.reset(); }

  // Writes the configuration, loads and initialises the library, and waits
  // until every server has its connection (the senders exist from then on).
  void Start(const std::string& ini, std::initializer_list<TestTcpServer*> servers) {
    host_->WriteConfiguration(ini);
    ASSERT_TRUE(host_->Load());
    host_->Initialize();
    for (TestTcpServer* s : servers) ASSERT_TRUE(s->WaitForConnections(1)) << host_->LogText();
  }

  std::unique_ptr<LibraryHost> host_;
};

TEST_F(Forwarder, StatusAlarmAndPortDataArriveByteForByte) {
  TestTcpServer server;
  Start("[Settings]\r\n" + Section("Main", server.port(),
                                   "DeviceIDs=<all>\r\nSendAlarm=1\r\nAlarmTypes=<all>\r\n"
                                   "SendTransparentPortData=1\r\nTransparentPortDataTypes=7\r\n"),
        {&server});
  host_->SendStatus(MakeStatus("DEV1"));
  host_->SendAlarm(MakeAlarm("DEV1", 5, "over speed, 80"));
  char data[256] = {};
  std::strcpy(data, "a,b");
  host_->SendPortData("DEV1", 1, 7, 9, data);
  host_->SendPortData("DEV1", 1, 8, 9, data);      // type not subscribed
  host_->SendPortData("NOPOS", 1, 7, 9, data);     // no known position
  const std::string expected = CommaBody("DEV1", 2) + "#" + CommaBody("DEV1", 3) +
                               ",+,5,0,0,0,0,0,over speed| 80,Reserve1,Reserve2#" + CommaBody("DEV1", 4) +
                               ",+,7,9,a|b#";
  ASSERT_TRUE(server.WaitForBytes(expected.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.AllReceived(), expected);
  const std::string log = host_->LogText();
  EXPECT_NE(log.find("] Enter LARKWAY_Initialize.\r\n"), std::string::npos);
  EXPECT_NE(log.find("] Starting Dispatch Threads\r\n"), std::string::npos);
  EXPECT_NE(log.find("] DeviceIDs=<all>\r\n"), std::string::npos);
  EXPECT_NE(log.find("] Conf [Main] started.\r\n"), std::string::npos);
  EXPECT_NE(log.find("] Server connected, server [ 127.0.0.1 : " + std::to_string(server.port()) + " ]\r\n"),
            std::string::npos);
  EXPECT_LT(log.find("Leave LARKWAY_Initialize."), log.find("Conf [Main] started."));
}

TEST_F(Forwarder, TemplateFormWithCarriageReturnEndFlag) {
  TestTcpServer server;
  Start(Section("Tpl", server.port(),
                "DeviceIDs=100-199\r\nStatusCmdFormat=POS;DevId;DateTime;Speed;GpsValid\r\n"
                "StatusCmdEndFlag=\\r#\r\n"),
        {&server});
  host_->SendStatus(MakeStatus("150"));
  host_->SendStatus(MakeStatus("99"));  // not subscribed
  host_->SendStatus(MakeStatus("151", 0, 0));
  const std::string expected = "pos;150;2020/05/06 13:45:10;60.5;A\r#pos;151;2020/05/06 13:45:10;60.5;V\r#";
  ASSERT_TRUE(server.WaitForBytes(expected.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.AllReceived(), expected);
}

TEST_F(Forwarder, PackingPlugInBuildsTheBytesAndDropsWhatItCannotPack) {
  TestTcpServer server;
  // The plug-in packs status items only: for device ABCDE it returns ABCDE and
  // more bytes with a length of 5, for EMBEDDED "AB", a NUL and "CD".
  const std::string plugin = BuiltPath(LARKWAY_GPS_ONLY_PLUGIN_PATH).string();
  Start(Section("Packed", server.port(),
                "DeviceIDs=<all>\r\nSendAlarm=1\r\nAlarmTypes=<all>\r\nPackPlugin=" + plugin + "\r\n"),
        {&server});
  host_->SendStatus(MakeStatus("ABCDE"));
  host_->SendAlarm(MakeAlarm("ABCDE", 1, "dropped"));
  host_->SendStatus(MakeStatus("EMBEDDED"));
  host_->SendStatus(MakeStatus("ABCDE"));
  ASSERT_TRUE(server.WaitForBytes(12));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.AllReceived(), "ABCDEABABCDE");
}

TEST_F(Forwarder, FirstAcceptingServerTakesTheRecordUnlessSendingToAll) {
  for (int sendToAll : {0, 1}) {
    SCOPED_TRACE(sendToAll);
    host_ = std::make_unique<LibraryHost>(BuiltPath(LARKWAY_LIBRARY_PATH));
    TestTcpServer other, first, second;
    Start("[SETTINGS]\r\nSendToAllSubscribedServers=" + std::to_string(sendToAll) + "\r\n" +
              Section("Other", other.port(), "DeviceIDs=X1\r\n") + Section("First", first.port(), "DeviceIDs=<all>\r\n") +
              Section("Second", second.port(), "DeviceIDs=D1\r\n"),
          {&other, &first, &second});
    host_->SendStatus(MakeStatus("D1"));
    host_->SendStatus(MakeStatus("X1"));
    const std::string d1 = CommaBody("D1", 2) + "#";
    const std::string x1 = CommaBody("X1", 2) + "#";
    ASSERT_TRUE(first.WaitForBytes(sendToAll ? 2 * d1.size() : d1.size()));
    ASSERT_TRUE(other.WaitForBytes(x1.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(other.AllReceived(), x1);
    EXPECT_EQ(first.AllReceived(), sendToAll ? d1 + x1 : d1);
    EXPECT_EQ(second.AllReceived(), sendToAll ? d1 : "");
    host_.reset();
  }
}

TEST_F(Forwarder, RecordsWithoutARunningSenderAreDropped) {
  TestTcpServer server;
  host_->WriteConfiguration("[Off]\r\nEnabled=2\r\nPort=" + std::to_string(server.port()) + "\r\nDeviceIDs=<all>\r\n");
  ASSERT_TRUE(host_->Load());
  host_->SendStatus(MakeStatus("EARLY"));  // before LARKWAY_Initialize
  EXPECT_EQ(host_->StartWork(), 0);
  EXPECT_EQ(host_->StopWork(), 0);
  host_->Initialize();
  ASSERT_TRUE(host_->WaitForLog("] Off is disalbed.\r\n"));
  host_->SendStatus(MakeStatus("NOSENDER"));
  EXPECT_EQ(host_->StartWork(), 0);
  host_->UnInitialize();
  host_->SendStatus(MakeStatus("LATE"));  // after LARKWAY_UnInitialize
  EXPECT_EQ(server.ConnectionCount(), 0u);
  const std::string log = host_->LogText();
  EXPECT_NE(log.find("] Enter LARKWAY_UnInitialize.\r\n"), std::string::npos);
  EXPECT_NE(log.find("] Leave LARKWAY_UnInitialize.\r\n"), std::string::npos);
}

TEST_F(Forwarder, PlatformDatabaseLibraryIsInitialisedOnce) {
  // Loaded here first, the library's load by name finds this same module.
  void* dbLibrary = platform::LoadSharedLibrary(BuiltPath(LARKWAY_DB_QMX_PATH).wstring());
  ASSERT_NE(dbLibrary, nullptr);
  auto calls = reinterpret_cast<int (*)()>(platform::SharedLibrarySymbol(dbLibrary, "DB_InitCallCount"));
  ASSERT_NE(calls, nullptr);
  const int before = calls();
  host_->WriteConfiguration("");
  ASSERT_TRUE(host_->Load());
  host_->Initialize();
  EXPECT_EQ(calls(), before + 1);
  host_->UnInitialize();
  EXPECT_EQ(calls(), before + 1);
  platform::FreeSharedLibrary(dbLibrary);
}

TEST_F(Forwarder, RefusedConnectionIsLoggedAndTriedAgain) {
  TestTcpServer server;
  const uint16_t port = server.port();
  server.StopListening();
  host_->WriteConfiguration(Section("Down", port, "DeviceIDs=<all>\r\n"));
  ASSERT_TRUE(host_->Load());
  host_->Initialize();
  const std::string line = "] Failed to connect server [ 127.0.0.1 : " + std::to_string(port) + " ], error=";
  // The line follows a 5 s pause, the next attempt a further 10 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host_->LogText().find(line), std::string::npos);
  testing::AdvanceLibraryClock(5001);
  ASSERT_TRUE(host_->WaitForLog(line, 1, 5000)) << host_->LogText();
  ASSERT_TRUE(server.ResumeListening());
  testing::AdvanceLibraryClock(10001);
  ASSERT_TRUE(server.WaitForConnections(1, 5000)) << host_->LogText();
  host_->SendStatus(MakeStatus("AFTER"));
  EXPECT_TRUE(server.WaitForBytes(CommaBody("AFTER", 2).size() + 1));
}

TEST_F(Forwarder, ThirtySecondReportsAndTheMisplacedConfiguration) {
  TestTcpServer server;
  // Only the fallback location beside the library: read at start, but every
  // 30 s the library asks for the file to be moved.
  host_->WriteFile("bin/liblarkway_client.ini", Section("Quiet", server.port(), "DeviceIDs=<all>\r\n"));
  ASSERT_TRUE(host_->Load());
  host_->Initialize();
  ASSERT_TRUE(server.WaitForConnections(1));
  ASSERT_TRUE(host_->WaitForLog("] Server connected, server ["));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testing::AdvanceLibraryClock(30001);
  ASSERT_TRUE(host_->WaitForLog("] xDispatchThread::Execute Current queue size 0\r\n", 1, 5000)) << host_->LogText();
  ASSERT_TRUE(host_->WaitForLog("] Please move configuration file to new directory :", 1, 5000));
  ASSERT_TRUE(host_->WaitForLog("] + No gps data received from cms in 30 seconds.\r\n", 1, 5000));
  // A written batch and more than 10 s: one progress line with the batch count.
  testing::AdvanceLibraryClock(10001);
  host_->SendStatus(MakeStatus("P1"));
  ASSERT_TRUE(host_->WaitForLog("] xTransThread::Execute, [1] datalen = ", 1, 5000)) << host_->LogText();
}

TEST_F(Forwarder, QueueCapDropsAreCountedInTheThirtySecondReport) {
  TestTcpServer down;
  const uint16_t port = down.port();
  down.StopListening();
  host_->WriteConfiguration(Section("Down", port, "DeviceIDs=<all>\r\n"));
  ASSERT_TRUE(host_->Load());
  host_->Initialize();
  ASSERT_TRUE(host_->WaitForLog("] Conf [Down] started.\r\n"));
  // Nothing leaves a sender that has no connection: beyond its cap it drops
  // the oldest. Handed over in steps so that the dispatcher keeps up; any
  // record the ingestion queue drops instead is counted there.
  const int handedOver = 31000;
  for (int i = 0; i < handedOver; ++i) {
    host_->SendStatus(MakeStatus("D" + std::to_string(i)));
    if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  testing::AdvanceLibraryClock(30001);
  // The report that finds the ingestion queue empty comes after every record
  // was offered to the sender; the drop counts are written before it.
  ASSERT_TRUE(host_->WaitForLog("] xDispatchThread::Execute Current queue size 0\r\n", 1, 10000)) << host_->LogText();
  const std::string log = host_->LogText();
  auto total = [&](const std::string& prefix) -> unsigned long long {
    const size_t at = log.rfind(prefix);
    if (at == std::string::npos) return 0;
    const size_t open = log.find('(', at);
    return std::stoull(log.substr(open + 1));
  };
  const unsigned long long queueDrops = total("] xDispatchThread::Execute queue full, ");
  const unsigned long long senderDrops =
      total("] Sender queue full, server [ 127.0.0.1 : " + std::to_string(port) + " ], ");
  // The sender keeps at most 30001 items; everything else is in a count.
  EXPECT_GT(senderDrops, 0u) << log;
  EXPECT_EQ(queueDrops + senderDrops, static_cast<unsigned long long>(handedOver - 30001)) << log;
  // No new drops, no new line at the next report.
  testing::AdvanceLibraryClock(30001);
  ASSERT_TRUE(host_->WaitForLog("] xDispatchThread::Execute Current queue size 0\r\n", 2, 10000));
  const std::string after = host_->LogText().substr(log.size());
  EXPECT_EQ(after.find("queue full"), std::string::npos) << after;
}

TEST_F(Forwarder, ServerClosingTheConnectionLosesNoAcceptedRecord) {
  TestTcpServer server;
  Start(Section("Flaky", server.port(), "DeviceIDs=<all>\r\n"), {&server});
  auto id = [](int i) { return "R" + std::to_string(1000 + i); };
  for (int i = 0; i < 50; ++i) host_->SendStatus(MakeStatus(id(i)));
  ASSERT_TRUE(server.WaitUntil([&] { return server.Received(0).find(id(49)) != std::string::npos; }));
  // The server goes away between two records: the library notices it before
  // writing the next one and takes a new connection.
  server.CloseConnections();
  ASSERT_TRUE(host_->WaitForLog("] Server closed the connection, server [ 127.0.0.1 : " +
                                std::to_string(server.port()) + " ]\r\n"));
  for (int i = 50; i < 100; ++i) host_->SendStatus(MakeStatus(id(i)));
  ASSERT_TRUE(server.WaitUntil([&] { return server.AllReceived().find(id(99)) != std::string::npos; }))
      << host_->LogText();
  const std::string all = server.AllReceived();
  size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    const size_t at = all.find(CommaBody(id(i), 2) + "#", last);
    ASSERT_NE(at, std::string::npos) << "record " << i << " lost";
    last = at;
  }
  EXPECT_GE(server.ConnectionCount(), 2u);
}

TEST_F(Forwarder, SilentServerIsLeftOnlyWhenHeartbeatIsNeeded) {
  TestTcpServer needs, ignores;
  Start(Section("Needs", needs.port(), "DeviceIDs=<all>\r\nNeedHeartBeat=1\r\n") +
            Section("Ignores", ignores.port(), "DeviceIDs=<all>\r\nNeedHeartBeat=0\r\n"),
        {&needs, &ignores});
  // Both watches must have taken their start time before the clock moves.
  ASSERT_TRUE(host_->WaitForLog("] Server connected, server [", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::AdvanceLibraryClock(61000);
  // The watch threads judge after their current 5 s wait for a reply.
  ASSERT_TRUE(needs.WaitForConnections(2, 15000)) << host_->LogText();
  ASSERT_TRUE(host_->WaitForLog("] *************** No heartbeat detected. Reconnect to server ***************\r\n"));
  ASSERT_TRUE(host_->WaitForLog("] No heartbeat from server in 60 seconds, network broken.\r\n", 2, 15000));
  EXPECT_EQ(ignores.ConnectionCount(), 1u);
}

TEST_F(Forwarder, BlockedSenderIsCutLooseAndLosesNothingItAccepted) {
  TestTcpServer server;
  // Long commands fill the connection's buffers quickly.
  const std::string padding(200, 'p');
  Start(Section("Stuck", server.port(), "DeviceIDs=<all>\r\nMaxPackage=100\r\nStatusCmdFormat=devid;" + padding + "\r\n"),
        {&server});
  server.SetReading(false);
  // Feed until nothing more leaves the library: the sender is blocked in a
  // write. Items beyond its queue cap may be dropped, oldest first.
  for (int i = 0; i < 40000; ++i) {
    host_->SendStatus(MakeStatus("B" + std::to_string(100000 + i)));
    if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Past the liveness limit the next offered record makes the dispatcher cut
  // the blocked connection; the sender reconnects and writes the rest.
  testing::AdvanceLibraryClock(61000);
  host_->SendStatus(MakeStatus("LAST"));
  ASSERT_TRUE(host_->WaitForLog("one sender blocked,kill and restart.", 1, 10000)) << host_->LogText();
  server.SetReading(true);
  ASSERT_TRUE(server.WaitForConnections(2, 10000));
  ASSERT_TRUE(server.WaitUntil([&] { return server.AllReceived().find("LAST;") != std::string::npos; }, 30000));
  // The batch cut short on the first connection is written again, whole, on
  // the next one: the record whose command was cut arrives complete. (The
  // first connection is read to its end first: its last bytes may still be
  // arriving while the second one delivers.)
  ASSERT_TRUE(server.WaitUntil([&] { return !server.ConnectionOpen(0); }, 10000));
  const std::string first = server.Received(0);
  const size_t cut = first.rfind('#');
  ASSERT_NE(cut, std::string::npos);
  // (The cut may fall inside the device id: a whole command on the next
  // connection begins with the fragment.)
  const std::string fragment = first.substr(cut + 1);
  if (!fragment.empty()) {
    const std::string second = server.Received(1);
    bool whole = false;
    for (size_t p = second.find(fragment); p != std::string::npos && !whole; p = second.find(fragment, p + 1)) {
      if (p != 0 && second[p - 1] != '#') continue;
      const size_t semicolon = second.find(';', p);
      whole = semicolon != std::string::npos && second.compare(semicolon, padding.size() + 2, ";" + padding + "#") == 0;
    }
    EXPECT_TRUE(whole) << "cut command not resent whole: " << fragment.substr(0, 20);
  }
  // Records arrive in the order they were handed over (first appearances).
  const std::string all = server.AllReceived();
  long previous = 0;
  for (size_t pos = all.find('B'); pos != std::string::npos; pos = all.find("#B", pos + 1)) {
    const size_t at = all[pos] == '#' ? pos + 1 : pos;
    if (all.compare(at + 7, 1, ";") != 0) continue;  // the cut command's head
    const long n = std::stol(all.substr(at + 1, 6));
    if (n > previous) previous = n;
    EXPECT_GE(n + 200, previous) << "out of order at byte " << at;
  }
}

TEST_F(Forwarder, UnInitializeReturnsPromptlyWhateverTheSendersDo) {
  TestTcpServer connected, stuck, down;
  const uint16_t downPort = down.port();
  down.StopListening();
  stuck.SetReading(false);
  const std::string padding(200, 'q');
  Start(Section("Connected", connected.port(), "DeviceIDs=A1\r\n") +
            Section("Stuck", stuck.port(), "DeviceIDs=<all>\r\nStatusCmdFormat=devid;" + padding + "\r\n") +
            Section("Down", downPort, "DeviceIDs=<all>\r\n"),
        {&connected, &stuck});
  for (int i = 0; i < 30000; ++i) host_->SendStatus(MakeStatus("S" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  host_->UnInitialize();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace larkway
