// libRedis on hiredis against a real Redis server: the shared test server of
// LARKWAY_TEST_REDIS_HOST/_PORT/_PWD, and for the restart a server of the
// test's own started with LARKWAY_TEST_REDIS_SCRIPT (scripts/redis-server.sh).
// The messages are published with hiredis directly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

#include "libredis_loader.h"

namespace larkway::libredis_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns an empty string for an unset variable, so callers detect a missing setting by emptiness,
// or by the 0 that atoi gives for a port.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Connection settings of one Redis server; a port of 0 marks a server that is unknown or did not
// start, which OwnServer::ok relies on.
struct Server {
  std::string host;
  uint32_t port = 0;
  std::string password;
};

// Milliseconds on the monotonic clock since `since`; every timing bound in these tests is measured
// with it.
long long ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A channel that no other test (nor another run) uses.
std::string UniqueChannel(const char* what) {
  // The atomic counter keeps concurrent calls in one process distinct, and the process id
  // separates runs: the third call in process 4242 with "busy" gives GW_NOTIFY_test_busy_4242_3.
  static std::atomic<int> next{0};
  return std::string("GW_NOTIFY_test_") + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++next);
}

// A port on loopback where nobody listens.
uint32_t ClosedPort() {
  // Binding to port 0 makes the system pick a free loopback port, which getsockname reads back;
  // closing the socket leaves nothing listening there. If bind or getsockname fails the result
  // stays 0.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  uint32_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(s);
  return port;
}

// Publishes with a hiredis connection of its own.
class Publisher {
 public:
  // The 10 s timeout covers the connect and, through redisSetTimeout, every later command; ok_
  // becomes true only when AUTH answers with a status reply, so a failed connect or a rejected
  // password leaves it false.
  explicit Publisher(const Server& server) {
    timeval timeout{10, 0};
    context_ = redisConnectWithTimeout(server.host.c_str(), static_cast<int>(server.port), timeout);
    if (!context_ || context_->err) return;
    redisSetTimeout(context_, timeout);
    auto* reply = static_cast<redisReply*>(redisCommand(context_, "AUTH %s", server.password.c_str()));
    ok_ = reply && reply->type == REDIS_REPLY_STATUS;
    if (reply) freeReplyObject(reply);
  }
  ~Publisher() {
    if (context_) redisFree(context_);
  }
  bool ok() const { return ok_; }

  // The number of subscribers that received the message, -1 on failure.
  long long Publish(const std::string& channel, const std::string& message) {
    // %b takes pointer and length, so channel and message may contain NUL bytes; PUBLISH answers
    // with the integer count of receivers.
    auto* reply = static_cast<redisReply*>(redisCommand(context_, "PUBLISH %b %b", channel.data(), channel.size(),
                                                        message.data(), message.size()));
    long long receivers = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
    if (reply) freeReplyObject(reply);
    return receivers;
  }

  // Publishes all messages in one pipeline; true when every one was taken.
  bool PublishAll(const std::string& channel, const std::vector<std::string>& messages) {
    // Every PUBLISH is queued in the output buffer first; redisGetReply then flushes them and
    // reads one reply per message in order, so a 1000-message chunk needs one round trip instead
    // of 1000.
    for (const std::string& m : messages)
      redisAppendCommand(context_, "PUBLISH %b %b", channel.data(), channel.size(), m.data(), m.size());
    bool ok = true;
    for (size_t i = 0; i < messages.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(context_, &reply) != REDIS_OK) return false;
      ok = ok && static_cast<redisReply*>(reply)->type == REDIS_REPLY_INTEGER;
      freeReplyObject(reply);
    }
    return ok;
  }

  // Publishes `probe` until a subscriber receives it (at most `timeoutMs`).
  bool WaitForSubscriber(const std::string& channel, const std::string& probe, int timeoutMs) {
    // Publishes every 20 ms; probes that returned 0 reached no subscriber, and the first one
    // reporting a receiver ends the loop.
    auto start = Clock::now();
    while (ElapsedMs(start) < timeoutMs) {
      if (Publish(channel, probe) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  redisContext* context_ = nullptr;
  bool ok_ = false;
};

// A Redis server of the test's own, stopped and started through the script.
class OwnServer {
 public:
  // Does nothing unless both LARKWAY_TEST_REDIS_ROOT and _SCRIPT are set; the process id in the
  // instance directory keeps concurrent runs on separate servers.
  explicit OwnServer(const std::string& name) {
    std::string root = Env("LARKWAY_TEST_REDIS_ROOT");
    script_ = Env("LARKWAY_TEST_REDIS_SCRIPT");
    if (root.empty() || script_.empty()) return;
    dir_ = root + "/instances/" + name + "-" + std::to_string(::getpid());
    Start();
  }
  ~OwnServer() {
    // Destroys the instance only when a directory was chosen, that is when both settings were
    // present.
    if (!dir_.empty()) Run("destroy");
  }
  bool ok() const { return server_.port != 0; }
  const Server& server() const { return server_; }

  // Runs the script's start command and fills server_ from the "export KEY=value" lines of its
  // output; succeeds only when a nonzero port was found.
  bool Start() {
    std::string out;
    if (!Run("start", &out)) return false;
    auto value = [&out](const std::string& key) {
      size_t at = out.find("export " + key + "=");
      if (at == std::string::npos) return std::string();
      // Skips "export " (7 characters), the key and "=": for LARKWAY_TEST_REDIS_PORT, 23
      // characters long, the value starts 31 characters after the match. Without a trailing
      // newline find returns npos and substr takes the rest of the output.
      at += key.size() + 8;
      return out.substr(at, out.find('\n', at) - at);
    };
    server_.host = value("LARKWAY_TEST_REDIS_HOST");
    // atoi gives 0 for a missing or non-numeric port, which ok() then reports as failure.
    server_.port = static_cast<uint32_t>(std::atoi(value("LARKWAY_TEST_REDIS_PORT").c_str()));
    server_.password = value("LARKWAY_TEST_REDIS_PWD");
    return ok();
  }
  bool Stop() { return Run("stop"); }

 private:
  bool Run(const char* command, std::string* out = nullptr) {
    // Quotes script and directory for the shell and merges stderr into the captured text, so a
    // failure report shows both streams.
    std::string line = "'" + script_ + "' " + command + " '" + dir_ + "' 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return false;
    char buffer[512];
    std::string text;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    // Any nonzero wait status from pclose records a non-fatal test failure with the command line
    // and its output, and the caller gets false.
    int status = ::pclose(pipe);
    if (out) *out = text;
    if (status != 0) ADD_FAILURE() << line << ":\n" << text;
    return status == 0;
  }

  std::string script_;
  std::string dir_;
  Server server_;
};

// Loads the library under test, reads the shared server from the environment and remembers every
// handle it subscribed so TearDown can end it.
class LibRedisHiredis : public ::testing::Test {
 protected:
  // Loaded once per process by path; a missing module or entry point is caught in SetUp.
  const LibRedis& lib = LibRedis::At(LIBREDIS_HIREDIS_PATH);
  Server server;

  void SetUp() override {
    // A failed ASSERT in SetUp stops SetUp and gtest then skips the test body.
    ASSERT_NE(lib.module, nullptr) << "cannot load " << LIBREDIS_HIREDIS_PATH;
    ASSERT_TRUE(lib.init && lib.free && lib.begin && lib.subscribe && lib.end);
    server.host = Env("LARKWAY_TEST_REDIS_HOST");
    server.port = static_cast<uint32_t>(std::atoi(Env("LARKWAY_TEST_REDIS_PORT").c_str()));
    server.password = Env("LARKWAY_TEST_REDIS_PWD");
    // Without the shared server every test is skipped, including the restart test, because SetUp
    // runs before it.
    if (server.host.empty() || server.port == 0)
      GTEST_SKIP() << "no test Redis server: LARKWAY_TEST_REDIS_HOST/_PORT/_PWD are not set "
                      "(eval \"$(scripts/redis-server.sh start)\")";
  }

  void TearDown() override {
    // Ends only handles still registered; End removes a handle first, so no handle is ended twice.
    for (void* handle : handles_) lib.end(handle);
  }

  // Begins and subscribes to `channel`, handing the messages to `context`.
  void* Subscribe(const Server& s, const std::string& channel, void* context,
                  LIBREDIS_MessageCallback callback = &Collector::Callback) {
    void* handle = nullptr;
    // Database 0; begin and subscribe are checked non-fatally, and the caller's null check decides
    // whether the test goes on.
    EXPECT_EQ(lib.begin(&handle, s.host.c_str(), s.port, s.password.c_str(), 0), 0);
    if (!handle) return nullptr;
    EXPECT_EQ(lib.subscribe(handle, channel.c_str(), 1, 4096, context, callback), 0);
    // Registered after subscribing, so TearDown ends it even when the test stops early.
    handles_.push_back(handle);
    return handle;
  }

  // Ends the subscription; the time it took in milliseconds.
  long long End(void* handle) {
    // Timed so tests can bound how long SubscribeEnd blocks; unregistering keeps TearDown from
    // ending the handle again.
    auto start = Clock::now();
    EXPECT_EQ(lib.end(handle), 0);
    std::erase(handles_, handle);
    return ElapsedMs(start);
  }

  // Handles begun in this test and not yet ended.
  std::vector<void*> handles_;
};

TEST_F(LibRedisHiredis, DeliversBinaryMessagesWholeAndInOrder) {
  Publisher publisher(server);
  ASSERT_TRUE(publisher.ok());
  std::string channel = UniqueChannel("binary");
  Collector collector;
  ASSERT_NE(Subscribe(server, channel, &collector), nullptr);

  std::vector<std::string> messages = BinaryMessages();
  // The subscription is confirmed when SubscribeEx returns: nothing is lost.
  for (const std::string& m : messages) ASSERT_EQ(publisher.Publish(channel, m), 1);
  ASSERT_TRUE(collector.WaitFor(messages.size(), 10000));
  // Compared byte for byte and in order: empty messages, embedded NULs, all 256 byte values and
  // the 70000-byte message.
  EXPECT_EQ(collector.Messages(), messages);
  // Other channels do not reach the callback.
  EXPECT_EQ(publisher.Publish(UniqueChannel("other"), "elsewhere"), 0);
}

TEST_F(LibRedisHiredis, BeginFailsPromptlyOnABadServerOrCredentials) {
  struct Case {
    const char* what;
    const char* host;
    uint32_t port;
    std::string password;
    int32_t database;
    bool succeeds;
  };
  // Every case must return within 2 s; only the right password on database 0 or 5 is expected to
  // succeed.
  const Case cases[] = {
      {"right password", server.host.c_str(), server.port, server.password, 0, true},
      {"another database", server.host.c_str(), server.port, server.password, 5, true},
      {"wrong password", server.host.c_str(), server.port, server.password + "x", 0, false},
      {"no password", server.host.c_str(), server.port, "", 0, false},
      {"no password, another database", server.host.c_str(), server.port, "", 3, false},
      {"database out of range", server.host.c_str(), server.port, server.password, 100000, false},
      {"negative database", server.host.c_str(), server.port, server.password, -1, false},
      {"nobody listening", "127.0.0.1", ClosedPort(), server.password, 0, false},
      {"port 0", "127.0.0.1", 0, server.password, 0, false},
      {"port out of range", "127.0.0.1", 70000, server.password, 0, false},
      {"empty host", "", server.port, server.password, 0, false},
      {"no host", nullptr, server.port, server.password, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as a non-null value so a failing call must write null back rather than leave the
    // pointer untouched.
    void* handle = reinterpret_cast<void*>(1);
    auto start = Clock::now();
    int result = lib.begin(&handle, c.host, c.port, c.password.c_str(), c.database);
    EXPECT_LT(ElapsedMs(start), 2000);
    if (c.succeeds) {
      EXPECT_EQ(result, 0);
      EXPECT_NE(handle, nullptr);
      // These handles are not in handles_, so each successful one is ended here.
      EXPECT_EQ(lib.end(handle), 0);
    } else {
      EXPECT_NE(result, 0);
      EXPECT_EQ(handle, nullptr);
    }
  }
  // A null out-parameter must be rejected.
  EXPECT_NE(lib.begin(nullptr, server.host.c_str(), server.port, server.password.c_str(), 0), 0);
}

TEST_F(LibRedisHiredis, BeginGivesUpOnAServerThatNeverAnswers) {
  // The system accepts the connection; nobody reads from it or answers.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The kernel completes the TCP handshake from the backlog of 4, but nothing accepts, reads or
  // answers, so begin can only stop on its own timeout, which must come within 8 s.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  void* handle = nullptr;
  auto start = Clock::now();
  EXPECT_NE(lib.begin(&handle, "127.0.0.1", ntohs(address.sin_port), "secret", 0), 0);
  EXPECT_LT(ElapsedMs(start), 8000);
  EXPECT_EQ(handle, nullptr);
  ::close(listener);
}

TEST_F(LibRedisHiredis, BadCallsFailWithoutHarm) {
  Collector collector;
  void* handle = nullptr;
  int local = 0;
  ASSERT_EQ(lib.begin(&handle, server.host.c_str(), server.port, server.password.c_str(), 0), 0);
  // Registered so TearDown ends it if an assertion below stops the test.
  handles_.push_back(handle);
  // A null handle, a pointer to a local int never returned by begin, a null channel and a null
  // callback must each be rejected.
  EXPECT_NE(lib.subscribe(nullptr, "GW_NOTIFY_x", 1, 4096, &collector, &Collector::Callback), 0);
  EXPECT_NE(lib.subscribe(&local, "GW_NOTIFY_x", 1, 4096, &collector, &Collector::Callback), 0);
  EXPECT_NE(lib.subscribe(handle, nullptr, 1, 4096, &collector, &Collector::Callback), 0);
  EXPECT_NE(lib.subscribe(handle, "GW_NOTIFY_x", 1, 4096, &collector, nullptr), 0);
  std::string channel = UniqueChannel("bad");
  ASSERT_EQ(lib.subscribe(handle, channel.c_str(), 1, 4096, &collector, &Collector::Callback), 0);
  // The handle already holds one subscription, so a second one on it must fail.
  EXPECT_NE(lib.subscribe(handle, channel.c_str(), 1, 4096, &collector, &Collector::Callback), 0)
      << "a second subscription on one handle";
  EXPECT_NE(lib.end(nullptr), 0);
  EXPECT_NE(lib.end(&local), 0);
  End(handle);
  // End already removed the handle from handles_, so this second SubscribeEnd is expected to fail.
  EXPECT_NE(lib.end(handle), 0) << "a handle that was ended already";

  // A handle that was begun and never subscribed ends as well.
  ASSERT_EQ(lib.begin(&handle, server.host.c_str(), server.port, server.password.c_str(), 0), 0);
  // Not in handles_, so this handle is ended here directly.
  EXPECT_EQ(lib.end(handle), 0);
}

TEST_F(LibRedisHiredis, InitAndFreeMayBeCalledRepeatedly) {
  // Three Init and four Free calls must all return 0, so a Free without a matching Init is
  // accepted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lib.init(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lib.free(), 0);
  Publisher publisher(server);
  ASSERT_TRUE(publisher.ok());
  std::string channel = UniqueChannel("init");
  Collector collector;
  lib.init();
  void* handle = Subscribe(server, channel, &collector);
  ASSERT_NE(handle, nullptr);
  // After this Init/Free pair one Init is still unmatched, and the next publish checks that the
  // subscription keeps delivering.
  EXPECT_EQ(lib.init(), 0);
  EXPECT_EQ(lib.free(), 0);
  EXPECT_EQ(publisher.Publish(channel, "still there"), 1);
  ASSERT_TRUE(collector.WaitFor(1, 10000));

  // The last Free ends what was left running.
  EXPECT_EQ(lib.free(), 0);
  // The last Free is expected to have ended the handle already; it is taken out of handles_ so
  // TearDown does not end it again.
  EXPECT_NE(lib.end(handle), 0) << "ended by the last Free already";
  std::erase(handles_, handle);
  // The server may still count the subscriber for a moment; retries up to 100 times, 20 ms apart,
  // until PUBLISH reports 0 receivers.
  for (int i = 0; i < 100 && publisher.Publish(channel, "gone") != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(publisher.Publish(channel, "gone"), 0);
  // Only "still there" may have arrived; nothing published after the last Free reaches the
  // callback.
  EXPECT_EQ(collector.Size(), 1u);
}

TEST_F(LibRedisHiredis, SubscribeEndIsPromptAndNoCallbackFollows) {
  // Idle: the receive thread waits for data and must not hold SubscribeEnd up.
  Collector idleCollector;
  void* idle = Subscribe(server, UniqueChannel("idle"), &idleCollector);
  ASSERT_NE(idle, nullptr);
  // Gives the receive thread time to block waiting for data before End is called.
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(End(idle), 500);

  // Busy: a slow callback under a steady stream of messages.
  struct Probe {
    // Set only after End returns, so any callback that sees it true ran after SubscribeEnd.
    std::atomic<bool> ended{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterEnd{0};
  } probe;
  // Sleeping 1 ms per message keeps the receive thread mostly inside a callback when End is
  // called.
  auto callback = [](void*, const char*, int32_t, void* context) -> int {
    auto* p = static_cast<Probe*>(context);
    if (p->ended.load()) ++p->callsAfterEnd;
    ++p->calls;
    std::this_thread::sleep_for(1ms);
    return 1;
  };
  std::string channel = UniqueChannel("busy");
  void* busy = Subscribe(server, channel, &probe, callback);
  ASSERT_NE(busy, nullptr);
  std::atomic<bool> stopPublishing{false};
  std::thread publishing([&] {
    Publisher publisher(server);
    // Publishes up to 100000 messages on a connection of its own, stopping early once the flag is
    // set after End.
    for (int i = 0; i < 100000 && !stopPublishing.load(); ++i) publisher.Publish(channel, std::to_string(i));
  });
  // Waits up to 5 s (500 × 10 ms) for 20 callbacks, so End meets a running stream.
  for (int i = 0; i < 500 && probe.calls.load() < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(probe.calls.load(), 20);
  EXPECT_LT(End(busy), 500);
  probe.ended = true;
  // Publishing goes on for 200 ms after End, so any late callback would be counted.
  std::this_thread::sleep_for(200ms);
  stopPublishing = true;
  publishing.join();
  EXPECT_EQ(probe.callsAfterEnd.load(), 0);
}

TEST_F(LibRedisHiredis, ManyMessagesArriveCompleteAndInOrder) {
  Publisher publisher(server);
  ASSERT_TRUE(publisher.ok());
  std::string channel = UniqueChannel("many");
  Collector collector;
  ASSERT_NE(Subscribe(server, channel, &collector), nullptr);
  // Sent in 100 pipelined chunks of 1000; min bounds the last chunk by the vector's end.
  constexpr int kCount = 100000;
  std::vector<std::string> messages;
  messages.reserve(kCount);
  for (int i = 0; i < kCount; ++i) messages.push_back("m" + std::to_string(i));
  for (size_t at = 0; at < messages.size(); at += 1000) {
    std::vector<std::string> chunk(messages.begin() + at, messages.begin() + std::min(at + 1000, messages.size()));
    ASSERT_TRUE(publisher.PublishAll(channel, chunk));
  }
  // Up to 120 s; on timeout the message shows how many arrived.
  ASSERT_TRUE(collector.WaitFor(messages.size(), 120000)) << collector.Size() << " of " << kCount;
  std::vector<std::string> received = collector.Messages();
  ASSERT_EQ(received.size(), messages.size());
  // ASSERT per index stops at the first mismatch and reports its position.
  for (size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(received[i], messages[i]) << "at " << i;
}

TEST_F(LibRedisHiredis, SurvivesARestartOfTheServer) {
  OwnServer own("libredis-restart");
  if (!own.ok()) GTEST_SKIP() << "LARKWAY_TEST_REDIS_SCRIPT/_ROOT are not set, or the server did not start";
  std::string channel = UniqueChannel("restart");
  Collector collector, other;
  // Two subscriptions on the test's own server: one lives through the restart, the other is ended
  // while the server is down.
  ASSERT_NE(Subscribe(own.server(), channel, &collector), nullptr);
  void* endedWhileDown = Subscribe(own.server(), UniqueChannel("down"), &other);
  ASSERT_NE(endedWhileDown, nullptr);
  {
    // Scoped so this connection is closed before the server stops.
    Publisher publisher(own.server());
    ASSERT_TRUE(publisher.ok());
    ASSERT_EQ(publisher.Publish(channel, "before"), 1);
    ASSERT_TRUE(collector.WaitFor(1, 10000));
  }

  ASSERT_TRUE(own.Stop());
  // Let the library notice and try to connect again a few times.
  std::this_thread::sleep_for(500ms);
  // Ending a subscription that is waiting to reconnect is prompt too.
  EXPECT_LT(End(endedWhileDown), 500);
  // Start reads the script's exports into server_ again, so own.server() below reflects the
  // restarted instance.
  ASSERT_TRUE(own.Start());

  Publisher publisher(own.server());
  ASSERT_TRUE(publisher.ok());
  // The library subscribes again by itself; probes tell when it has.
  ASSERT_TRUE(publisher.WaitForSubscriber(channel, "probe", 10000)) << "not subscribed again after the restart";
  std::vector<std::string> after = BinaryMessages();
  // Exactly 1 receiver each: only the restored subscription listens on this channel.
  for (const std::string& m : after) ASSERT_EQ(publisher.Publish(channel, m), 1);
  size_t firstAfter = 0;
  ASSERT_TRUE(collector.WaitFor(1, 10000));
  // Wait for everything: "before", one or more probes, then the messages.
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> got = collector.Messages();
    // Done once "before", at least one probe and all the messages are there and the last message
    // has arrived; at most 500 × 20 ms.
    if (got.size() >= after.size() + 2 && got.back() == after.back()) break;
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> got = collector.Messages();
  ASSERT_GE(got.size(), after.size() + 2);
  EXPECT_EQ(got.front(), "before");
  // BinaryMessages gives 9 messages, so with 13 collected firstAfter is 4 and got[1] to got[3]
  // must be probes.
  firstAfter = got.size() - after.size();
  for (size_t i = 1; i < firstAfter; ++i) EXPECT_EQ(got[i], "probe");
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(firstAfter), got.end()), after);
}

}  // namespace
}  // namespace larkway::libredis_test
