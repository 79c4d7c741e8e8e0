// The whole library under faults, as a host sees it: loaded by path, fed by
// several host threads at a steady rate, forwarding to upstream servers on
// loopback that die, refuse, stall, cut commands short and fall silent, and
// (where the test servers exist) with its database and key-value server
// stopped and started again underneath it.
//
// Every record carries its producer (the device id) and its sequence number
// within that producer's stream (the longitude, in millionths of a degree),
// so each upstream server can check that every command arrives whole, that a
// connection carries each producer's records in order, and that nothing is
// missing. What counts as lost:
//  - a record that never arrives at a server, unless the server itself reset
//    the connection while the record's bytes sat in a kernel buffer (in the
//    server's unread input or the library's unsent output): those lie between
//    the last record read on the reset connection and the first newer one
//    read afterwards, and are counted apart ("lost at reset");
//  - the batch a broken connection cut short is written again, whole, at the
//    start of the next connection, so a record may arrive twice: allowed when
//    the repeat is among the first MaxPackage commands of a connection.
// The queue caps (3000 records in the ingestion queue, 30001 per sender) are
// not reached at these rates; their drops are counted inside the library but
// not reported anywhere a host can see, so a cap drop would show as "lost".
//
// LARKWAY_SOAK_SECONDS sets the length of the soak run (default 20).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree_path.h"
#include "config/server_settings.h"
#include "fault_sink.h"
#include "sender/command_builder.h"
#include "library_host.h"
#include "mysql_test_server.h"

#if LARKWAY_HAVE_HIREDIS
#include <hiredis/hiredis.h>

#include "notify_test_support.h"
#endif

namespace larkway {
namespace {

using testing::KeepAliveOptions;
using testing::LibraryHost;
using testing::ParsedCommand;
using testing::RecordSink;
using testing::SplitText;
using testing::StreamLedger;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string DeviceOf(int producer) { return "8000" + std::to_string(producer); }
std::string NameOf(int producer) { return "Truck-" + std::to_string(producer); }

std::string Micro(uint32_t sequence) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.6f", sequence / 1e6);
  return text;
}

// Every tenth record of a producer is an alarm, the others are status records.
bool IsAlarm(uint32_t sequence) { return sequence % 10 == 9; }

VehicleAlarmRecord AlarmOf(int producer, uint32_t sequence) {
  VehicleAlarmRecord r = testing::MakeAlarm(DeviceOf(producer), 5, "seq " + std::to_string(sequence));
  r.status.longitude = static_cast<int32_t>(sequence);
  return r;
}

std::string ExpectedAlarm(int producer, uint32_t sequence) {
  static const ServerSettings settings = [] {
    ServerSettings s;
    s.SendAlarm = true;
    return s;
  }();
  const VehicleAlarmRecord r = AlarmOf(producer, sequence);
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = QUEUE_ITEM_ALARM;
  std::memcpy(item.deviceId, r.deviceId, strnlen(r.deviceId, sizeof(item.deviceId) - 1));
  std::memcpy(item.record, &r, sizeof(r));
  std::string out;
  BuildAlarmCommand(settings, nullptr, out, item);
  if (!out.empty() && out.back() == '#') out.pop_back();
  return out;
}

// The status format of a server section, and how its commands read.
struct Format {
  bool withName = false;
  std::string padding;  // a literal tail that makes commands long

  std::string Template() const {
    std::string t = "ft;devid;longitude;latitude";
    if (withName) t += ";devname";
    if (!padding.empty()) t += ";" + padding;
    return t;
  }
  std::string Status(int producer, uint32_t sequence, const std::string& name) const {
    std::string s = "ft;" + DeviceOf(producer) + ";" + Micro(sequence) + ";39.909230";
    if (withName) s += ";" + name;
    if (!padding.empty()) s += ";" + padding;
    return s;
  }
};

// Reads a command back into producer and sequence, and checks its bytes
// against what the record must produce.
testing::CommandParser ParserFor(Format format, int producers) {
  return [format, producers](std::string_view command) {
    ParsedCommand p;
    const bool status = command.rfind("ft;", 0) == 0;
    const std::vector<std::string> f = SplitText(command, status ? ';' : ',');
    if (f.size() < 4) return p;
    const std::string& device = status ? f[1] : f[0];
    if (status && !device.empty() && device[0] == 'N') {
      // A notification: its position is the decoder's, its order is free.
      p.ordered = false;
      p.name = device;
      p.exact = command.rfind("ft;" + device + ";114.254321;30.512345", 0) == 0;
      return p;
    }
    if (device.size() != 5 || device.rfind("8000", 0) != 0) return p;
    const int producer = device[4] - '0';
    if (producer < 0 || producer >= producers) return p;
    std::string digits;
    for (char c : f[2])
      if (c != '.') digits += c;
    if (digits.empty() || digits.size() > 10) return p;
    const uint32_t sequence = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10));
    p.producer = producer;
    p.sequence = sequence;
    if (!status) {
      p.exact = IsAlarm(sequence) && command == ExpectedAlarm(producer, sequence);
      return p;
    }
    if (IsAlarm(sequence)) return p;
    // Without a name (the database gave none) the field holds one blank.
    if (command == format.Status(producer, sequence, "") ||
        (format.withName && command == format.Status(producer, sequence, " "))) {
      p.exact = true;
    } else if (format.withName && command == format.Status(producer, sequence, NameOf(producer))) {
      p.exact = true;
      p.name = NameOf(producer);
    }
    return p;
  };
}

// Moves the library's clock forward in steps, so that threads that poll keep
// their liveness fresh while those that wait for a reply see the time pass.
void AdvanceInSteps(int64_t totalMs, int64_t stepMs = 5000, int pauseMs = 150) {
  for (int64_t done = 0; done < totalMs; done += stepMs) {
    testing::AdvanceLibraryClock(std::min(stepMs, totalMs - done));
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

// Host threads that hand records over at a steady rate.
class Feeders {
 public:
  Feeders(LibraryHost& host, int producers, int ratePerProducer)
      : host_(host), handed_(static_cast<size_t>(producers)), rate_(ratePerProducer) {
    for (auto& h : handed_) h = 0;
    for (int p = 0; p < producers; ++p) threads_.emplace_back(&Feeders::Run, this, p);
  }
  ~Feeders() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  uint32_t Handed(int producer) const { return handed_[static_cast<size_t>(producer)].load(); }
  std::vector<uint32_t> AllHanded() const {
    std::vector<uint32_t> v;
    for (const auto& h : handed_) v.push_back(h.load());
    return v;
  }
  uint64_t Total() const {
    uint64_t n = 0;
    for (const auto& h : handed_) n += h.load();
    return n;
  }

 private:
  void Run(int producer) {
    auto next = Clock::now();
    const int perSlice = std::max(1, rate_ / 100);
    while (!stop_) {
      for (int i = 0; i < perSlice; ++i) {
        const uint32_t seq = handed_[static_cast<size_t>(producer)].load();
        if (IsAlarm(seq)) {
          host_.SendAlarm(AlarmOf(producer, seq));
        } else {
          host_.SendStatus(testing::MakeStatus(DeviceOf(producer), static_cast<int32_t>(seq)));
        }
        handed_[static_cast<size_t>(producer)].store(seq + 1);
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  LibraryHost& host_;
  std::vector<std::atomic<uint32_t>> handed_;
  const int rate_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

#if LARKWAY_HAVE_HIREDIS
// Publishes notifications on the library's channel.
class Publisher {
 public:
  Publisher(std::string host, int port, std::string password)
      : host_(std::move(host)), port_(port), password_(std::move(password)) {}
  ~Publisher() { Drop(); }
  // The number of subscribers that got it (0 when none or on failure).
  long long Publish(const std::string& message) {
    if (!context_ && !Connect()) return 0;
    auto* reply = static_cast<redisReply*>(
        redisCommand(context_, "PUBLISH GW_NOTIFY_G %b", message.data(), message.size()));
    if (!reply) {
      Drop();
      return 0;
    }
    const long long n = reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
    freeReplyObject(reply);
    return n;
  }
  std::string Section() const {
    return "[Redis]\r\nIP=" + host_ + "\r\nPort=" + std::to_string(port_) + "\r\nPwd=" + password_ + "\r\nDB=0\r\n";
  }

 private:
  bool Connect() {
    timeval timeout{1, 0};
    context_ = redisConnectWithTimeout(host_.c_str(), port_, timeout);
    if (!context_ || context_->err) {
      Drop();
      return false;
    }
    redisSetTimeout(context_, timeout);
    auto* reply = static_cast<redisReply*>(redisCommand(context_, "AUTH %s", password_.c_str()));
    if (reply) freeReplyObject(reply);
    return true;
  }
  void Drop() {
    if (context_) redisFree(context_);
    context_ = nullptr;
  }
  std::string host_;
  int port_;
  std::string password_;
  redisContext* context_ = nullptr;
};

// Publishes one notification every `periodMs` from its own thread and keeps
// the device ids of those a subscriber received.
class NotificationStream {
 public:
  NotificationStream(Publisher& publisher, int periodMs, std::string prefix = "N")
      : publisher_(publisher), period_(periodMs), prefix_(std::move(prefix)) {
    thread_ = std::thread([this] {
      int k = 0;
      while (!stop_) {
        const std::string id = prefix_ + std::to_string(k++);
        if (publisher_.Publish(notify_test::PositionMessage(id)) > 0) {
          std::lock_guard<std::mutex> guard(mutex_);
          delivered_.push_back(id);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(period_));
      }
    });
  }
  ~NotificationStream() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Delivered() {
    std::lock_guard<std::mutex> guard(mutex_);
    return delivered_;
  }

 private:
  Publisher& publisher_;
  const int period_;
  const std::string prefix_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> delivered_;
  std::thread thread_;
};

#endif

#if LARKWAY_HAVE_HIREDIS
// A Redis server of the test's own, started and stopped through the script.
class PrivateRedis {
 public:
  PrivateRedis() {
    const std::string root = Env("LARKWAY_TEST_REDIS_ROOT");
    script_ = Env("LARKWAY_TEST_REDIS_SCRIPT");
    if (!root.empty()) dir_ = root + "/instances/" + testing::UniqueName("fault");
  }
  ~PrivateRedis() {
    if (!dir_.empty()) Run("destroy");
  }
  bool Usable() const { return !script_.empty() && !dir_.empty(); }
  bool Start() {
    if (!Run("start")) return false;
    std::ifstream in(dir_ + "/env");
    std::string line;
    while (std::getline(in, line)) {
      auto value = [&](const std::string& key) -> std::string {
        const std::string prefix = "export LARKWAY_TEST_REDIS_" + key + "=";
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
      };
      if (!value("PORT").empty()) port_ = std::atoi(value("PORT").c_str());
      if (!value("PWD").empty()) password_ = value("PWD");
    }
    return port_ != 0;
  }
  bool Stop() { return Run("stop"); }
  int port() const { return port_; }
  const std::string& password() const { return password_; }

 private:
  bool Run(const std::string& command) {
    const std::string line = "bash '" + script_ + "' " + command + " '" + dir_ + "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  std::string script_, dir_, password_;
  int port_ = 0;
};
#endif

// One upstream server section with its sink and its ledger.
struct Upstream {
  Upstream(std::string name, Format f, int producers, int maxPackage, bool heartbeat)
      : format(std::move(f)),
        maxPackage(maxPackage),
        heartbeat(heartbeat),
        ledger(producers, maxPackage, ParserFor(format, producers)),
        sink(std::move(name), ledger) {}
  std::string Section() const {
    return "[" + sink.label() + "]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::to_string(sink.port()) +
           "\r\nDeviceIDs=<all>\r\nSendAlarm=1\r\nAlarmTypes=<all>\r\nStatusCmdFormat=" + format.Template() +
           "\r\nMaxPackage=" + std::to_string(maxPackage) + "\r\nNeedHeartBeat=" + (heartbeat ? "1" : "0") + "\r\n";
  }
  Format format;
  int maxPackage;
  bool heartbeat;
  StreamLedger ledger;
  RecordSink sink;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<LibraryHost>(testing::BuildTreePath(LARKWAY_LIBRARY_PATH));
  }
  void TearDown() override { host_.reset(); }

  void Add(std::string name, Format format, int maxPackage, bool heartbeat = false) {
    ups_.push_back(std::make_unique<Upstream>(std::move(name), std::move(format), kProducers, maxPackage, heartbeat));
  }

  // Writes the configuration, loads and initialises the library and waits
  // for every upstream connection. `redis` is the [Redis] section, if any.
  void Start(const std::string& databaseIni, bool subscribe) {
    std::string ini = "[Settings]\r\nSendToAllSubscribedServers=1\r\nSubscribeJT808=" +
                      std::string(subscribe ? "1" : "0") + "\r\n";
    for (auto& u : ups_) ini += u->Section();
    host_->WriteConfiguration(ini);
    if (!databaseIni.empty()) host_->WriteDatabaseSettings(databaseIni);
    ASSERT_TRUE(host_->Load());
    threadsBefore_ = testing::CountThreads();
    host_->Initialize();
    for (auto& u : ups_) ASSERT_TRUE(u->sink.WaitForConnections(1, 10000)) << u->sink.label() << host_->LogText();
  }

  // Waits (advancing the library's clock past its reconnection pauses) until
  // `u` has accepted more than `before` connections.
  bool WaitForReconnect(Upstream& u, size_t before, int timeoutMs = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (u.sink.AcceptedConnections() <= before) {
      if (Clock::now() > deadline) return false;
      AdvanceInSteps(2000, 2000, 100);
    }
    return true;
  }

  // Waits until the sinks have stopped receiving (everything written arrived).
  void WaitForQuiet(int timeoutMs = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint64_t last = ~0ull;
    for (;;) {
      uint64_t total = 0;
      for (auto& u : ups_) total += u->ledger.ReceivedTotal();
      if (total == last || Clock::now() > deadline) return;
      last = total;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  }

  // Checks every ledger and prints its figures. `strict`: no reset excuse.
  void CheckLedgers(const std::vector<uint32_t>& handed, const char* title) {
    uint64_t totalHanded = 0;
    for (uint32_t h : handed) totalHanded += h;
    std::printf("[%s] records handed over: %llu (", title, static_cast<unsigned long long>(totalHanded));
    for (size_t p = 0; p < handed.size(); ++p) std::printf("%s%u", p ? " + " : "", handed[p]);
    std::printf(")\n");
    for (auto& u : ups_) {
      const StreamLedger::Totals t = u->ledger.Summarise(handed);
      std::printf(
          "[%s] %-9s received=%llu distinct=%llu duplicates=%llu (unexplained %llu) lost=%llu lost-at-reset=%llu "
          "(destroyed unread by the sink %llu) fragments=%llu resets=%llu connections=%llu notifications=%llu "
          "malformed=%llu out-of-order=%llu\n",
          title, u->sink.label().c_str(), (unsigned long long)t.received, (unsigned long long)t.distinct,
          (unsigned long long)t.duplicates, (unsigned long long)t.unexplainedDuplicates, (unsigned long long)t.lost,
          (unsigned long long)t.lostAtReset, (unsigned long long)t.destroyedBySink, (unsigned long long)t.fragments,
          (unsigned long long)t.resets, (unsigned long long)t.connections, (unsigned long long)t.notifications,
          (unsigned long long)t.malformed, (unsigned long long)t.outOfOrder);
      EXPECT_EQ(t.lost, 0u) << u->sink.label() << ": " << t.firstProblem;
      EXPECT_EQ(t.malformed, 0u) << u->sink.label() << ": " << t.firstProblem;
      EXPECT_EQ(t.outOfOrder, 0u) << u->sink.label() << ": " << t.firstProblem;
      EXPECT_EQ(t.unexplainedDuplicates, 0u) << u->sink.label();
      EXPECT_EQ(t.distinct + t.lostAtReset, totalHanded) << u->sink.label() << ": " << t.firstProblem;
      if (t.resets == 0) {
        EXPECT_EQ(t.lostAtReset, 0u) << u->sink.label();
      }
    }
  }

  // Stops the library: within a few seconds, leaving none of its threads.
  void StopAndCountThreads(const char* title) {
    const auto start = Clock::now();
    host_->UnInitialize();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("[%s] LARKWAY_UnInitialize took %lld ms\n", title, static_cast<long long>(ms));
    EXPECT_LT(ms, 5000);
    // Threads the library ends without waiting (none should) get a moment.
    int after = testing::CountThreads();
    for (int i = 0; i < 20 && after > threadsBefore_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = testing::CountThreads();
    }
    std::printf("[%s] threads before LARKWAY_Initialize %d, after LARKWAY_UnInitialize %d\n", title, threadsBefore_,
                after);
    EXPECT_LE(after, threadsBefore_);
  }

  static int CountInLog(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  static constexpr int kProducers = 2;
  std::unique_ptr<LibraryHost> host_;
  std::vector<std::unique_ptr<Upstream>> ups_;
  int threadsBefore_ = 0;
};

// Four servers, each with its own fault, under a steady load from two host
// threads (and notifications, where a Redis server is at hand).
TEST_F(Faults, UpstreamServersFailInEveryWayAndNothingAcceptedIsLost) {
  const auto began = Clock::now();
  Add("Killed", Format{}, 10);
  Add("Refusing", Format{}, 1);
  Add("Stalled", Format{false, std::string(200, 'p')}, 50);
  Add("Silent", Format{}, 5, /*heartbeat=*/true);
  Upstream& killed = *ups_[0];
  Upstream& refusing = *ups_[1];
  Upstream& stalled = *ups_[2];
  Upstream& silent = *ups_[3];
  silent.sink.SetAnswering(true);

  std::string databaseIni;
  bool subscribe = false;
#if LARKWAY_HAVE_HIREDIS
  // A key-value server of the test's own: the channel name is fixed, and
  // tests running at the same time must not hear each other's messages.
  std::unique_ptr<Publisher> publisher;
  PrivateRedis redis;
  if (redis.Usable() && redis.Start()) {
    publisher = std::make_unique<Publisher>("127.0.0.1", redis.port(), redis.password());
    host_->CopyToBin(testing::BuildTreePath(LIBREDIS_HIREDIS_PATH));
    databaseIni = "[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=1\r\nDBUSR=x\r\nDBPWD=x\r\nDBNAME=x\r\n" + publisher->Section();
    subscribe = true;
  }
#endif
  Start(databaseIni, subscribe);
  if (HasFatalFailure()) return;

  // The upstream socket asks the system to probe an idle connection.
  KeepAliveOptions keepAlive;
  ASSERT_TRUE(testing::FindKeepAlive(killed.sink.NewestPeerPort(), killed.sink.port(), keepAlive));
  EXPECT_EQ(keepAlive.enabled, 1);
  EXPECT_EQ(keepAlive.idle, 30);
  EXPECT_EQ(keepAlive.interval, 5);
  EXPECT_EQ(keepAlive.count, 4);

  Feeders feeders(*host_, kProducers, 300);
#if LARKWAY_HAVE_HIREDIS
  std::unique_ptr<NotificationStream> notes;
  // A message published before the subscription exists reaches nobody.
  if (publisher) notes = std::make_unique<NotificationStream>(*publisher, 50);
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int kills = 0, refusals = 0, stalls = 0, cuts = 0, silences = 0;

  // Stalled: stops reading now, while the other faults take their turns. Its
  // sender fills the kernel's buffers and then blocks in its write; the
  // dispatcher finds its liveness stale once the library's clock has moved a
  // minute on, and cuts the connection; the batch cut short is written again
  // on the next connection. The connection's send buffer is fixed small, as
  // on a host with little socket memory: left to grow, it takes half a
  // minute and some megabytes to fill, at a pace set by the system's probes.
  const size_t stalledBefore = stalled.sink.AcceptedConnections();
  const uint16_t stalledClient = stalled.sink.NewestPeerPort();
  ASSERT_TRUE(testing::SetSendBuffer(stalledClient, stalled.sink.port(), 64 * 1024));
  stalled.sink.SetReading(false);
  ++stalls;

  // Killed: connections reset, port closed for several connection attempts, back.
  for (int round = 0; round < 2; ++round) {
    const size_t before = killed.sink.AcceptedConnections();
    killed.sink.Kill();
    ++kills;
    AdvanceInSteps(16000, 2000, 100);  // one refused attempt and its pauses
    killed.sink.Restart();
    ASSERT_TRUE(WaitForReconnect(killed, before)) << host_->LogText();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // Refusing: drops its connection and refuses for two attempts.
  {
    const size_t before = refusing.sink.AcceptedConnections();
    refusing.sink.Refuse(/*closeOpen=*/true);
    ++refusals;
    const std::string line =
        "] Failed to connect server [ 127.0.0.1 : " + std::to_string(refusing.sink.port()) + " ], error=";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (CountInLog(host_->LogText(), line) < 2 && Clock::now() < deadline) AdvanceInSteps(2000, 2000, 100);
    EXPECT_GE(CountInLog(host_->LogText(), line), 2);
    refusing.sink.Restart();
    ASSERT_TRUE(WaitForReconnect(refusing, before)) << host_->LogText();
  }

  // Killed again, this time mid-command: it stops reading until the buffers
  // are full, then resets the connection, throwing away what it had not read.
  {
    const size_t before = killed.sink.AcceptedConnections();
    killed.sink.SetReading(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    killed.sink.CutStalled();
    ++cuts;
    killed.sink.SetReading(true);
    ASSERT_TRUE(WaitForReconnect(killed, before)) << host_->LogText();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // Stalled, continued: wait until the write is blocked (what the library has
  // written but the server not taken stops growing), unless the dispatcher
  // has already cut it while the clock moved for the faults above.
  {
    long most = -2;
    int steady = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (steady < 3 && Clock::now() < deadline && stalled.sink.AcceptedConnections() == stalledBefore) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long unsent = testing::UnsentBytes(stalledClient, stalled.sink.port());
      steady = unsent > 0 && unsent <= most ? steady + 1 : 0;
      most = std::max(most, unsent);
    }
    if (most >= 0) std::printf("[faults] stalled sender blocked with %ld bytes written and not taken\n", most);
    // The cut comes when a record is offered while the liveness is more than
    // a minute old; should the write not have been blocked yet, a further
    // minute is tried.
    for (int attempt = 0; attempt < 3 && CountInLog(host_->LogText(), "one sender blocked,kill and restart.") == 0;
         ++attempt) {
      AdvanceInSteps(65000, 5000, 150);
      host_->WaitForLog("one sender blocked,kill and restart.", 1, 3000);
    }
    ASSERT_TRUE(host_->WaitForLog("one sender blocked,kill and restart.", 1, 10000)) << host_->LogText();
    ASSERT_TRUE(WaitForReconnect(stalled, stalledBefore)) << host_->LogText();
    stalled.sink.SetReading(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // Silent: stops answering; with NeedHeartBeat=1 the sender gives the
  // connection up once the watch has heard nothing for 60 s.
  {
    const size_t before = silent.sink.AcceptedConnections();
    silent.sink.SetAnswering(false);
    ++silences;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AdvanceInSteps(66000, 5000, 150);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (silent.sink.AcceptedConnections() <= before && Clock::now() < deadline) AdvanceInSteps(2000, 2000, 200);
    ASSERT_GT(silent.sink.AcceptedConnections(), before) << host_->LogText();
    EXPECT_TRUE(host_->WaitForLog("] *************** No heartbeat detected. Reconnect to server ***************\r\n"));
    silent.sink.SetAnswering(true);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  feeders.Stop();
  std::vector<std::string> delivered;
#if LARKWAY_HAVE_HIREDIS
  if (notes) {
    notes->Stop();
    delivered = notes->Delivered();
  }
#endif
  WaitForQuiet();
  const std::vector<uint32_t> handed = feeders.AllHanded();
  CheckLedgers(handed, "faults");
  // Notifications take the same road; none may be missing at a server that
  // never reset a connection.
  for (auto& u : ups_) {
    size_t missing = 0;
    for (const auto& id : delivered) missing += !u->ledger.HasNotification(id);
    std::printf("[faults] %-9s notifications published %zu, missing %zu\n", u->sink.label().c_str(),
                delivered.size(), missing);
    if (u.get() != &killed) {
      EXPECT_EQ(missing, 0u) << u->sink.label();
    }
  }
  const std::string log = host_->LogText();
  std::printf(
      "[faults] injected: kills %d, refusals %d (failed connection attempts logged %d), stalls %d (liveness cuts "
      "logged %d), mid-command resets %d, silences %d (heartbeat verdicts %d)\n",
      kills, refusals, CountInLog(log, "] Failed to connect server ["), stalls,
      CountInLog(log, "one sender blocked,kill and restart."), cuts, silences,
      CountInLog(log, "No heartbeat detected. Reconnect to server"));
  EXPECT_GE(stalled.ledger.Summarise(handed).duplicates + stalled.ledger.Summarise(handed).fragments, 1u)
      << "the stalled connection should have been cut inside a batch";
  StopAndCountThreads("faults");
  std::printf("[faults] wall time %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
}


// The database and the key-value server go away and come back while records
// flow: forwarding goes on, device names return with the database, and the
// subscription carries notifications published after the restart.
TEST_F(Faults, DatabaseAndKeyValueServerRestartUnderLoad) {
#if !LARKWAY_HAVE_HIREDIS
  GTEST_SKIP() << "built without hiredis: no key-value client to test with";
#else
  const std::string mysqlReason = testing::MySqlUnavailableReason();
  if (!mysqlReason.empty()) GTEST_SKIP() << mysqlReason;
  PrivateRedis redis;
  if (!redis.Usable()) GTEST_SKIP() << "no test Redis server script (LARKWAY_TEST_REDIS_SCRIPT/ROOT not set)";
  const auto began = Clock::now();
  testing::PrivateMySqlServer mysql;
  ASSERT_TRUE(mysql.Start()) << "private MariaDB server did not start";
  ASSERT_TRUE(redis.Start()) << "private Redis server did not start";
  {
    xMySQLDB db;
    ASSERT_TRUE(testing::ConnectTo(db, mysql.Info()));
    for (int p = 0; p < kProducers; ++p) ASSERT_TRUE(testing::SetDeviceName(db, DeviceOf(p), NameOf(p).c_str()));
  }
  const auto& info = mysql.Info();
  Publisher publisher("127.0.0.1", redis.port(), redis.password());
  Add("NamedA", Format{true, ""}, 10);
  Add("NamedB", Format{true, ""}, 1);
  host_->CopyToBin(testing::BuildTreePath(LIBREDIS_HIREDIS_PATH));
  Start("[DATABASE]\r\nDBIP=" + info.host + "\r\nDBPORT=" + std::to_string(info.port) + "\r\nDBUSR=" + info.user +
            "\r\nDBPWD=" + info.password + "\r\nDBNAME=" + info.database + "\r\n" + publisher.Section(),
        true);
  if (HasFatalFailure()) return;
  Feeders feeders(*host_, kProducers, 200);
  auto namedSince = [&](uint32_t from) {
    for (auto& u : ups_)
      for (int p = 0; p < kProducers; ++p)
        if (u->ledger.LastNamedSequence(p) < static_cast<int64_t>(from)) return false;
    return true;
  };
  auto waitFor = [](const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  ASSERT_TRUE(waitFor([&] { return namedSince(1); }, 10000)) << "names never arrived";

  // The subscription is up once a published message has a subscriber.
  auto publishUntilHeard = [&](const std::string& id, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (publisher.Publish(notify_test::PositionMessage(id)) <= 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  ASSERT_TRUE(publishUntilHeard("N0", 10000));
  auto heardEverywhere = [&](const std::string& id) {
    for (auto& u : ups_)
      if (!u->ledger.HasNotification(id)) return false;
    return true;
  };
  ASSERT_TRUE(waitFor([&] { return heardEverywhere("N0"); }, 10000));

  // The database goes away: forwarding goes on, without names once the
  // cache has refreshed them (about once a minute).
  ASSERT_TRUE(mysql.Stop());
  const uint64_t unnamedBefore = ups_[0]->ledger.NamedCount(0, false);
  AdvanceInSteps(65000, 5000, 150);
  ASSERT_TRUE(waitFor([&] { return ups_[0]->ledger.NamedCount(0, false) > unnamedBefore + 20; }, 20000))
      << "no records forwarded while the database was down";
  // Past the pool's ten-minute rule for idle connections too.
  AdvanceInSteps(600001, 20000, 150);

  // It comes back: the names return.
  ASSERT_TRUE(mysql.Start());
  const uint32_t handedAtReturn = feeders.Handed(0) < feeders.Handed(1) ? feeders.Handed(1) : feeders.Handed(0);
  AdvanceInSteps(65000, 5000, 150);
  EXPECT_TRUE(waitFor([&] { return namedSince(handedAtReturn); }, 30000))
      << "device names did not come back after the database returned";

  // The key-value server restarts: notifications published afterwards arrive.
  ASSERT_TRUE(redis.Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(publishUntilHeard("N1", 30000)) << "the subscription did not come back";
  std::vector<std::string> after;
  for (int k = 2; k < 22; ++k) {
    const std::string id = "N" + std::to_string(k);
    if (publisher.Publish(notify_test::PositionMessage(id)) > 0) after.push_back(id);
  }
  EXPECT_EQ(after.size(), 20u);
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& id : after)
          if (!heardEverywhere(id)) return false;
        return heardEverywhere("N1");
      },
      15000))
      << "notifications published after the restart did not all arrive";

  feeders.Stop();
  WaitForQuiet();
  CheckLedgers(feeders.AllHanded(), "services");
  for (auto& u : ups_)
    std::printf("[services] %-9s named %llu, unnamed %llu (producer 0)\n", u->sink.label().c_str(),
                (unsigned long long)u->ledger.NamedCount(0, true), (unsigned long long)u->ledger.NamedCount(0, false));
  StopAndCountThreads("services");
  std::printf("[services] wall time %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
#endif
}

// A server that answers (a heartbeat, an acknowledgement) and reads slowly:
// what the library has written stays in the kernel's buffers for a while.
// If the library closed its end at once when it is stopped, the server's next
// answer would meet a closed socket, the system would answer with a reset, and
// the reset would throw away everything written but not yet taken by the
// server. The stop ends the connection in good order instead: the server
// reads the rest, then the end of the stream.
TEST_F(Faults, AnsweringServerGetsWhatWasWrittenBeforeTheStop) {
  Add("Answering", Format{false, std::string(200, 'p')}, 50);
  Upstream& u = *ups_[0];
  Start("", false);
  if (HasFatalFailure()) return;
  const uint16_t client = u.sink.NewestPeerPort();
  u.sink.SetReading(false);
  u.sink.SetAnswering(true);
  constexpr uint32_t kRecords = 400;
  size_t bytes = 0;
  for (uint32_t s = 0; s < kRecords; ++s) {
    if (IsAlarm(s)) {
      host_->SendAlarm(AlarmOf(0, s));
      bytes += ExpectedAlarm(0, s).size() + 1;
    } else {
      host_->SendStatus(testing::MakeStatus(DeviceOf(0), static_cast<int32_t>(s)));
      bytes += u.format.Status(0, s, "").size() + 1;
    }
  }
  // Everything is written: the bytes sit in the two ends' buffers.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  long inBuffers = 0;
  while (Clock::now() < deadline) {
    inBuffers = testing::UnsentBytes(client, u.sink.port()) + testing::UnreadBytes(u.sink.port(), client);
    if (inBuffers >= static_cast<long>(bytes)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(inBuffers, static_cast<long>(bytes)) << "the library did not write every record";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a reply or two arrive unread
  // The library stops; the server goes on answering for a while after the
  // library's end has stopped sending, then catches up.
  std::thread stop([&] { host_->UnInitialize(); });
  const auto ended = Clock::now() + std::chrono::seconds(10);
  while (!testing::SendingEnded(client, u.sink.port()) && Clock::now() < ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  u.sink.SetReading(true);
  stop.join();
  u.sink.SetAnswering(false);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (u.ledger.ReceivedTotal() < kRecords && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const StreamLedger::Totals t = u.ledger.Summarise({kRecords, 0});
  std::printf("[answering] written %u records (%zu bytes), received %llu, lost %llu\n", kRecords, bytes,
              static_cast<unsigned long long>(t.distinct), static_cast<unsigned long long>(t.lost));
  EXPECT_EQ(t.malformed, 0u) << t.firstProblem;
  EXPECT_EQ(t.distinct, kRecords) << "records written before the close were thrown away";
}

// A longer run at a moderate rate against servers that keep dropping their
// connections: under the sanitizer builds any report fails the run.
// LARKWAY_SOAK_SECONDS sets its length, LARKWAY_SOAK_RATE the records per
// second per host thread (two threads, three servers).
TEST_F(Faults, SoakWithReconnectingServers) {
  const int seconds = std::max(1, std::atoi(Env("LARKWAY_SOAK_SECONDS").empty() ? "20" : Env("LARKWAY_SOAK_SECONDS").c_str()));
  const int rate = std::max(100, std::atoi(Env("LARKWAY_SOAK_RATE").empty() ? "750" : Env("LARKWAY_SOAK_RATE").c_str()));
  Add("SoakA", Format{}, 20);
  Add("SoakB", Format{}, 1);
  Add("SoakC", Format{false, std::string(100, 'p')}, 100);
  Start("", false);
  if (HasFatalFailure()) return;
  Feeders feeders(*host_, kProducers, rate);
  const auto began = Clock::now();
  const auto end = began + std::chrono::seconds(seconds);
  int kills = 0, closes = 0, round = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Upstream& u = *ups_[static_cast<size_t>(round % 3)];
    // Alternately: every connection reset, or closed politely; the port stays open.
    if (round % 2 == 0) {
      u.sink.Kill(/*closeListener=*/false);
      ++kills;
    } else {
      u.sink.ClosePolitely();
      ++closes;
    }
    ++round;
  }
  // Every server must be connected again before the end (a refused attempt
  // waits 15 s on the library's clock).
  for (auto& up : ups_) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (up->sink.OpenConnections() == 0 && Clock::now() < deadline) AdvanceInSteps(2000, 2000, 100);
  }
  feeders.Stop();
  WaitForQuiet();
  const auto handed = feeders.AllHanded();
  CheckLedgers(handed, "soak");
  std::printf("[soak] %d s at %d records/s per host thread: resets %d, polite closes %d\n", seconds, rate, kills,
              closes);
  StopAndCountThreads("soak");
}

}  // namespace
}  // namespace larkway
