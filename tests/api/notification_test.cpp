// The notification road as a host sees it: messages published on the
// key-value channel reach an upstream server as commands, through the library
// loaded by path. Natively against a real Redis server (with the hiredis
// libRedis) and, on both platforms, through the libRedis test double.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "config/server_settings.h"
#include "sender/command_builder.h"
#include "libredis_double_control.h"
#include "build_tree_path.h"
#include "library_host.h"
#include "notify_test_support.h"
#include "test_server.h"

#if LARKWAY_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

namespace larkway {
namespace {

using namespace notify_test;
using testing::LibraryHost;
using testing::TestTcpServer;

std::filesystem::path BuiltPath(const char* path) { return testing::BuildTreePath(path); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What a sender with default settings (comma form, alarms on) writes for the
// messages: decoded here by the same decoder and formatted by the same
// builders, linked into the test.
std::string ExpectedCommands(const std::vector<std::string>& messages) {
  CaptureQueue capture;
  for (const auto& m : messages) DecodeBuffer(*Buffer(m), capture.road);
  ServerSettings settings;
  settings.SendAlarm = true;
  std::string out;
  for (QueueItem& item : capture.TakeAll()) {
    if (item.kind == QUEUE_ITEM_STATUS) BuildStatusCommand(settings, nullptr, nullptr, out, item);
    if (item.kind == QUEUE_ITEM_ALARM) BuildAlarmCommand(settings, nullptr, out, item);
  }
  return out;
}

// Publishes on the channel through one of the two key-value back ends.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // The libRedis to put beside the library, and the [Redis] settings.
  virtual std::filesystem::path Library() = 0;
  virtual std::string RedisSection() = 0;
  // Called once the library is loaded into the deployment folder.
  virtual void Attach(const std::filesystem::path& copy) {}
  virtual bool Publish(const std::string& message) = 0;
};

class DoublePublisher : public Publisher {
 public:
  ~DoublePublisher() override {
    if (module_) platform::FreeSharedLibrary(module_);
  }
  std::filesystem::path Library() override { return BuiltPath(LIBREDIS_DOUBLE_PATH); }
  std::string RedisSection() override { return "[Redis]\r\nIP=127.0.0.1\r\nPort=1\r\nPwd=x\r\nDB=0\r\n"; }
  void Attach(const std::filesystem::path& copy) override {
    // The same file the forwarder loads from its folder: one module, one double.
    module_ = platform::LoadSharedLibrary(copy.wstring());
    ASSERT_NE(module_, nullptr);
    publish_ = reinterpret_cast<decltype(publish_)>(platform::SharedLibrarySymbol(module_, "LIBREDIS_Double_Publish"));
    setResult_ =
        reinterpret_cast<decltype(setResult_)>(platform::SharedLibrarySymbol(module_, "LIBREDIS_Double_SetResult"));
    count_ = reinterpret_cast<decltype(count_)>(platform::SharedLibrarySymbol(module_, "LIBREDIS_Double_Count"));
  }
  bool Publish(const std::string& message) override {
    return publish_ && publish_(message.data(), static_cast<int32_t>(message.size())) > 0;
  }
  void SetResult(const char* what, int result) { setResult_(what, result); }
  int Count(const char* what) { return count_(what); }

 private:
  void* module_ = nullptr;
  int (*publish_)(const char*, int32_t) = nullptr;
  void (*setResult_)(const char*, int) = nullptr;
  int (*count_)(const char*) = nullptr;
};

#if LARKWAY_HAVE_HIREDIS
class RedisPublisher : public Publisher {
 public:
  RedisPublisher(std::string host, int port, std::string password)
      : host_(std::move(host)), port_(port), password_(std::move(password)) {}
  ~RedisPublisher() override {
    if (context_) redisFree(context_);
  }
  std::filesystem::path Library() override { return BuiltPath(LIBREDIS_HIREDIS_PATH); }
  std::string RedisSection() override {
    return "[Redis]\r\nIP=" + host_ + "\r\nPort=" + std::to_string(port_) + "\r\nPwd=" + password_ + "\r\nDB=0\r\n";
  }
  bool Publish(const std::string& message) override {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!context_ && !Connect()) return false;
      auto* reply = static_cast<redisReply*>(
          redisCommand(context_, "PUBLISH GW_NOTIFY_G %b", message.data(), message.size()));
      if (reply) {
        const bool delivered = reply->type == REDIS_REPLY_INTEGER && reply->integer > 0;
        freeReplyObject(reply);
        return delivered;
      }
      redisFree(context_);
      context_ = nullptr;
    }
    return false;
  }

 private:
  bool Connect() {
    context_ = redisConnect(host_.c_str(), port_);
    if (!context_ || context_->err) return false;
    auto* reply = static_cast<redisReply*>(redisCommand(context_, "AUTH %s", password_.c_str()));
    if (reply) freeReplyObject(reply);
    return true;
  }
  std::string host_;
  int port_;
  std::string password_;
  redisContext* context_ = nullptr;
};
#endif

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<LibraryHost>(BuiltPath(LARKWAY_LIBRARY_PATH)); }
  void TearDown() override { host_.reset(); }

  // Lays out the deployment with the publisher's libRedis, starts the library
  // and waits for the upstream connection.
  void Start(Publisher& publisher, TestTcpServer& server, int subscribe = 1) {
    const auto copy = host_->CopyToBin(publisher.Library());
    publisher.Attach(copy);
    host_->WriteDatabaseSettings("[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=1\r\nDBUSR=x\r\nDBPWD=x\r\nDBNAME=x\r\n" +
                                 publisher.RedisSection());
    host_->WriteConfiguration(Configuration(server, subscribe));
    ASSERT_TRUE(host_->Load());
    host_->Initialize();
    ASSERT_TRUE(server.WaitForConnections(1));
  }

  static std::string Configuration(TestTcpServer& server, int subscribe) {
    return "[Settings]\r\nSubscribeJT808=" + std::to_string(subscribe) +
           "\r\n[Up]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::to_string(server.port()) +
           "\r\nDeviceIDs=<all>\r\nSendAlarm=1\r\nAlarmTypes=<all>\r\n";
  }

  // Publishes until the subscription is up (a message published before the
  // subscription exists reaches nobody), then the rest.
  bool PublishAll(Publisher& publisher, const std::vector<std::string>& messages) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!publisher.Publish(messages.front())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (size_t i = 1; i < messages.size(); ++i)
      if (!publisher.Publish(messages[i])) return false;
    return true;
  }

  void RoadFromPublishToUpstream(Publisher& publisher) {
    TestTcpServer server;
    Start(publisher, server);
    Position withItems;
    withItems.items = Item(0x01, Bytes<uint32_t>(123456)) + Item(0x03, Bytes<uint16_t>(655));
    Position noFix;
    noFix.status = 0x1;  // ACC on, not positioned
    const std::vector<std::string> messages = {
        PositionMessage("N100", withItems),
        AlarmMessage("N100", AlarmRecord("N100")),
        Message(0x12345678, "N100", std::string(40, 'x')),  // another type: ignored
        PositionMessage("N101"),
        PositionMessage("N102", noFix),
        Message(kNotifyPositionReport, "N103", PositionBody(Position()).substr(0, 88)),
    };
    // One command per message that yields a record: N100's position and
    // alarm, N101, and the 88-byte body of N103; the other type and the
    // report without a fix give none.
    std::vector<std::string> expected;
    size_t total = 0;
    for (const auto& m : messages) {
      const std::string e = ExpectedCommands({m});
      if (!e.empty()) expected.push_back(e);
      total += e.size();
    }
    ASSERT_EQ(expected.size(), 4u);
    // The decoded position of N100 reads as its comma command should.
    EXPECT_EQ(expected[0].rfind("N100,20200517134559,114.254321,30.512345,62.5,359,52,-1,2,", 0), 0u) << expected[0];
    ASSERT_TRUE(PublishAll(publisher, messages));
    ASSERT_TRUE(server.WaitForBytes(total)) << server.AllReceived();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Messages are decoded by several threads, so commands of different
    // messages may arrive in any order; each arrives whole. (The first one may
    // have been published more than once while the subscription came up.)
    const std::string got = server.AllReceived();
    for (const auto& e : expected) EXPECT_NE(got.find(e), std::string::npos) << e;
    EXPECT_LE(got.size() - total, expected[0].size() * 50);
  }

  std::unique_ptr<LibraryHost> host_;
};

TEST_F(Notifications, DoubleCarriesPublishedMessagesToTheUpstream) {
  DoublePublisher publisher;
  RoadFromPublishToUpstream(publisher);
}

TEST_F(Notifications, SwitchedOffAtRunTimeDecodedMessagesAreDropped) {
  DoublePublisher publisher;
  TestTcpServer server;
  Start(publisher, server);
  ASSERT_TRUE(PublishAll(publisher, {PositionMessage("ON1")}));
  const std::string first = ExpectedCommands({PositionMessage("ON1")});
  ASSERT_TRUE(server.WaitForBytes(first.size()));
  host_->WriteConfiguration(Configuration(server, 0));
  testing::AdvanceLibraryClock(30001);
  ASSERT_TRUE(host_->WaitForLog("] xDispatchThread::Execute Current queue size", 1, 5000));
  ASSERT_TRUE(publisher.Publish(PositionMessage("OFF1")));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.AllReceived().find("OFF1"), std::string::npos);
  // Started with the switch on, the subscription is still ended with the library.
  host_->UnInitialize();
  EXPECT_EQ(publisher.Count("active"), 0);
}

TEST_F(Notifications, FailedBeginIsReportedOnTheConsole) {
  DoublePublisher publisher;
  TestTcpServer server;
  const auto copy = host_->CopyToBin(publisher.Library());
  publisher.Attach(copy);
  publisher.SetResult("SubscribeBeginEx", 1);
  host_->WriteDatabaseSettings(publisher.RedisSection());
  host_->WriteConfiguration(Configuration(server, 1));
  ASSERT_TRUE(host_->Load());
  ::testing::internal::CaptureStdout();
  host_->Initialize();
  ASSERT_TRUE(server.WaitForConnections(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  host_->UnInitialize();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("] Failed to execute init Subscriber.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Websocket Cmd Receiver started."), std::string::npos);
  EXPECT_EQ(publisher.Count("SubscribeEx"), 0);
}

// The key-value client library is loaded and initialised for the whole run
// of the library, whether or not the subscription is switched on, and freed
// (once per load) when the library stops.
TEST_F(Notifications, ClientLibraryIsLoadedFromStartToStopWhateverTheSwitch) {
  for (int subscribe : {0, 1}) {
    SCOPED_TRACE(subscribe);
    host_ = std::make_unique<LibraryHost>(BuiltPath(LARKWAY_LIBRARY_PATH));
    DoublePublisher publisher;
    TestTcpServer server;
    Start(publisher, server, subscribe);
    if (subscribe == 0) {
      EXPECT_EQ(publisher.Count("Init"), 1);
      EXPECT_EQ(publisher.Count("SubscribeBeginEx"), 0);
    } else {
      ASSERT_TRUE(PublishAll(publisher, {PositionMessage("UP1")}));  // the subscription is up
    }
    EXPECT_EQ(publisher.Count("Free"), 0);
    host_->UnInitialize();
    EXPECT_GE(publisher.Count("Init"), 1);
    EXPECT_EQ(publisher.Count("Free"), publisher.Count("Init"));
    host_.reset();
  }
}

#if LARKWAY_HAVE_HIREDIS
bool HaveRedis() { return !Env("LARKWAY_TEST_REDIS_PORT").empty(); }

TEST_F(Notifications, RealRedisCarriesPublishedMessagesToTheUpstream) {
  if (!HaveRedis()) GTEST_SKIP() << "no test Redis server (LARKWAY_TEST_REDIS_* not set)";
  RedisPublisher publisher(Env("LARKWAY_TEST_REDIS_HOST"), std::atoi(Env("LARKWAY_TEST_REDIS_PORT").c_str()),
                           Env("LARKWAY_TEST_REDIS_PWD"));
  RoadFromPublishToUpstream(publisher);
}

TEST_F(Notifications, WrongPasswordGivesTheInitLine) {
  if (!HaveRedis()) GTEST_SKIP() << "no test Redis server (LARKWAY_TEST_REDIS_* not set)";
  RedisPublisher publisher(Env("LARKWAY_TEST_REDIS_HOST"), std::atoi(Env("LARKWAY_TEST_REDIS_PORT").c_str()),
                           "wrong-password");
  TestTcpServer server;
  host_->CopyToBin(publisher.Library());
  host_->WriteDatabaseSettings(publisher.RedisSection());
  host_->WriteConfiguration(Configuration(server, 1));
  ASSERT_TRUE(host_->Load());
  ::testing::internal::CaptureStdout();
  host_->Initialize();
  ASSERT_TRUE(server.WaitForConnections(1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  host_->UnInitialize();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("] Failed to execute init Subscriber.\n"), std::string::npos) << out;
}

TEST_F(Notifications, RedisRestartDuringTheSubscriptionIsSurvived) {
  const std::string script = Env("LARKWAY_TEST_REDIS_SCRIPT");
  if (!HaveRedis() || script.empty()) GTEST_SKIP() << "no test Redis server script";
  // A server of this test's own, so that restarting it disturbs nobody else.
  const std::string dir = host_->root().string() + "/redis";
  const std::string start = "bash " + script + " start " + dir + " > " + dir + ".env";
  ASSERT_EQ(std::system(start.c_str()), 0);
  std::string env;
  {
    std::ifstream in(dir + ".env");
    std::stringstream ss;
    ss << in.rdbuf();
    env = ss.str();
  }
  auto value = [&](const std::string& name) {
    const size_t at = env.find(name + "=");
    if (at == std::string::npos) return std::string();
    size_t begin = at + name.size() + 1, end = env.find('\n', begin);
    std::string v = env.substr(begin, end - begin);
    if (!v.empty() && (v.front() == '\'' || v.front() == '"')) v = v.substr(1, v.size() - 2);
    return v;
  };
  RedisPublisher publisher(value("LARKWAY_TEST_REDIS_HOST"), std::atoi(value("LARKWAY_TEST_REDIS_PORT").c_str()),
                           value("LARKWAY_TEST_REDIS_PWD"));
  TestTcpServer server;
  Start(publisher, server);
  ASSERT_TRUE(PublishAll(publisher, {PositionMessage("BEFORE")}));
  ASSERT_TRUE(server.WaitUntil([&] { return server.AllReceived().find("BEFORE,") != std::string::npos; }));
  ASSERT_EQ(std::system(("bash " + script + " stop " + dir + " > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("bash " + script + " start " + dir + " > /dev/null").c_str()), 0);
  ASSERT_TRUE(PublishAll(publisher, {PositionMessage("AFTER")}));
  EXPECT_TRUE(server.WaitUntil([&] { return server.AllReceived().find("AFTER,") != std::string::npos; }));
  host_->UnInitialize();
  std::system(("bash " + script + " destroy " + dir + " > /dev/null 2>&1").c_str());
}
#endif

}  // namespace
}  // namespace larkway
