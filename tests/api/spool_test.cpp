// The spool, end to end, as a host sees it: the library loaded by path with
// SpoolFolder set, fed at a steady rate, forwarding to loopback servers that
// are down for longer than the memory queue lasts, that reset connections
// they have not read, or that come back after the library was stopped or
// killed; spool files damaged on purpose; a spool at its cap; a spool folder
// on a disk that is full.
//
// Every record is a status record of device 80000 whose longitude is its
// sequence number (0, 1, 2, ...), so each server's StreamLedger
// (fault_sink.h) sees which records arrived, how often, in which order and on
// which connection. POSIX only, like the fault tests: the sinks, the killed
// host process and the small disk are Linux's.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree_path.h"
#include "fault_sink.h"
#include "larkway/larkway_plugin.h"
#include "library_host.h"
#include "sender/resend_window.h"
#include "sender/spool_record.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using testing::LibraryHost;
using testing::ParsedCommand;
using testing::StreamLedger;
using Clock = std::chrono::steady_clock;

constexpr char kDevice[] = "80000";
// The spool in the deployment folder, made durable every 100 ms.
constexpr char kSpoolOn[] = "SpoolFolder=spool\r\nSpoolFlushIntervalMs=100\r\n";

std::string Command(uint32_t sequence) {
  char text[64];
  std::snprintf(text, sizeof(text), "ft;%s;%.6f;39.909230", kDevice, sequence / 1e6);
  return text;
}

// A command back to its record: the sequence number, and whether the bytes
// are exactly that record's.
ParsedCommand Parse(std::string_view command) {
  ParsedCommand p;
  const std::string prefix = std::string("ft;") + kDevice + ";";
  if (command.substr(0, prefix.size()) != prefix) return p;
  std::string digits;
  for (char c : command.substr(prefix.size())) {
    if (c == ';') break;
    if (c != '.') digits += c;
  }
  if (digits.empty() || digits.size() > 10) return p;
  p.producer = 0;
  p.sequence = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10));
  p.exact = command == Command(p.sequence);
  return p;
}

// One upstream server section, its loopback sink and its ledger. A record
// may come again only among the first commands of a connection, within what
// a resend window holds at most.
struct Upstream {
  explicit Upstream(std::string name, int maxPackage = 500)
      : maxPackage(maxPackage),
        ledger(1, static_cast<int>(ResendWindow::kMaxItems) + 2 * maxPackage, Parse),
        sink(std::move(name), ledger) {}
  std::string Section(bool enabled = true) const {
    return "[" + sink.label() + "]\r\nEnabled=" + (enabled ? "1" : "0") +
           "\r\nServer=127.0.0.1\r\nPort=" + std::to_string(sink.port()) +
           "\r\nDeviceIDs=<all>\r\nStatusCmdFormat=ft;devid;longitude;latitude\r\nMaxPackage=" +
           std::to_string(maxPackage) + "\r\nNeedHeartBeat=0\r\n";
  }
  const int maxPackage;
  StreamLedger ledger;
  testing::RecordSink sink;
};

std::string Ini(const std::string& settings, const std::string& sections) {
  return "[Settings]\r\nSendToAllSubscribedServers=1\r\n" + settings + sections;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Moves the library's clock on, 2 s at a time, until `done`: past the pauses
// between connection attempts and the spool's retry interval. (A sleep of
// the library sees the change within a second.)
bool AdvanceClockUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    testing::AdvanceLibraryClock(2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Hands records `from` .. `from + count - 1` over, `perSlice` every 5 ms
// (20 000 a second by default, a pace at which the dispatcher keeps the
// ingestion queue far below its cap). Returns the longest call in ms.
double Push(LibraryHost& host, uint32_t from, uint32_t count, uint32_t perSlice = 100) {
  auto next = Clock::now();
  double longest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const auto before = Clock::now();
    host.SendStatus(testing::MakeStatus(kDevice, static_cast<int32_t>(from + i)));
    longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    if (i % perSlice == perSlice - 1) {
      next += std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
    }
  }
  return longest;
}

// Waits until `ledger` has `atLeast` commands and then until nothing more
// comes for 300 ms.
void WaitForRecords(StreamLedger& ledger, uint64_t atLeast, int timeoutMs = 30000) {
  WaitUntil([&] { return ledger.ReceivedTotal() >= atLeast; }, timeoutMs);
  uint64_t last = ~0ull;
  for (int i = 0; i < 30 && ledger.ReceivedTotal() != last; ++i) {
    last = ledger.ReceivedTotal();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// Log lines that hold `head` and, after it, `tail` (paths in the log are the
// library's spelling of them: the spool folder is named from the
// configuration file's folder).
int CountLines(const std::string& log, const std::string& head, const std::string& tail) {
  int n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(head);
    if (at != std::string::npos && line.find(tail, at + head.size()) != std::string::npos) ++n;
  }
  return n;
}

int CountInLog(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

void ExpectNoIngestionDrops(LibraryHost& host) {
  EXPECT_EQ(CountInLog(host.LogText(), "xDispatchThread::Execute queue full"), 0)
      << "the host's pace overran the ingestion queue; the test's premise does not hold";
}

// The highest sequence number below `searchTo` that arrived.
uint32_t HighestReceived(StreamLedger& ledger, uint32_t searchTo) {
  uint32_t highest = 0;
  for (uint32_t s = 0; s < searchTo; ++s)
    if (ledger.Received(0, s) > 0) highest = s;
  return highest;
}

StreamLedger::Totals Summarise(const char* title, Upstream& up, uint32_t handed) {
  const StreamLedger::Totals t = up.ledger.Summarise({handed});
  std::printf(
      "[spool] %s: %s handed %u, received %llu, distinct %llu, duplicates %llu (late %llu), lost %llu "
      "(at resets %llu, destroyed unread by the sink %llu), resets %llu, connections %llu, malformed %llu, "
      "out of order %llu\n",
      title, up.sink.label().c_str(), handed, (unsigned long long)t.received, (unsigned long long)t.distinct,
      (unsigned long long)t.duplicates, (unsigned long long)t.lateDuplicates, (unsigned long long)t.lost,
      (unsigned long long)t.lostAtReset, (unsigned long long)t.destroyedBySink, (unsigned long long)t.resets,
      (unsigned long long)t.connections, (unsigned long long)t.malformed, (unsigned long long)t.outOfOrder);
  return t;
}

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<fs::path> Segments(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".seg" && e.path().filename() != "front.seg") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

uint64_t SegmentBytes(const fs::path& folder) {
  uint64_t bytes = 0;
  for (const fs::path& f : Segments(folder)) bytes += fs::file_size(f);
  return bytes;
}

// The host's sequence number in the spool record at `index` of a segment's
// bytes (its longitude), or -1 when the record is not a good one.
int64_t SequenceAt(const std::string& segment, size_t index) {
  const size_t at = index * spool::kRecordSize;
  if (at + spool::kRecordSize > segment.size()) return -1;
  uint64_t seq = 0;
  QueueItem item;
  if (!spool::DecodeRecord(reinterpret_cast<const unsigned char*>(segment.data()) + at, seq, item)) return -1;
  VehicleStatusRecord status;
  std::memcpy(&status, item.record, sizeof(status));
  return status.status.longitude;
}

class Spool : public ::testing::Test {
 protected:
  void SetUp() override { host_ = NewHost(); }
  void TearDown() override { host_.reset(); }

  static std::unique_ptr<LibraryHost> NewHost() {
    return std::make_unique<LibraryHost>(testing::BuildTreePath(LARKWAY_LIBRARY_PATH));
  }

  // Starts the library and waits until each enabled section's sender runs:
  // records handed over before the first sender exists are not kept.
  static void Start(LibraryHost& host, const std::string& ini) {
    host.WriteConfiguration(ini);
    if (!host.IsLoaded()) {
      ASSERT_TRUE(host.Load());
    }
    const int started = CountInLog(host.LogText(), "] started.");
    host.Initialize();
    ASSERT_TRUE(host.WaitForLog("] started.", started + CountInLog(ini, "Enabled=1"))) << host.LogText();
  }

  // The sink takes connections again; the library's clock moves on until the
  // sender has reconnected.
  static bool BringBack(Upstream& up) {
    const size_t before = up.sink.AcceptedConnections();
    up.sink.Restart();
    return AdvanceClockUntil([&] { return up.sink.AcceptedConnections() > before; });
  }

  std::unique_ptr<LibraryHost> host_;
};

// The server is down while 65 000 records come, more than a sender's memory
// queue holds (30 001). With the spool the queue goes to disk, and when the
// server is back every record arrives once, in order. Without it the oldest
// are dropped.
TEST_F(Spool, OutageLongerThanTheMemoryQueueLasts) {
  constexpr uint32_t kRecords = 65000;
  struct Case {
    const char* title;
    bool spool;
  };
  for (const Case c : {Case{"outage, spool on", true}, Case{"outage, spool off", false}}) {
    SCOPED_TRACE(c.title);
    auto host = NewHost();
    Upstream up("Main");
    up.sink.Refuse(false);
    Start(*host, Ini(c.spool ? kSpoolOn : "", up.Section()));
    if (HasFatalFailure()) return;
    Push(*host, 0, kRecords);
    ExpectNoIngestionDrops(*host);
    ASSERT_TRUE(BringBack(up)) << host->LogText();
    WaitForRecords(up.ledger, c.spool ? kRecords : 1);
    const StreamLedger::Totals t = Summarise(c.title, up, kRecords);
    EXPECT_EQ(t.malformed, 0u) << t.firstProblem;
    EXPECT_EQ(t.outOfOrder, 0u) << t.firstProblem;
    if (c.spool) {
      EXPECT_EQ(t.distinct, kRecords) << t.firstProblem;
      EXPECT_EQ(t.duplicates, 0u);
    }
    host->UnInitialize();
    if (!c.spool) {
      // The drops are counted: the last report names every record lost.
      const std::string log = host->LogText();
      const std::regex report(
          R"(Sender queue full, server \[ 127\.0\.0\.1 : \d+ \], \d+ oldest items dropped \((\d+) in all\))");
      std::string lastInAll;
      for (std::sregex_iterator it(log.begin(), log.end(), report), end; it != end; ++it) lastInAll = (*it)[1];
      EXPECT_GT(t.lost, 0u) << "without the spool the memory queue should have overflowed";
      EXPECT_EQ(lastInAll, std::to_string(t.lost)) << log;
    }
  }
}

// A server that stops reading, lets the bytes pile up in the two systems'
// buffers and then resets the connection, throwing away what it had not
// read: every write had succeeded. Without the spool those commands are
// gone. With it the resend window writes them again on the next connection:
// nothing is lost, and a record comes twice only at the start of a
// connection.
TEST_F(Spool, ServerResettingConnectionsItHasNotRead) {
  constexpr uint32_t kRecords = 20001;
  struct Case {
    const char* title;
    bool spool;
  };
  for (const Case c : {Case{"resets, spool on", true}, Case{"resets, spool off", false}}) {
    SCOPED_TRACE(c.title);
    auto host = NewHost();
    Upstream up("Main", 100);
    Start(*host, Ini(c.spool ? kSpoolOn : "", up.Section()));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(up.sink.WaitForConnections(1, 10000)) << host->LogText();
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
      Push(*host, 0, kRecords, 25);  // 5000 a second for 4 s
      fed = true;
    });
    const auto breaks = [&] {
      const std::string log = host->LogText();
      return CountInLog(log, "Failed to send data") + CountInLog(log, "Server closed the connection");
    };
    int cuts = 0;
    while (!fed && cuts < 8) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const size_t before = up.sink.AcceptedConnections();
      up.sink.SetReading(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const int broken = breaks();
      up.sink.CutStalled();
      up.sink.SetReading(true);
      ++cuts;
      // The sender sees the reset before its clock moves on (what it wrote
      // on that connection is still young), then reconnects.
      EXPECT_TRUE(WaitUntil([&] { return breaks() > broken; }, 5000)) << host->LogText();
      ASSERT_TRUE(AdvanceClockUntil([&] { return up.sink.AcceptedConnections() > before; })) << host->LogText();
    }
    feeder.join();
    WaitForRecords(up.ledger, c.spool ? kRecords : 1);
    std::printf("[spool] %s: %d resets\n", c.title, cuts);
    const StreamLedger::Totals t = Summarise(c.title, up, kRecords);
    EXPECT_GE(cuts, 2);
    EXPECT_GT(t.destroyedBySink, 0u) << "no reset threw commands away: the fault did not happen";
    EXPECT_EQ(t.malformed, 0u) << t.firstProblem;
    EXPECT_EQ(t.outOfOrder, 0u) << t.firstProblem;
    if (c.spool) {
      EXPECT_EQ(t.distinct, kRecords) << t.firstProblem;
      EXPECT_EQ(t.lost + t.lostAtReset, 0u) << t.firstProblem;
      EXPECT_EQ(t.lateDuplicates, 0u) << "a record came again after newer ones on the same connection";
      EXPECT_EQ(t.unexplainedDuplicates, 0u);
    } else {
      EXPECT_GT(t.lostAtReset, 0u) << "without the spool a reset should have cost records";
    }
    host->UnInitialize();
  }
}

// The library is stopped while its server cannot take the items: refusing
// connections (the items are in the spool, the memory queue and the
// ingestion queue), or connected but not reading, with a write blocked in
// the middle of a batch (those items and what the connection wrote lately
// are kept as the spool's front). After the next start, with the server
// back, every record arrives in order; a record comes twice only at the
// start of a connection.
TEST_F(Spool, ItemsKeptAtAStopAreSentAfterTheNextStart) {
  struct Case {
    const char* title;
    bool stalled;
    uint32_t records;
  };
  for (const Case c : {Case{"stop, server refusing", false, 3000}, Case{"stop, server not reading", true, 20000}}) {
    SCOPED_TRACE(c.title);
    auto host = NewHost();
    Upstream up("Main", 100);
    const std::string ini = Ini(kSpoolOn, up.Section());
    if (c.stalled) {
      up.sink.SetReading(false);
    } else {
      up.sink.Refuse(false);
    }
    Start(*host, ini);
    if (HasFatalFailure()) return;
    if (c.stalled) {
      // A small send buffer, so that the write blocks soon.
      ASSERT_TRUE(up.sink.WaitForConnections(1, 10000));
      ASSERT_TRUE(testing::SetSendBuffer(up.sink.NewestPeerPort(), up.sink.port(), 64 * 1024));
    }
    // The last 500 come at once, right before the stop: some may still be
    // in the ingestion queue when it begins.
    Push(*host, 0, c.records - 500);
    Push(*host, c.records - 500, 500, 500);
    host->UnInitialize();
    ExpectNoIngestionDrops(*host);
    EXPECT_EQ(CountInLog(host->LogText(), "could not be kept at the stop"), 0) << host->LogText();
    // The stalled server reads what reached it before the stop.
    up.sink.SetReading(true);
    WaitForRecords(up.ledger, 0);
    const uint64_t beforeRestart = up.ledger.ReceivedTotal();
    if (c.stalled) {
      EXPECT_LT(beforeRestart, c.records);
      EXPECT_TRUE(fs::exists(host->root() / "spool" / "Main" / "front.seg")) << "the write was not blocked at the stop";
    }

    if (!c.stalled) up.sink.Restart();
    Start(*host, ini);
    if (HasFatalFailure()) return;
    EXPECT_EQ(CountLines(host->LogText(), "Spool [Main]: ", " items kept in "), 1) << host->LogText();
    WaitForRecords(up.ledger, c.records);
    std::printf("[spool] %s: %llu commands before the restart\n", c.title, (unsigned long long)beforeRestart);
    const StreamLedger::Totals t = Summarise(c.title, up, c.records);
    EXPECT_EQ(t.distinct, c.records) << t.firstProblem;
    EXPECT_EQ(t.lost + t.lostAtReset, 0u) << t.firstProblem;
    EXPECT_EQ(t.malformed, 0u) << t.firstProblem;
    EXPECT_EQ(t.outOfOrder, 0u) << t.firstProblem;
    EXPECT_EQ(t.lateDuplicates, 0u);
    if (!c.stalled) {
      EXPECT_EQ(t.duplicates, 0u);
    }
    host->UnInitialize();
  }
}

// Three sections spool while their servers are down. Then one is disabled
// and one removed: their folders stay as they are, and each is named once
// in the log. Enabled again, a section sends what its folder kept.
TEST_F(Spool, SpoolOfASectionGoneOrDisabledIsLeftInPlace) {
  constexpr uint32_t kRecords = 2000;
  Upstream a("A"), b("B"), c("C");
  for (Upstream* u : {&a, &b, &c}) u->sink.Refuse(false);
  Start(*host_, Ini(kSpoolOn, a.Section() + b.Section() + c.Section()));
  if (HasFatalFailure()) return;
  Push(*host_, 0, kRecords);
  host_->UnInitialize();
  const fs::path spool = host_->root() / "spool";
  const uint64_t bBytes = SegmentBytes(spool / "B");
  const uint64_t cBytes = SegmentBytes(spool / "C");
  EXPECT_EQ(bBytes, kRecords * spool::kRecordSize);
  EXPECT_EQ(cBytes, kRecords * spool::kRecordSize);

  a.sink.Restart();
  Start(*host_, Ini(kSpoolOn, a.Section() + b.Section(false)));
  if (HasFatalFailure()) return;
  WaitForRecords(a.ledger, kRecords);
  const std::string log = host_->LogText();
  EXPECT_EQ(CountInLog(log, "Spool [B]: its section is gone or disabled; "), 1) << log;
  EXPECT_EQ(CountInLog(log, "Spool [C]: its section is gone or disabled; "), 1) << log;
  EXPECT_EQ(CountInLog(log, "Spool [A]: its section is gone or disabled; "), 0) << log;
  const StreamLedger::Totals ta = Summarise("section A", a, kRecords);
  EXPECT_EQ(ta.distinct, kRecords) << ta.firstProblem;
  EXPECT_EQ(ta.duplicates + ta.outOfOrder + ta.malformed, 0u) << ta.firstProblem;
  host_->UnInitialize();
  EXPECT_EQ(SegmentBytes(spool / "B"), bBytes);
  EXPECT_EQ(SegmentBytes(spool / "C"), cBytes);
  EXPECT_EQ(b.ledger.ReceivedTotal() + c.ledger.ReceivedTotal(), 0u);

  // B is enabled again.
  b.sink.Restart();
  Start(*host_, Ini(kSpoolOn, a.Section() + b.Section()));
  if (HasFatalFailure()) return;
  WaitForRecords(b.ledger, kRecords);
  const StreamLedger::Totals tb = Summarise("section B enabled again", b, kRecords);
  EXPECT_EQ(tb.distinct, kRecords) << tb.firstProblem;
  EXPECT_EQ(tb.duplicates + tb.outOfOrder + tb.malformed, 0u) << tb.firstProblem;
}

// Starts `program` with `args`, its standard output thrown away (the library
// echoes its log there); its process id.
pid_t StartChild(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A host process is killed (SIGKILL) while it hands records to the library
// with its server down. Every record it had handed over a flush interval
// before the kill reaches the server once the library runs again, in order,
// once; what it handed over later may be lost, but only from the end.
TEST_F(Spool, RecordsSpooledBeforeTheHostIsKilledArriveAfterTheRestart) {
  constexpr uint32_t kMark = 5000;
  Upstream up("Main");
  up.sink.Refuse(false);
  const fs::path spool = host_->root() / "spool";
  const fs::path status = host_->root() / "child-status";
  const pid_t child = StartChild(testing::BuildTreePath(LARKWAY_SPOOL_HOST_PATH),
                                 {testing::BuildTreePath(LARKWAY_LIBRARY_PATH).string(), std::to_string(up.sink.port()),
                                  spool.string(), status.string(), std::to_string(kMark)});
  ASSERT_GT(child, 0);
  int childStatus = 0;
  bool exited = false;
  const bool marked = WaitUntil(
      [&] {
        if (!exited && ::waitpid(child, &childStatus, WNOHANG) == child) exited = true;
        return exited || ReadBytes(status).find("marked") != std::string::npos;
      },
      60000);
  // The records before the mark have been in the spool for longer than its
  // flush interval (100 ms) by now; the host is still handing more over.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &childStatus, 0);
  }
  std::string childRoot = ReadBytes(status);
  childRoot = childRoot.substr(0, childRoot.find('\n'));
  if (childRoot.rfind("root ", 0) == 0) childRoot = childRoot.substr(5);
  std::string childLog;
  if (!childRoot.empty()) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(childRoot) / "log"))
      if (e.is_regular_file()) childLog += ReadBytes(e.path());
    std::error_code ec;
    fs::remove_all(childRoot, ec);
  }
  ASSERT_TRUE(marked && !exited) << "the host process ended by itself (status " << childStatus << ")\n" << childLog;
  ASSERT_TRUE(WIFSIGNALED(childStatus) && WTERMSIG(childStatus) == SIGKILL);

  up.sink.Restart();
  Start(*host_, Ini(kSpoolOn, up.Section()));
  if (HasFatalFailure()) return;
  WaitForRecords(up.ledger, kMark);
  const uint32_t highest = HighestReceived(up.ledger, kMark * 20);
  std::printf("[spool] killed host: %u records marked, %u arrived\n", kMark, highest + 1);
  const StreamLedger::Totals t = Summarise("killed host", up, highest + 1);
  EXPECT_GE(highest + 1, kMark);
  EXPECT_EQ(t.lost, 0u) << t.firstProblem << "\n" << childLog;
  EXPECT_EQ(t.duplicates + t.outOfOrder + t.malformed, 0u) << t.firstProblem;
  EXPECT_EQ(CountInLog(host_->LogText(), "items kept in"), 1) << host_->LogText();
}

// A record changed in the middle of a segment and the end of the newest
// segment cut off, as a crash in the middle of a write leaves it: the next
// start cuts the torn tail off, reading skips the bad record, each is named
// in the log with its file and offset, and every other record arrives, in
// order, followed by those handed over after the start.
TEST_F(Spool, DamagedRecordsAreSkippedAndNamed) {
  constexpr uint32_t kRecords = 1500;
  constexpr uint32_t kMore = 500;
  constexpr size_t kCut = 300;
  Upstream up("Main");
  up.sink.Refuse(false);
  // 2 MB: segments of 307 records.
  const std::string ini = Ini(std::string(kSpoolOn) + "SpoolMaxMB=2\r\n", up.Section());
  Start(*host_, ini);
  if (HasFatalFailure()) return;
  Push(*host_, 0, kRecords, 25);
  host_->UnInitialize();

  const std::vector<fs::path> segments = Segments(host_->root() / "spool" / "Main");
  ASSERT_GE(segments.size(), 2u);
  std::string oldest = ReadBytes(segments.front());
  const size_t middle = oldest.size() / spool::kRecordSize / 2;
  const int64_t damaged = SequenceAt(oldest, middle);
  ASSERT_GE(damaged, 0);
  oldest[middle * spool::kRecordSize + 200] ^= 0x5A;
  WriteBytes(segments.front(), oldest);
  const std::string newest = ReadBytes(segments.back());
  const size_t last = newest.size() / spool::kRecordSize - 1;
  const int64_t torn = SequenceAt(newest, last);
  ASSERT_EQ(torn, kRecords - 1);
  fs::resize_file(segments.back(), newest.size() - kCut);

  up.sink.Restart();
  Start(*host_, ini);
  if (HasFatalFailure()) return;
  WaitForRecords(up.ledger, kRecords - 2);
  Push(*host_, kRecords, kMore);
  WaitForRecords(up.ledger, kRecords + kMore - 2);
  const StreamLedger::Totals t = Summarise("damage", up, kRecords + kMore);
  EXPECT_EQ(t.lost, 2u);
  EXPECT_EQ(up.ledger.Received(0, static_cast<uint32_t>(damaged)), 0u);
  EXPECT_EQ(up.ledger.Received(0, static_cast<uint32_t>(torn)), 0u);
  EXPECT_EQ(t.distinct, kRecords + kMore - 2) << t.firstProblem;
  EXPECT_EQ(t.duplicates + t.outOfOrder + t.malformed, 0u) << t.firstProblem;
  const std::string log = host_->LogText();
  EXPECT_EQ(CountLines(log, "Spool [Main]: damaged data in ",
                       "/spool/Main/" + segments.front().filename().string() + " at offset " +
                           std::to_string(middle * spool::kRecordSize) + " skipped (" +
                           std::to_string(spool::kRecordSize) + " bytes)"),
            1)
      << log;
  EXPECT_EQ(CountLines(log, "Spool [Main]: damaged tail of ",
                       "/spool/Main/" + segments.back().filename().string() + " at offset " +
                           std::to_string(last * spool::kRecordSize) + " cut off (" +
                           std::to_string(spool::kRecordSize - kCut) + " bytes)"),
            1)
      << log;
}

// A spool of 1 MB (1230 records) takes 6000 while the server is down: the
// oldest segments go, the log says how many items were dropped, and what
// arrives is the newest records, in order, each once.
TEST_F(Spool, FullSpoolDropsItsOldestItems) {
  constexpr uint32_t kRecords = 6000;
  Upstream up("Main");
  up.sink.Refuse(false);
  Start(*host_, Ini(std::string(kSpoolOn) + "SpoolMaxMB=1\r\n", up.Section()));
  if (HasFatalFailure()) return;
  Push(*host_, 0, kRecords);
  ExpectNoIngestionDrops(*host_);
  // Everything reaches the spool (the keeper looks every 20 ms) before the
  // server comes back.
  const fs::path folder = host_->root() / "spool" / "Main";
  ASSERT_TRUE(host_->WaitForLog("Spool [Main] full (1 MB), ")) << host_->LogText();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(SegmentBytes(folder), uint64_t{1} << 20);
  ASSERT_TRUE(BringBack(up)) << host_->LogText();
  WaitForRecords(up.ledger, 1);

  const StreamLedger::Totals t = Summarise("cap", up, kRecords);
  uint32_t first = 0;
  while (first < kRecords && up.ledger.Received(0, first) == 0) ++first;
  ASSERT_LT(first, kRecords);
  for (uint32_t s = first; s < kRecords; ++s) ASSERT_EQ(up.ledger.Received(0, s), 1u) << "record " << s;
  EXPECT_EQ(t.outOfOrder + t.malformed, 0u) << t.firstProblem;
  EXPECT_LE(kRecords - first, (uint64_t{1} << 20) / spool::kRecordSize);
  // The last report counts every record that did not arrive.
  const std::string log = host_->LogText();
  const std::regex report(R"(Spool \[Main\] full \(1 MB\), (\d+) oldest items dropped \((\d+) in all\))");
  std::string lastInAll;
  for (std::sregex_iterator it(log.begin(), log.end(), report), end; it != end; ++it) lastInAll = (*it)[2];
  EXPECT_EQ(lastInAll, std::to_string(first)) << log;
}

// Mounts a small tmpfs for the length of a test.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// The spool folder is on a disk with room for about 300 records (a tmpfs
// of 256 KB). The write that does not fit is logged once ("cannot write
// to"), the items stay in memory and the host's calls are never held up;
// when the server is back every record arrives, in order. Once everything
// on disk was sent, the disk has room again: the next try (10 s later on the
// library's clock) writes the items of the next outage there.
TEST_F(Spool, FullDiskFallsBackToMemoryAndTriesAgain) {
  constexpr uint32_t kFirst = 400;
  constexpr uint32_t kSecond = 100;
  const fs::path spool = host_->root() / "spool";
  SmallDisk disk(spool, "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs at " << spool << ": " << disk.error();
  Upstream up("Main");
  up.sink.Refuse(false);
  Start(*host_, Ini(kSpoolOn, up.Section()));
  if (HasFatalFailure()) return;
  const double longest = Push(*host_, 0, kFirst, 5);
  const auto cannotWrite = [&] {
    return CountLines(host_->LogText(), "Spool [Main]: cannot write to ",
                      "/spool/Main, error=" + std::string(std::strerror(ENOSPC)) + "; items are kept in memory only");
  };
  ASSERT_TRUE(WaitUntil([&] { return cannotWrite() > 0; }, 10000)) << host_->LogText();
  std::printf("[spool] full disk: longest host call %.2f ms\n", longest);
  EXPECT_LT(longest, 1000.0) << "a host call was held up by the full disk";
  EXPECT_GT(SegmentBytes(spool / "Main"), 0u);
  ASSERT_TRUE(BringBack(up)) << host_->LogText();
  WaitForRecords(up.ledger, kFirst);
  EXPECT_EQ(up.ledger.Summarise({kFirst}).distinct, kFirst);

  // The next outage: the disk takes items again at the next try.
  up.sink.Refuse(true);
  Push(*host_, kFirst, kSecond, 5);
  const auto writingAgain = [&] {
    return CountLines(host_->LogText(), "Spool [Main]: writing to ", "/spool/Main again");
  };
  EXPECT_TRUE(AdvanceClockUntil([&] { return writingAgain() > 0; }, 15000))
      << "the spool did not write again although everything it held was sent\n"
      << host_->LogText();
  EXPECT_EQ(cannotWrite(), 1) << host_->LogText();

  ASSERT_TRUE(BringBack(up)) << host_->LogText();
  WaitForRecords(up.ledger, kFirst + kSecond);
  const StreamLedger::Totals t = Summarise("full disk", up, kFirst + kSecond);
  EXPECT_EQ(t.distinct, kFirst + kSecond) << t.firstProblem;
  EXPECT_EQ(t.lost + t.lostAtReset, 0u) << t.firstProblem;
  EXPECT_EQ(t.outOfOrder + t.malformed + t.lateDuplicates, 0u) << t.firstProblem;
  host_->UnInitialize();
}

}  // namespace
}  // namespace larkway
