// The metrics file of the whole library, as an operator's exporter sees it:
// the library is loaded by path from a deployment folder whose
// liblarkway_client.ini sets MetricsFile (a name relative to that folder) and
// MetricsIntervalSeconds=1, and forwards to upstream servers on loopback that
// refuse, stall, reset and fall silent. Each test compares the file's figures
// with what the host handed over, what the servers received and what the
// library's log says.
//
// While a test runs, a thread reads the file over and over as the library
// rewrites it: every reading must be a whole file that the status command's
// parser reads, ending with a complete line, and no counter may go down
// between two readings.
//
// Time: the reconnection pauses (5 s, 15 s) and the heartbeat's 60 s pass on
// the library's clock, moved forward by the test (AdvanceLibraryClock); the
// file itself is written every second of that clock.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree_path.h"
#include "fault_sink.h"
#include "library_host.h"
#include "metrics_parse.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using testing::LibraryHost;
using testing::ParsedCommand;
using testing::RecordSink;
using testing::SplitText;
using testing::StreamLedger;
using tools::ParsedMetrics;
using tools::ParsedSample;
using Clock = std::chrono::steady_clock;
using Labels = std::vector<std::pair<std::string, std::string>>;

constexpr char kMetricsFile[] = "larkway.prom";
// SenderQueue::kCap + 1: the most a sender's queue holds.
constexpr double kSenderQueueMost = 30001;

std::string ReadWholeFile(const fs::path& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  if (!exists) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One reading of the metrics file.
struct Reading {
  std::string text;
  ParsedMetrics metrics;

  // The sum of the samples of `name` that carry every label of `labels`;
  // NaN when there is none.
  double Get(std::string_view name, const Labels& labels = {}) const {
    double sum = 0;
    bool any = false;
    for (const ParsedSample* s : metrics.Samples(name)) {
      bool match = true;
      for (const auto& [label, value] : labels) match = match && s->Label(label) == value;
      if (!match) continue;
      sum += s->value;
      any = true;
    }
    return any ? sum : std::nan("");
  }
  // The value of label `label` of the first sample of `name` (with `labels`).
  std::string LabelOf(std::string_view name, std::string_view label, const Labels& labels = {}) const {
    for (const ParsedSample* s : metrics.Samples(name)) {
      bool match = true;
      for (const auto& [l, v] : labels) match = match && s->Label(l) == v;
      if (match) return s->Label(label);
    }
    return {};
  }
  bool Has(std::string_view name, const Labels& labels = {}) const { return !std::isnan(Get(name, labels)); }
};

// Reads the file once: false when it does not exist yet; a file that exists
// must parse and end with a complete line (`problem` says what is wrong).
bool TakeReading(const fs::path& file, Reading& reading, std::string& problem) {
  bool exists = false;
  reading.text = ReadWholeFile(file, exists);
  problem.clear();
  if (!exists) return false;
  if (reading.text.empty() || reading.text.back() != '\n') {
    problem = "the file does not end with a complete line (" + std::to_string(reading.text.size()) + " bytes)";
    return true;
  }
  reading.metrics = ParsedMetrics{};
  std::string error;
  if (!tools::ParseExposition(reading.text, reading.metrics, error))
    problem = "the file does not parse: " + error;
  else if (reading.metrics.Samples("larkway_build_info").empty())
    problem = "the file lacks larkway_build_info";
  return true;
}

// Reads the metrics file in a loop on a thread of its own while the library
// rewrites it, and keeps what went wrong.
// Threads: the test's thread makes, stops and asks it; its own thread reads.
// mutex_ guards problems_; the counts are atomics.
class FileWatcher {
 public:
  explicit FileWatcher(fs::path file) : file_(std::move(file)), thread_([this] { Run(); }) {}
  ~FileWatcher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Readings() const { return readings_.load(); }
  uint64_t Versions() const { return versions_.load(); }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> guard(mutex_);
    return problems_;
  }

 private:
  void Problem(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (problems_.size() < 20) problems_.push_back(what);
  }
  static std::string Key(const ParsedSample& s) {
    std::string key = s.name + "{";
    for (const auto& [name, value] : s.labels) key += name + "=\"" + value + "\",";
    return key + "}";
  }
  void Run() {
    std::map<std::string, double> last;  // counters and the start time, by name and labels
    std::string previous;
    while (!stop_) {
      Reading r;
      std::string problem;
      if (TakeReading(file_, r, problem)) {
        ++readings_;
        if (!problem.empty()) {
          Problem("reading " + std::to_string(readings_.load()) + ": " + problem);
        } else if (r.text != previous) {
          ++versions_;
          for (const ParsedSample& s : r.metrics.samples) {
            const bool counter = s.name.size() > 6 && s.name.compare(s.name.size() - 6, 6, "_total") == 0;
            const bool startTime = s.name == "larkway_start_time_seconds";
            if (!counter && !startTime) continue;
            const std::string key = Key(s);
            const auto it = last.find(key);
            if (it != last.end() && (counter ? s.value < it->second : s.value != it->second))
              Problem(key + " went from " + std::to_string(it->second) + " to " + std::to_string(s.value));
            last[key] = s.value;
          }
          previous = std::move(r.text);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const fs::path file_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> readings_{0};
  std::atomic<uint64_t> versions_{0};
  std::mutex mutex_;
  std::vector<std::string> problems_;
  std::thread thread_;
};

// ---- records and what the servers make of them ------------------------------------

// Every record carries its sequence number within its kind: status and alarm
// records in the longitude (millionths of a degree), port data in dataParam.
enum Producer { kStatus = 0, kAlarm = 1, kPortData = 2, kProducers = 3 };
const char* const kStatusDevice = "S0";
const char* const kAlarmDevice = "A0";

std::string Micro(uint32_t sequence) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.6f", sequence / 1e6);
  return text;
}

bool ParseSequence(const std::string& text, uint32_t& sequence) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  sequence = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

// Status commands use the template "ft;devid;longitude;latitude[;padding]";
// alarm and port-data commands the comma form.
std::string StatusTemplate(const std::string& padding) {
  return "ft;devid;longitude;latitude" + (padding.empty() ? std::string() : ";" + padding);
}

testing::CommandParser ParserFor(const std::string& padding) {
  return [padding](std::string_view command) {
    ParsedCommand p;
    if (command.rfind("ft;", 0) == 0) {
      const std::vector<std::string> f = SplitText(command, ';');
      std::string digits = f.size() > 2 ? f[2] : "";
      digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
      if (f.size() < 4 || f[1] != kStatusDevice || !ParseSequence(digits, p.sequence)) return p;
      p.producer = kStatus;
      p.exact = std::string(command) ==
                "ft;" + f[1] + ";" + Micro(p.sequence) + ";39.909230" + (padding.empty() ? "" : ";" + padding);
      return p;
    }
    const std::vector<std::string> f = SplitText(command, ',');
    if (f.size() > 20 && f[0] == kAlarmDevice) {
      std::string digits = f[2];
      digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
      if (!ParseSequence(digits, p.sequence)) return p;
      p.producer = kAlarm;
      p.exact = f[f.size() - 3] == "alarm";
    } else if (f.size() > 4 && f[0] == kStatusDevice && f[f.size() - 4] == "+" && f[f.size() - 3] == "7") {
      if (!ParseSequence(f[f.size() - 2], p.sequence)) return p;
      p.producer = kPortData;
      p.exact = f.back() == "payload";
    }
    return p;
  };
}

// One upstream server section with its sink and its ledger.
struct Upstream {
  Upstream(std::string name, std::string padding, int maxPackage, std::string extra = "")
      : padding(std::move(padding)),
        maxPackage(maxPackage),
        extra(std::move(extra)),
        ledger(kProducers, maxPackage, ParserFor(this->padding)),
        sink(std::move(name), ledger) {}
  std::string Section() const {
    return "[" + sink.label() + "]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::to_string(sink.port()) +
           "\r\nDeviceIDs=<all>\r\nSendAlarm=1\r\nAlarmTypes=<all>\r\nSendTransparentPortData=1\r\n"
           "TransparentPortDataTypes=<all>\r\nStatusCmdFormat=" +
           StatusTemplate(padding) + "\r\nMaxPackage=" + std::to_string(maxPackage) + "\r\n" + extra;
  }
  Labels Server() const { return {{"server", sink.label()}}; }
  Labels Server(const char* label, const char* value) const { return {{"server", sink.label()}, {label, value}}; }

  const std::string padding;
  const int maxPackage;
  const std::string extra;
  StreamLedger ledger;
  RecordSink sink;
};

// Moves the library's clock forward in steps, so that threads that poll keep
// their liveness fresh while those that wait see the time pass.
void AdvanceInSteps(int64_t totalMs, int64_t stepMs = 5000, int pauseMs = 150) {
  for (int64_t done = 0; done < totalMs; done += stepMs) {
    testing::AdvanceLibraryClock(std::min(stepMs, totalMs - done));
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

int CountInText(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<LibraryHost>(testing::BuildTreePath(LARKWAY_LIBRARY_PATH)); }
  void TearDown() override {
    if (watcher_) watcher_->Stop();
    host_.reset();
  }

  Upstream& Add(std::string name, std::string padding = "", int maxPackage = 10, std::string extra = "") {
    ups_.push_back(std::make_unique<Upstream>(std::move(name), std::move(padding), maxPackage, std::move(extra)));
    return *ups_.back();
  }

  fs::path File() const { return host_->root() / kMetricsFile; }

  // Writes the configuration (the metrics file beside it, rewritten every
  // second), loads and initialises the library and starts reading the file.
  void Start() {
    std::string ini = "[Settings]\r\nMetricsFile=" + std::string(kMetricsFile) + "\r\nMetricsIntervalSeconds=1\r\n";
    for (auto& u : ups_) ini += u->Section();
    host_->WriteConfiguration(ini);
    ASSERT_TRUE(host_->Load());
    watcher_ = std::make_unique<FileWatcher>(File());
    host_->Initialize();
  }

  bool WaitForConnection(Upstream& u, size_t accepted = 1) { return u.sink.WaitForConnections(accepted, 10000); }

  // Reads the file until `ready` holds for a reading, moving the library's
  // clock on by `advanceMs` between readings; the last reading.
  Reading WaitFor(const std::function<bool(const Reading&)>& ready, const std::string& what, int64_t advanceMs = 0,
                  int timeoutMs = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Reading r;
    for (;;) {
      if (advanceMs > 0) AdvanceInSteps(advanceMs, advanceMs, 100);
      std::string problem;
      const bool read = TakeReading(File(), r, problem);
      if (read && problem.empty() && ready(r)) return r;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting for " << what << (read ? "" : " (no metrics file)") << problem
                      << "\nthe file:\n"
                      << r.text;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits (advancing the library's clock past its reconnection pauses)
  // until `u` has accepted more than `before` connections.
  bool WaitForReconnect(Upstream& u, size_t before, int timeoutMs = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (u.sink.AcceptedConnections() <= before) {
      if (Clock::now() > deadline) return false;
      AdvanceInSteps(2000, 2000, 100);
    }
    return true;
  }

  // Waits until the sink's ledger has stopped growing for a second.
  static void WaitForQuiet(Upstream& u, int timeoutMs = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint64_t last = ~0ull;
    while (Clock::now() < deadline) {
      const uint64_t now = u.ledger.ReceivedTotal();
      if (now == last) return;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  }

  // Waits (real time) until the sender's write is blocked: what the library
  // wrote and the server did not take stops growing.
  static void WaitUntilBlocked(Upstream& u, uint16_t client) {
    long most = -2;
    int steady = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (steady < 3 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long unsent = testing::UnsentBytes(client, u.sink.port());
      steady = unsent > 0 && unsent <= most ? steady + 1 : 0;
      most = std::max(most, unsent);
    }
    EXPECT_GE(steady, 3) << "the sender's write never blocked";
  }

  void SendStatus(uint32_t sequence) {
    host_->SendStatus(testing::MakeStatus(kStatusDevice, static_cast<int32_t>(sequence)));
  }

  // The file was read many times while it was rewritten, and every reading
  // was whole, with no counter going down.
  void ExpectFileAlwaysWhole() {
    watcher_->Stop();
    const std::vector<std::string> problems = watcher_->Problems();
    std::printf("[metrics] the file was read %llu times, %llu versions\n",
                static_cast<unsigned long long>(watcher_->Readings()),
                static_cast<unsigned long long>(watcher_->Versions()));
    EXPECT_GE(watcher_->Versions(), 2u);
    for (const std::string& p : problems) ADD_FAILURE() << p;
    // The temporary file never stays behind.
    EXPECT_FALSE(fs::exists(host_->root() / (std::string(kMetricsFile) + ".tmp")));
  }

  std::unique_ptr<LibraryHost> host_;
  std::vector<std::unique_ptr<Upstream>> ups_;
  std::unique_ptr<FileWatcher> watcher_;
};

// A server that refuses: every attempt fails and is counted, the state is
// never "connected", the error is in the last_error_info label; once the
// server listens again the link connects and the state says so.
TEST_F(Metrics, RefusedServerCountsFailedAttempts) {
  Upstream& u = Add("Refusing");
  u.sink.Refuse(/*closeOpen=*/false);
  Start();
  if (HasFatalFailure()) return;
  Reading r =
      WaitFor([&](const Reading& r) { return r.Get("larkway_server_connection_failures_total", u.Server()) >= 1; },
              "a failed connection attempt");
  EXPECT_EQ(r.Get("larkway_server_state", u.Server("state", "connected")), 0);
  EXPECT_EQ(r.Get("larkway_server_state", u.Server("state", "waiting")) +
                r.Get("larkway_server_state", u.Server("state", "connecting")),
            1);
  EXPECT_EQ(r.LabelOf("larkway_server_state", "host", u.Server()), "127.0.0.1");
  EXPECT_EQ(r.LabelOf("larkway_server_state", "port", u.Server()), std::to_string(u.sink.port()));
  EXPECT_FALSE(r.LabelOf("larkway_server_last_error_info", "error", u.Server()).empty()) << r.text;
  EXPECT_EQ(r.Get("larkway_server_last_error_info", u.Server()), 1);
  EXPECT_EQ(r.Get("larkway_server_seconds_since_last_write", u.Server()), -1);
  EXPECT_EQ(r.Get("larkway_server_seconds_since_last_read", u.Server()), -1);
  EXPECT_EQ(r.Get("larkway_server_connections_ended_total", u.Server()), 0);

  // Two more attempts, 15 s apart on the library's clock.
  const double failures = r.Get("larkway_server_connection_failures_total", u.Server());
  r = WaitFor(
      [&](const Reading& r) { return r.Get("larkway_server_connection_failures_total", u.Server()) >= failures + 2; },
      "two more failed attempts", 2000);
  // An attempt is counted before it is made, its failure after.
  const double attempts = r.Get("larkway_server_connection_attempts_total", u.Server());
  const double failed = r.Get("larkway_server_connection_failures_total", u.Server());
  EXPECT_GE(failed, 3);
  EXPECT_GE(attempts, failed);
  EXPECT_LE(attempts, failed + 1);

  // The server listens again: connected, and the attempts are the failures
  // and the one that succeeded.
  u.sink.Restart();
  ASSERT_TRUE(WaitForReconnect(u, 0)) << host_->LogText();
  r = WaitFor([&](const Reading& r) { return r.Get("larkway_server_state", u.Server("state", "connected")) == 1; },
              "the state \"connected\"");
  EXPECT_EQ(r.Get("larkway_server_state", u.Server()), 1) << "exactly one state is 1";
  EXPECT_EQ(r.Get("larkway_server_connection_attempts_total", u.Server()),
            r.Get("larkway_server_connection_failures_total", u.Server()) + 1);
  // The log has a line for every failed attempt.
  const int logged = CountInText(
      host_->LogText(), "] Failed to connect server [ 127.0.0.1 : " + std::to_string(u.sink.port()) + " ], error=");
  EXPECT_EQ(logged, r.Get("larkway_server_connection_failures_total", u.Server()));
  host_->UnInitialize();
  ExpectFileAlwaysWhole();
}

// A server that stops reading: the sender's write blocks, its queue fills up
// to its cap and then drops its oldest items. The file's queue size and drops
// agree with each other, with what was handed over and with the log.
TEST_F(Metrics, StalledServerFillsTheQueueAndDropsAtItsCap) {
  Upstream& u = Add("Stalled", std::string(200, 'p'), 50);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitForConnection(u)) << host_->LogText();
  const uint16_t client = u.sink.NewestPeerPort();
  // A small send buffer, as on a host with little socket memory: the write
  // blocks after some hundred commands.
  ASSERT_TRUE(testing::SetSendBuffer(client, u.sink.port(), 64 * 1024));
  u.sink.SetReading(false);

  uint32_t handed = 0;
  for (; handed < 2000; ++handed) SendStatus(handed);
  WaitUntilBlocked(u, client);
  // Past the cap, in slices the ingestion queue (3000) holds while the
  // dispatcher hands them on.
  constexpr uint32_t kTotal = 34000;
  while (handed < kTotal) {
    for (int i = 0; i < 500; ++i, ++handed) SendStatus(handed);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Reading r = WaitFor(
      [&](const Reading& r) {
        return r.Get("larkway_server_items_accepted_total", u.Server()) + r.Get("larkway_ingestion_dropped_total") ==
               kTotal;
      },
      "every record handed on to the sender's queue");
  const double accepted = r.Get("larkway_server_items_accepted_total", u.Server("kind", "status"));
  const double queued = r.Get("larkway_server_queue_items", u.Server());
  const double dropped = r.Get("larkway_server_items_dropped_total", u.Server("reason", "queue_cap"));
  const double written = r.Get("larkway_server_commands_written_total", u.Server());
  std::printf(
      "[stalled] handed over %u, accepted %.0f, queued %.0f, dropped at the cap %.0f, written %.0f, "
      "dropped by the ingestion queue %.0f\n",
      kTotal, accepted, queued, dropped, written, r.Get("larkway_ingestion_dropped_total"));
  EXPECT_EQ(r.Get("larkway_records_handed_over_total", {{"kind", "status"}}), kTotal);
  EXPECT_EQ(queued, kSenderQueueMost);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(r.Get("larkway_server_items_dropped_total", u.Server("reason", "spool_cap")), 0);
  // Every accepted item is queued, dropped, written, or in the batch whose
  // write is blocked (at most MaxPackage items).
  const double inFlight = accepted - queued - dropped - written;
  EXPECT_GE(inFlight, 1);
  EXPECT_LE(inFlight, u.maxPackage);
  EXPECT_EQ(r.Get("larkway_server_state", u.Server("state", "connected")), 1);
  EXPECT_EQ(r.Get("larkway_server_connections_ended_total", u.Server()), 0);

  // The log's drop lines add up to the same number, as does their last total.
  host_->UnInitialize();
  const std::string log = host_->LogText();
  const std::string prefix = "] Sender queue full, server [ 127.0.0.1 : " + std::to_string(u.sink.port()) + " ], ";
  unsigned long long sum = 0, lastTotal = 0;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    unsigned long long n = 0, total = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + at + prefix.size(), "%llu oldest items dropped (%llu in all)", &n, &total), 2);
    sum += n;
    lastTotal = total;
  }
  EXPECT_EQ(static_cast<double>(sum), dropped) << log;
  EXPECT_EQ(static_cast<double>(lastTotal), dropped);
  // The last writing, at the stop, shows the same figures.
  Reading last;
  std::string problem;
  ASSERT_TRUE(TakeReading(File(), last, problem));
  EXPECT_EQ(problem, "");
  EXPECT_EQ(last.Get("larkway_server_items_dropped_total", u.Server("reason", "queue_cap")), dropped);
  EXPECT_EQ(last.Get("larkway_server_queue_items", u.Server()), kSenderQueueMost);
  ExpectFileAlwaysWhole();
}

// A server that resets its connections: once while the sender's write is
// blocked (the write fails, the batch it held is written again on the next
// connection) and once while the link is idle with its port closed for a
// while (the server closed; attempts fail until it listens again). The
// counters account for every connection, and every accepted record is
// counted as written once.
TEST_F(Metrics, ResetServerEndsConnectionsAndBatchesAreWrittenAgain) {
  Upstream& u = Add("Reset", std::string(200, 'p'), 20);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitForConnection(u)) << host_->LogText();
  uint32_t handed = 0;
  for (; handed < 300; ++handed) SendStatus(handed);

  // 1. Reset while the write is blocked: the server throws away what it had
  // not read.
  {
    const uint16_t client = u.sink.NewestPeerPort();
    ASSERT_TRUE(testing::SetSendBuffer(client, u.sink.port(), 64 * 1024));
    u.sink.SetReading(false);
    for (const uint32_t end = handed + 2000; handed < end; ++handed) SendStatus(handed);
    WaitUntilBlocked(u, client);
    const size_t before = u.sink.AcceptedConnections();
    u.sink.CutStalled();
    u.sink.SetReading(true);
    ASSERT_TRUE(WaitForReconnect(u, before)) << host_->LogText();
    const Reading r =
        WaitFor([&](const Reading& r) { return r.Get("larkway_server_batches_rewritten_total", u.Server()) >= 1; },
                "a batch written again");
    EXPECT_EQ(r.Get("larkway_server_connections_ended_total", u.Server("reason", "write_failed")), 1) << r.text;
    EXPECT_FALSE(r.LabelOf("larkway_server_last_error_info", "error", u.Server()).empty());
  }

  // 2. Reset while idle, the port closed for a while.
  {
    WaitForQuiet(u);
    const size_t before = u.sink.AcceptedConnections();
    u.sink.Kill(/*closeListener=*/true);
    WaitFor([&](const Reading& r) { return r.Get("larkway_server_connection_failures_total", u.Server()) >= 1; },
            "a refused attempt after the kill", 2000);
    u.sink.Restart();
    ASSERT_TRUE(WaitForReconnect(u, before)) << host_->LogText();
    for (const uint32_t end = handed + 300; handed < end; ++handed) SendStatus(handed);
  }

  WaitForQuiet(u);
  const Reading r = WaitFor(
      [&](const Reading& r) {
        return r.Get("larkway_server_state", u.Server("state", "connected")) == 1 &&
               r.Get("larkway_server_items_accepted_total", u.Server()) == handed &&
               r.Get("larkway_server_queue_items", u.Server()) == 0;
      },
      "every record taken from the queue");
  const StreamLedger::Totals t = u.ledger.Summarise({handed, 0, 0});
  const double written = r.Get("larkway_server_commands_written_total", u.Server());
  const double attempts = r.Get("larkway_server_connection_attempts_total", u.Server());
  const double failures = r.Get("larkway_server_connection_failures_total", u.Server());
  const double ended = r.Get("larkway_server_connections_ended_total", u.Server());
  std::printf(
      "[reset] handed over %u, written %.0f, received %llu (distinct %llu, lost at reset %llu), "
      "batches rewritten %.0f, attempts %.0f, failures %.0f, ended %.0f (server closed %.0f, write failed "
      "%.0f), bytes written %.0f, read %llu\n",
      handed, written, (unsigned long long)t.received, (unsigned long long)t.distinct,
      (unsigned long long)t.lostAtReset, r.Get("larkway_server_batches_rewritten_total", u.Server()), attempts,
      failures, ended, r.Get("larkway_server_connections_ended_total", u.Server("reason", "server_closed")),
      r.Get("larkway_server_connections_ended_total", u.Server("reason", "write_failed")),
      r.Get("larkway_server_bytes_written_total", u.Server()), (unsigned long long)u.sink.BytesRead());
  EXPECT_EQ(t.lost, 0u) << t.firstProblem;
  EXPECT_EQ(t.malformed, 0u) << t.firstProblem;
  EXPECT_EQ(t.distinct + t.lostAtReset, handed) << t.firstProblem;
  // Every record was written once in full (lost at the reset or not): the
  // batch whose write failed counts when it is written on the next
  // connection, and a batch written again does not count twice.
  EXPECT_EQ(r.Get("larkway_server_items_accepted_total", u.Server()), handed);
  EXPECT_EQ(written, handed);
  EXPECT_GE(r.Get("larkway_server_batches_rewritten_total", u.Server()), 1);
  // Every connection: made (accepted by the server) or failed; every one made
  // but the current one has ended, for a reason the server gave.
  EXPECT_EQ(attempts, failures + static_cast<double>(u.sink.AcceptedConnections()));
  EXPECT_EQ(ended, static_cast<double>(u.sink.AcceptedConnections()) - 1);
  EXPECT_EQ(r.Get("larkway_server_connections_ended_total", u.Server("reason", "write_failed")) +
                r.Get("larkway_server_connections_ended_total", u.Server("reason", "server_closed")),
            ended);
  EXPECT_GE(r.Get("larkway_server_connections_ended_total", u.Server("reason", "server_closed")), 1);
  // What was lost in the buffers at the resets was written but never read.
  EXPECT_GE(r.Get("larkway_server_bytes_written_total", u.Server()), static_cast<double>(u.sink.BytesRead()));
  host_->UnInitialize();
  ExpectFileAlwaysWhole();
}

// A server that never answers, with NeedHeartBeat=1: after 60 s of silence
// on the library's clock the connection ends for the heartbeat.
TEST_F(Metrics, SilentServerEndsForTheHeartbeat) {
  Upstream& u = Add("Silent", "", 5, "NeedHeartBeat=1\r\n");
  u.sink.SetAnswering(true);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitForConnection(u)) << host_->LogText();
  Reading r =
      WaitFor([&](const Reading& r) { return r.Get("larkway_server_seconds_since_last_read", u.Server()) >= 0; },
              "a reply from the server");
  EXPECT_LT(r.Get("larkway_server_seconds_since_last_read", u.Server()), 30);

  u.sink.SetAnswering(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  AdvanceInSteps(66000, 5000, 150);
  ASSERT_TRUE(WaitForReconnect(u, 1)) << host_->LogText();
  r = WaitFor(
      [&](const Reading& r) {
        return r.Get("larkway_server_connections_ended_total", u.Server("reason", "heartbeat")) >= 1 &&
               r.Get("larkway_server_state", u.Server("state", "connected")) == 1;
      },
      "a connection ended for the heartbeat");
  EXPECT_EQ(r.Get("larkway_server_connections_ended_total", u.Server("reason", "heartbeat")), 1);
  EXPECT_EQ(r.Get("larkway_server_connections_ended_total", u.Server()), 1) << "no other end";
  EXPECT_EQ(r.Get("larkway_server_connection_attempts_total", u.Server()), 2);
  EXPECT_EQ(r.Get("larkway_server_connection_failures_total", u.Server()), 0);
  // The last reply came before the silence.
  EXPECT_GE(r.Get("larkway_server_seconds_since_last_read", u.Server()), 60);
  EXPECT_TRUE(host_->WaitForLog("No heartbeat detected. Reconnect to server"));
  host_->UnInitialize();
  ExpectFileAlwaysWhole();
}

// One server serving every device, a run with no fault: the file's counts
// are the host's and the server's own.
TEST_F(Metrics, GoodRunCountsAddUp) {
  Upstream& u = Add("Good", "", 10);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitForConnection(u)) << host_->LogText();
  uint32_t counts[kProducers] = {0, 0, 0};
  char data[256] = {};
  std::strcpy(data, "payload");
  // The port data's device reports its position first.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 80; ++i) SendStatus(counts[kStatus]++);
    for (int i = 0; i < 10; ++i) {
      VehicleAlarmRecord a = testing::MakeAlarm(kAlarmDevice, 5, "alarm");
      a.status.longitude = static_cast<int32_t>(counts[kAlarm]++);
      host_->SendAlarm(a);
    }
    for (int i = 0; i < 10; ++i) host_->SendPortData(kStatusDevice, 1, 7, counts[kPortData]++, data);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint64_t total = counts[kStatus] + counts[kAlarm] + counts[kPortData];
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (u.ledger.ReceivedTotal() < total && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Reading r = WaitFor(
      [&](const Reading& r) {
        return r.Get("larkway_server_commands_written_total", u.Server()) == static_cast<double>(total);
      },
      "every command counted as written");
  const StreamLedger::Totals t = u.ledger.Summarise({counts[0], counts[1], counts[2]});
  EXPECT_EQ(t.malformed, 0u) << t.firstProblem;
  EXPECT_EQ(t.lost, 0u) << t.firstProblem;
  EXPECT_EQ(t.duplicates, 0u);
  EXPECT_EQ(t.distinct, total);

  const char* const kinds[kProducers] = {"status", "alarm", "port_data"};
  for (int k = 0; k < kProducers; ++k) {
    EXPECT_EQ(r.Get("larkway_records_handed_over_total", {{"kind", kinds[k]}}), counts[k]) << kinds[k];
    EXPECT_EQ(r.Get("larkway_server_items_accepted_total", u.Server("kind", kinds[k])), counts[k]) << kinds[k];
  }
  EXPECT_EQ(r.Get("larkway_server_commands_written_total", u.Server()), static_cast<double>(t.distinct));
  EXPECT_EQ(r.Get("larkway_server_bytes_written_total", u.Server()), static_cast<double>(u.sink.BytesRead()));
  EXPECT_EQ(r.Get("larkway_server_batches_rewritten_total", u.Server()), 0);
  EXPECT_EQ(r.Get("larkway_server_items_dropped_total", u.Server()), 0);
  EXPECT_EQ(r.Get("larkway_ingestion_dropped_total"), 0);
  EXPECT_EQ(r.Get("larkway_records_without_sender_total"), 0);
  EXPECT_EQ(r.Get("larkway_server_queue_items", u.Server()), 0);
  EXPECT_EQ(r.Get("larkway_server_connection_attempts_total", u.Server()), 1);
  EXPECT_EQ(r.Get("larkway_server_connection_failures_total", u.Server()), 0);
  EXPECT_EQ(r.Get("larkway_server_connections_ended_total", u.Server()), 0);
  EXPECT_EQ(r.Get("larkway_server_state", u.Server("state", "connected")), 1);
  EXPECT_FALSE(r.Has("larkway_server_last_error_info", u.Server()));
  EXPECT_GE(r.Get("larkway_server_seconds_since_last_write", u.Server()), 0);
  EXPECT_EQ(r.Get("larkway_thread_failures_total"), 0);
  EXPECT_EQ(r.Get("larkway_notifications_received_total"), 0);
  EXPECT_FALSE(r.LabelOf("larkway_build_info", "version").empty());
  const double started = r.Get("larkway_start_time_seconds");
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 600);
  EXPECT_LE(started, now);
  host_->UnInitialize();
  ExpectFileAlwaysWhole();
}

// The file the library writes passes the Prometheus tools
// (tests/metrics/check_metrics_file.sh --strict: promtool, and the node
// exporter's textfile collector), with a connected server and a refused one
// whose section name needs escaping in a label. Skipped without promtool.
TEST_F(Metrics, WrittenFilePassesThePrometheusTools) {
  Upstream& good = Add("Main");
  Upstream& down = Add("Down \"east\" \\ 2");
  down.sink.Refuse(/*closeOpen=*/false);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitForConnection(good)) << host_->LogText();
  for (uint32_t s = 0; s < 50; ++s) SendStatus(s);
  WaitFor(
      [&](const Reading& r) {
        return r.Get("larkway_server_commands_written_total", good.Server()) == 50 &&
               r.Has("larkway_server_last_error_info", down.Server());
      },
      "both servers in the file");
  host_->UnInitialize();
  ExpectFileAlwaysWhole();

  const std::string command =
      "bash '" + std::string(LARKWAY_CHECK_METRICS_SCRIPT) + "' --strict '" + File().string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) GTEST_SKIP() << output;
  std::printf("%s", output.c_str());
  bool exists = false;
  EXPECT_EQ(code, 0) << output << "\nthe file:\n" << ReadWholeFile(File(), exists);
}

}  // namespace
}  // namespace larkway
