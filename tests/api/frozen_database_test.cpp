// The whole library with a database that stops answering while its
// connections stay open (a relay between the library and a real MariaDB
// server that stops relaying): LARKWAY_Initialize and LARKWAY_UnInitialize
// return within a few seconds, and records of devices whose names are not
// known yet are forwarded at once with the empty name. The calls that could
// block are given a generous limit, watched from another thread; one still
// blocked at the limit fails the test, and the relay is thawed to let it go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "build_tree_path.h"
#include "directory/mysql_db.h"
#include "freezing_proxy.h"
#include "library_host.h"
#include "mysql_test_server.h"
#include "test_server.h"

namespace larkway {
namespace {

using testing::BoundedCall;
using testing::FreezingProxy;
using testing::LibraryHost;
using testing::MakeStatus;
using testing::TestTcpServer;
using Clock = std::chrono::steady_clock;

// Well above the few seconds these calls may take, well below forever.
constexpr int kLimitMs = 10000;
// Records of new devices handed over while the database is frozen, and over
// how long.
constexpr int kNewDevices = 980;
constexpr int kFeedMs = 5000;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The commands received, each without its end flag.
std::vector<std::string> Commands(TestTcpServer& server) {
  std::vector<std::string> commands;
  const std::string all = server.AllReceived();
  size_t start = 0;
  for (size_t end; (end = all.find('#', start)) != std::string::npos; start = end + 1)
    commands.push_back(all.substr(start, end - start));
  return commands;
}

size_t CountWithPrefix(TestTcpServer& server, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& c : Commands(server))
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

bool Received(TestTcpServer& server, const std::string& command) {
  for (const std::string& c : Commands(server))
    if (c == command) return true;
  return false;
}

class FrozenDatabaseLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    LARKWAY_REQUIRE_MYSQL();
    server_ = *testing::SharedMySqlServer();
    proxy_ = std::make_unique<FreezingProxy>(static_cast<uint16_t>(server_.port));
    ASSERT_TRUE(proxy_->Listening());
    ASSERT_TRUE(testing::ConnectTo(writer_, server_)) << ToAnsi(writer_.LastError());
    host_ = std::make_unique<LibraryHost>(testing::BuildTreePath(LARKWAY_LIBRARY_PATH));
    // One server whose status commands carry the device's name.
    host_->WriteConfiguration("[Settings]\r\n[Named]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" +
                              std::to_string(upstream_.port()) +
                              "\r\nDeviceIDs=<all>\r\nMaxPackage=20\r\nStatusCmdFormat=ft;devid;devname\r\n");
    host_->WriteDatabaseSettings("[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=" + std::to_string(proxy_->port()) +
                                 "\r\nDBUSR=" + server_.user + "\r\nDBPWD=" + server_.password +
                                 "\r\nDBNAME=" + server_.database + "\r\n");
    ASSERT_TRUE(host_->Load());
  }

  void TearDown() override {
    if (proxy_) proxy_->Thaw();
    host_.reset();
    std::string escaped;
    for (const std::string& id : named_)
      if (writer_.EscapeString(id, escaped)) delete writer_.Query("delete from qmx_dev where idno='" + escaped + "'");
  }

  void Name(const std::string& id, const char* name) {
    named_.push_back(id);
    ASSERT_TRUE(testing::SetDeviceName(writer_, id, name)) << ToAnsi(writer_.LastError());
  }

  // LARKWAY_Initialize, timed; then waits for the upstream connection.
  void Initialize(const char* title) {
    const BoundedCall call = testing::RunOrThaw(*proxy_, [&] { host_->Initialize(); }, kLimitMs);
    std::printf("[%s] LARKWAY_Initialize took %lld ms\n", title, call.ms);
    EXPECT_TRUE(call.returned) << "LARKWAY_Initialize still blocked after " << kLimitMs << " ms";
    ASSERT_TRUE(upstream_.WaitForConnections(1)) << host_->LogText();
  }

  void UnInitialize(const char* title) {
    const BoundedCall call = testing::RunOrThaw(*proxy_, [&] { host_->UnInitialize(); }, kLimitMs);
    std::printf("[%s] LARKWAY_UnInitialize took %lld ms\n", title, call.ms);
    EXPECT_TRUE(call.returned) << "LARKWAY_UnInitialize still blocked after " << kLimitMs << " ms";
  }

  // Hands over one status record each of kNewDevices devices never seen
  // before (ids `prefix`0 ...), evenly over kFeedMs, and checks that they are
  // all forwarded, with the empty name, while the database stays frozen.
  void FeedNewDevices(const std::string& prefix, const char* title) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kNewDevices; ++i) {
      host_->SendStatus(MakeStatus(prefix + std::to_string(i)));
      std::this_thread::sleep_until(start + std::chrono::milliseconds(kFeedMs * (i + 1) / kNewDevices));
    }
    const size_t inFeed = CountWithPrefix(upstream_, "ft;" + prefix);
    upstream_.WaitUntil([&] { return CountWithPrefix(upstream_, "ft;" + prefix) >= kNewDevices; }, kLimitMs);
    const size_t all = CountWithPrefix(upstream_, "ft;" + prefix);
    std::printf("[%s] records of new devices forwarded with the database frozen: %zu of %d within %d ms, "
                "%zu within %lld ms\n",
                title, inFeed, kNewDevices, kFeedMs, all, MsSince(start));
    EXPECT_TRUE(proxy_->Frozen());
    EXPECT_EQ(all, static_cast<size_t>(kNewDevices));
    // Without a name the field holds one blank.
    EXPECT_TRUE(Received(upstream_, "ft;" + prefix + "0; ")) << upstream_.AllReceived().substr(0, 200);
  }

  testing::MySqlServerInfo server_;
  xMySQLDB writer_;
  std::unique_ptr<FreezingProxy> proxy_;
  TestTcpServer upstream_;
  std::unique_ptr<LibraryHost> host_;
  std::vector<std::string> named_;
};

// A unique device id of digits after the prefix: a device id becomes part of
// the command before the template's later placeholder words are replaced, so
// hex letters could spell one of them ("acc").
std::string UniqueDeviceId(const std::string& prefix) {
  const std::string name = testing::UniqueName(prefix);
  return prefix + std::to_string(std::stoull(name.substr(name.rfind('_') + 1), nullptr, 16));
}

// Frozen from before the start to after the stop.
TEST_F(FrozenDatabaseLibrary, StartForwardAndStopWhileFrozen) {
  proxy_->Freeze();
  Initialize("frozen throughout");
  if (HasFatalFailure()) return;
  FeedNewDevices("FA", "frozen throughout");
  UnInitialize("frozen throughout");
}

// Answering at the start: a known device's first record carries its name.
// Then frozen: new devices are forwarded without names; back: a new device's
// name comes with a later record; frozen again for the stop.
TEST_F(FrozenDatabaseLibrary, FreezesAndComesBackWhileRecordsFlow) {
  const std::string known = UniqueDeviceId("K");
  const std::string later = UniqueDeviceId("L");
  Name(known, "Known");
  Name(later, "Later");
  Initialize("frozen in between");
  if (HasFatalFailure()) return;
  host_->SendStatus(MakeStatus(known));
  ASSERT_TRUE(upstream_.WaitUntil([&] { return !Commands(upstream_).empty(); }));
  EXPECT_EQ(Commands(upstream_).front(), "ft;" + known + ";Known");

  proxy_->Freeze();
  FeedNewDevices("FB", "frozen in between");
  host_->SendStatus(MakeStatus(known));  // from memory
  EXPECT_TRUE(upstream_.WaitUntil([&] { return CountWithPrefix(upstream_, "ft;" + known + ";Known") == 2; }))
      << "a known device's record waited for the database";

  proxy_->Thaw();
  const Clock::time_point thawed = Clock::now();
  bool named = false;
  while (!named && MsSince(thawed) < 20000) {
    host_->SendStatus(MakeStatus(later));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    named = Received(upstream_, "ft;" + later + ";Later");
  }
  EXPECT_TRUE(named) << "the name did not come after the database returned";
  std::printf("[frozen in between] a new device's name came %lld ms after the database returned\n",
              MsSince(thawed));

  proxy_->Freeze();
  host_->SendStatus(MakeStatus(UniqueDeviceId("H")));  // its name is being read as the stop comes
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  UnInitialize("frozen in between");
}

}  // namespace
}  // namespace larkway
