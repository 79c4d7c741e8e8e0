// A flood on the notification channel, seen from the host: 20 000 messages of
// 4 KB published at once on a Redis server of the test's own, through the
// library loaded by path with an upstream server that reads and discards.
// The process's resident size is sampled while the flood is decoded and read
// again after LARKWAY_UnInitialize; the figures are printed, and the bounds
// checked are generous (the machine is shared and noisy): what matters is
// that the subscription's buffers neither grow with the flood nor stay behind.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree_path.h"
#include "library_host.h"
#include "notify_test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LARKWAY_FLOOD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LARKWAY_FLOOD_SANITIZED 1
#endif
#endif

namespace larkway {
namespace {

using namespace notify_test;
using testing::LibraryHost;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Bytes of the C runtime's heap in use (not what it keeps free).
int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

double Mb(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Standard output goes to /dev/null while one lives: the library traces every
// record of a 12-digit device id on the console, hundreds of thousands of
// lines in a flood (its log file keeps the lines that matter here).
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// An upstream server that accepts connections and reads and forgets all they
// send, counting the bytes: what the senders write costs this process nothing.
class DiscardServer {
 public:
  DiscardServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 8);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        ++connections_;
        readers_.emplace_back([this, connection] {
          std::vector<char> buffer(1 << 16);
          for (;;) {
            const ssize_t n = recv(connection, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            bytes_ += static_cast<uint64_t>(n);
          }
          close(connection);
        });
      }
    });
  }
  ~DiscardServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (auto& reader : readers_) reader.join();  // the library has closed its connections by now
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> readers_;  // touched by the acceptor only, joined after it
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> bytes_{0};
};

// A Redis server of this test's own (the flood must reach no other test's
// subscription), started and destroyed with scripts/redis-server.sh.
class OwnRedis {
 public:
  explicit OwnRedis(const std::string& dir) : script_(Env("LARKWAY_TEST_REDIS_SCRIPT")), dir_(dir) {
    if (script_.empty()) return;
    const std::string start = "bash " + script_ + " start " + dir_ + " > " + dir_ + ".env";
    if (std::system(start.c_str()) != 0) return;
    std::ifstream in(dir_ + ".env");
    std::stringstream text;
    text << in.rdbuf();
    env_ = text.str();
    started_ = !Value("LARKWAY_TEST_REDIS_PORT").empty();
  }
  ~OwnRedis() {
    if (!script_.empty()) std::system(("bash " + script_ + " destroy " + dir_ + " > /dev/null 2>&1").c_str());
  }
  bool started() const { return started_; }
  std::string Value(const std::string& name) const {
    const size_t at = env_.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t begin = at + name.size() + 1, end = env_.find('\n', begin);
    std::string v = env_.substr(begin, end - begin);
    if (!v.empty() && (v.front() == '\'' || v.front() == '"')) v = v.substr(1, v.size() - 2);
    return v;
  }

 private:
  std::string script_;
  std::string dir_;
  std::string env_;
  bool started_ = false;
};

// Publishes through one connection, `count` copies of `message` pipelined in
// rounds; returns the number of subscribers reached, summed (-1 on failure).
long long PublishMany(redisContext* context, const std::string& message, int count) {
  long long reached = 0;
  const int kRound = 500;
  for (int done = 0; done < count;) {
    const int n = std::min(kRound, count - done);
    for (int i = 0; i < n; ++i)
      redisAppendCommand(context, "PUBLISH GW_NOTIFY_G %b", message.data(), message.size());
    for (int i = 0; i < n; ++i) {
      void* reply = nullptr;
      if (redisGetReply(context, &reply) != REDIS_OK || reply == nullptr) return -1;
      auto* r = static_cast<redisReply*>(reply);
      if (r->type == REDIS_REPLY_INTEGER) reached += r->integer;
      freeReplyObject(r);
    }
    done += n;
  }
  return reached;
}

// 4 KB of position reports: as many whole reports as the buffer holds, of
// devices with 12-digit ids (as terminals report them).
std::string FloodMessage() {
  std::string message;
  for (int i = 0;; ++i) {
    const std::string report = PositionMessage(std::to_string(138000000000LL + i));
    if (message.size() + report.size() > 4096) break;
    message += report;
  }
  return message;
}

TEST(NotificationFlood, ResidentSizeStaysBoundedDuringAFloodAndIsGivenBackAtTheStop) {
  LibraryHost host(testing::BuildTreePath(LARKWAY_LIBRARY_PATH));
  OwnRedis redis(host.root().string() + "/redis");
  if (!redis.started()) GTEST_SKIP() << "no Redis server of the test's own (LARKWAY_TEST_REDIS_SCRIPT not set)";
  const std::string redisHost = redis.Value("LARKWAY_TEST_REDIS_HOST");
  const int redisPort = std::atoi(redis.Value("LARKWAY_TEST_REDIS_PORT").c_str());
  const std::string password = redis.Value("LARKWAY_TEST_REDIS_PWD");

  DiscardServer upstream;
  host.CopyToBin(testing::BuildTreePath(LIBREDIS_HIREDIS_PATH));
  host.WriteDatabaseSettings("[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=1\r\nDBUSR=x\r\nDBPWD=x\r\nDBNAME=x\r\n"
                             "[Redis]\r\nIP=" + redisHost + "\r\nPort=" + std::to_string(redisPort) +
                             "\r\nPwd=" + password + "\r\nDB=0\r\n");
  host.WriteConfiguration("[Settings]\r\nSubscribeJT808=1\r\n[Up]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" +
                          std::to_string(upstream.port()) +
                          "\r\nDeviceIDs=<all>\r\nSendAlarm=1\r\nAlarmTypes=<all>\r\n");
  ASSERT_TRUE(host.Load());
  host.Initialize();

  redisContext* publisher = redisConnect(redisHost.c_str(), redisPort);
  ASSERT_TRUE(publisher != nullptr && publisher->err == 0);
  freeReplyObject(redisCommand(publisher, "AUTH %s", password.c_str()));
  // The whole flood is to reach the library: no output limit on subscribers.
  auto* reply = static_cast<redisReply*>(
      redisCommand(publisher, "CONFIG SET client-output-buffer-limit %s", "pubsub 0 0 0"));
  ASSERT_TRUE(reply != nullptr && reply->type == REDIS_REPLY_STATUS) << (reply ? reply->str : "no reply");
  freeReplyObject(reply);

  // Up once the subscription receives (and the upstream is connected).
  const std::string message = FloodMessage();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (PublishMany(publisher, PositionMessage("PROBE"), 1) < 1 || upstream.connections() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t before = ResidentBytes();
  const int64_t heapBefore = HeapInUse();

  auto quiet = std::make_unique<QuietStdout>();
  std::atomic<bool> sampling{true};
  std::atomic<int64_t> peak{before};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int64_t now = ResidentBytes();
      if (now > peak.load()) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // LARKWAY_FLOOD_MESSAGES sets another count for a longer flood.
  const std::string count = Env("LARKWAY_FLOOD_MESSAGES");
  const int kMessages = count.empty() ? 20000 : std::atoi(count.c_str());
  EXPECT_EQ(PublishMany(publisher, message, kMessages), kMessages);
  // The flood is through once the upstream has received nothing for a while.
  uint64_t last = upstream.bytes();
  auto quietSince = std::chrono::steady_clock::now();
  const auto floodDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(1500)) {
    if (std::chrono::steady_clock::now() > floodDeadline) {
      ADD_FAILURE() << "the upstream still receives after two minutes";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (upstream.bytes() != last) {
      last = upstream.bytes();
      quietSince = std::chrono::steady_clock::now();
    }
  }
  sampling = false;
  sampler.join();
  const int64_t afterFlood = ResidentBytes();

  host.UnInitialize();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t afterStop = ResidentBytes();
  const int64_t heapAfterStop = HeapInUse();
  redisFree(publisher);
  quiet.reset();

  std::printf("flood of %d x %zu bytes: resident %.1f MB before, %.1f MB at peak, %.1f MB after the flood, "
              "%.1f MB after LARKWAY_UnInitialize; heap in use %.1f MB before, %.1f MB after LARKWAY_UnInitialize; "
              "upstream received %.1f MB\n",
              kMessages, message.size(), Mb(before), Mb(peak.load()), Mb(afterFlood), Mb(afterStop), Mb(heapBefore),
              Mb(heapAfterStop), Mb(static_cast<int64_t>(upstream.bytes())));
  const std::string log = host.LogText();
  for (size_t at = log.find("CRedisSubscribeChannel"); at != std::string::npos;
       at = log.find("CRedisSubscribeChannel", at + 1)) {
    const size_t begin = log.rfind('\n', at) + 1;
    std::printf("  %s\n", log.substr(begin, log.find('\n', at) - begin).c_str());
  }

#if defined(LARKWAY_FLOOD_SANITIZED)
  GTEST_SKIP() << "the sanitizer's own memory makes the resident size meaningless: figures only";
#endif
  // What the subscription holds is bounded by its cap (about 20 MB of
  // buffers); the rest of the peak is the queues behind it and the heap's
  // own slack. Measured on a 2-core machine: 30 to 50 MB above the start
  // (65 to 95 MB while every message of the flood could be held, growing
  // with the flood).
  EXPECT_LT(peak.load() - before, int64_t{100} << 20);
  // After the stop the library holds no buffer any more: the heap in use is
  // back near where it was (measured: 3 MB above, the dispatcher's spare
  // queue nodes; 60 to 77 MB above while the pool kept every buffer).
  EXPECT_LT(heapAfterStop - heapBefore, int64_t{6} << 20);
}

}  // namespace
}  // namespace larkway
