// The road of records through the library loaded by path, each figure next to
// a baseline measured in the same run:
//
//   bench_road e2e       records/s from one host thread to a loopback sink,
//                        intact and in order, MaxPackage 1 and 1000, against
//                        one thread formatting and writing the same commands;
//                        and with the spool on (link up) against spool off
//   bench_road outage    the spool on and the sink down: the highest rate at
//                        which every record handed over reaches the spool,
//                        then records/s drained once the sink is up, against
//                        the same library's rate with its link up
//   bench_road notify    messages/s from PUBLISH on a local Redis server to
//                        commands at the sink, against a bare hiredis subscriber
//   bench_road latency   host call (and PUBLISH) to the command's last byte at
//                        the sink, p50 and p99, at 10 and at 10 000 records/s
//   bench_road idle      wake-ups/s and CPU time of the library's threads with
//                        four connected senders, the name cache and the
//                        subscription running, no traffic
//   bench_road memory    resident size with an upstream that stopped reading,
//                        and over a run at moderate load
//
// Durations and rates come from LARKWAY_BENCH_* variables (see scripts/bench.sh).
// The Redis server is found through LARKWAY_TEST_REDIS_HOST, _PORT and _PWD
// (scripts/redis-server.sh start prints them).
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "api/queue_sink.h"
#include "dispatch/ingestion_queue.h"
#include "config/server_settings.h"
#include "sender/command_builder.h"
#include "library_host.h"
#include "notify/notification_decoder.h"
#include "notify/redis_subscribe_channel.h"

namespace larkway::bench {
namespace {

using larkway::testing::LibraryHost;

// ---- records and messages with a sequence number ------------------------------

const char kDevice[] = "BENCH01";  // shorter than 12: no console trace per record

// A status record whose mileage (in metres, printed as an integer by the
// comma form) is the sequence number.
VehicleStatusRecord StatusRecord(uint64_t seq) {
  VehicleStatusRecord r = larkway::testing::MakeStatus(kDevice);
  r.status.mileage = static_cast<uint32_t>(seq);
  return r;
}

QueueItem ItemOf(const VehicleStatusRecord& r) {
  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = QUEUE_ITEM_STATUS;
  std::memcpy(item.deviceId, r.deviceId, sizeof(item.deviceId));
  std::memcpy(item.record, &r, sizeof(r));
  return item;
}

// The sink's default sender: comma form, no header, end flag "#".
void AppendCommand(std::string& out, const VehicleStatusRecord& r) {
  static const ServerSettings settings;
  QueueItem item = ItemOf(r);
  BuildStatusCommand(settings, nullptr, nullptr, out, item);
}

std::string CommandOf(uint64_t seq) {
  std::string out;
  AppendCommand(out, StatusRecord(seq));
  return out;
}

template <typename T>
void Put(std::string& bytes, size_t offset, T value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T), '\0');
  std::memcpy(&bytes[offset], &value, sizeof(T));
}

// A position report (type 0x200) whose mileage item (0x01, in 0.1 km) carries
// the sequence number: the command shows seq * 1000 metres.
std::string PositionMessage(uint64_t seq) {
  std::string body(88, '\0');
  Put<uint32_t>(body, 0, 0);           // alarm word
  Put<uint32_t>(body, 4, 0x3);         // ACC on, positioned
  Put<double>(body, 8, 30.512345);     // latitude
  Put<double>(body, 16, 114.254321);   // longitude
  Put<uint16_t>(body, 24, 52);         // altitude
  Put<float>(body, 26, 62.5f);         // speed
  Put<uint16_t>(body, 30, 359);        // direction
  const uint16_t time[8] = {2020, 5, 2, 17, 13, 45, 59, 999};
  for (int i = 0; i < 8; ++i) Put<uint16_t>(body, 32 + 2 * i, time[i]);
  Put<uint32_t>(body, 48, 0);
  body += std::string("\x01\x04", 2);
  const uint32_t mileage = static_cast<uint32_t>(seq * 10);
  body.append(reinterpret_cast<const char*>(&mileage), 4);

  std::string m(98, '\0');
  Put<uint32_t>(m, 4, kNotifyPositionReport);
  Put<uint32_t>(m, 12, static_cast<uint32_t>(98 + body.size()));
  std::memcpy(&m[16], kDevice, sizeof(kDevice) - 1);
  return m + body;
}

// A message of a type the library ignores: probes whether the subscription is up.
std::string ProbeMessage() {
  std::string m(98, '\0');
  Put<uint32_t>(m, 4, 0x12345678u);
  Put<uint32_t>(m, 12, 98u);
  return m;
}

// What the library's decoder and comma builder make of a message: run here,
// in this program's own copy of them.
std::string CommandOfMessage(const std::string& message) {
  IngestionQueue queue;
  queue.SetSenderCount(1);
  QueueSink sink(queue);
  const std::atomic<int32_t> switchOn{1};
  auto buffer = std::make_unique<MessageBuffer>();
  std::memset(buffer.get(), 0, sizeof(MessageBuffer));
  std::memcpy(buffer->data, message.data(), message.size());
  buffer->length = static_cast<int32_t>(message.size());
  DecodeBuffer(*buffer, NotificationRoad{&sink, &switchOn});
  std::string out;
  QueueItem item;
  static const ServerSettings settings;
  while (queue.TakeFront(item) > 0) BuildStatusCommand(settings, nullptr, nullptr, out, item);
  return out;
}

// ---- settings --------------------------------------------------------------------

double Seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

struct RedisTarget {
  std::string host;
  int port = 0;
  std::string password;
  bool ok() const { return port > 0; }
};

RedisTarget RedisFromEnvironment() {
  RedisTarget t;
  const char* host = std::getenv("LARKWAY_TEST_REDIS_HOST");
  const char* port = std::getenv("LARKWAY_TEST_REDIS_PORT");
  const char* pwd = std::getenv("LARKWAY_TEST_REDIS_PWD");
  if (host && port) {
    t.host = host;
    t.port = std::atoi(port);
    t.password = pwd ? pwd : "";
  }
  return t;
}

redisContext* RedisConnect(const RedisTarget& t) {
  redisContext* c = redisConnect(t.host.c_str(), t.port);
  if (!c || c->err) {
    if (c) redisFree(c);
    return nullptr;
  }
  if (!t.password.empty()) {
    auto* reply = static_cast<redisReply*>(redisCommand(c, "AUTH %s", t.password.c_str()));
    if (reply) freeReplyObject(reply);
  }
  return c;
}

// Subscribers of the channel that got the message; -1 on failure.
long long Publish(redisContext* c, const char* channel, const std::string& message) {
  auto* reply = static_cast<redisReply*>(redisCommand(c, "PUBLISH %s %b", channel, message.data(), message.size()));
  if (!reply) return -1;
  const long long n = reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
  freeReplyObject(reply);
  return n;
}

// ---- the library in a deployment folder ---------------------------------------------

struct Upstream {
  uint16_t port;
  int maxPackage;
};

// `spoolFolder` not empty: the spool is on, in that folder (`spoolMaxMB` its
// cap when above 0).
std::unique_ptr<LibraryHost> Deploy(const std::vector<Upstream>& upstreams, const RedisTarget* redis,
                                    const std::filesystem::path& spoolFolder = {}, int spoolMaxMB = 0) {
  auto host = std::make_unique<LibraryHost>(LARKWAY_LIBRARY_PATH);
  std::string ini = "[Settings]\r\nSubscribeJT808=" + std::string(redis ? "1" : "0") + "\r\n";
  if (!spoolFolder.empty()) ini += "SpoolFolder=" + spoolFolder.string() + "\r\n";
  if (spoolMaxMB > 0) ini += "SpoolMaxMB=" + std::to_string(spoolMaxMB) + "\r\n";
  int i = 0;
  for (const Upstream& u : upstreams)
    ini += "[Up" + std::to_string(++i) + "]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::to_string(u.port) +
           "\r\nDeviceIDs=<all>\r\nMaxPackage=" + std::to_string(u.maxPackage) + "\r\n";
  host->WriteConfiguration(ini);
  std::string db = "[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=1\r\nDBUSR=x\r\nDBPWD=x\r\nDBNAME=x\r\n";
  if (redis) {
    host->CopyToBin(LIBREDIS_HIREDIS_PATH);
    db += "[Redis]\r\nIP=" + redis->host + "\r\nPort=" + std::to_string(redis->port) + "\r\nPwd=" + redis->password +
          "\r\nDB=0\r\n";
  }
  host->WriteDatabaseSettings(db);
  if (!host->Load()) return nullptr;
  host->Initialize();
  return host;
}

// A spool folder of its own on the measured disk, removed with the object
// (after the deployment that used it is gone).
class SpoolFolder {
 public:
  SpoolFolder() {
    static int counter = 0;
    path_ = BenchDiskFolder() / ("road-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::error_code ec;
    made_ = std::filesystem::create_directories(BenchDiskFolder(), ec);
    std::filesystem::create_directories(path_, ec);
  }
  ~SpoolFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (made_) std::filesystem::remove(BenchDiskFolder(), ec);  // only when empty
  }
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The folder of server section `section` (a plain name) inside it.
  std::filesystem::path Section(const std::string& section) const { return path_ / section; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

// Publishes probes until the library's subscription counts as a subscriber.
bool WaitForSubscription(redisContext* c, int timeoutMs = 20000) {
  const int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
  const std::string probe = ProbeMessage();
  while (NowNs() < deadline) {
    if (Publish(c, "GW_NOTIFY_G", probe) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waiting for the library to catch up: a real pause, so that the waiting
// thread does not take the processor from the threads it waits for.
void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

bool WaitFor(const std::function<bool()>& done, double seconds) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(seconds * 1e9);
  while (!done()) {
    if (NowNs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// ---- 3. end to end ---------------------------------------------------------------------

struct RoadResult {
  double rate = 0;       // records/s that reached the sink intact and in order
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t bad = 0;
  uint64_t outOfOrder = 0;
};

// Waits until record number `sent` is due at `rate` records/s from `start`.
// It sleeps rather than spins (at least 100 us at a time), so the records
// go in small bursts, as from a host that hands over what it has; a spinning
// sender would take a processor from the threads it measures.
void Pace(int64_t start, uint64_t sent, double rate) {
  const int64_t due = start + static_cast<int64_t>(static_cast<double>(sent) * 1e9 / rate);
  const int64_t now = NowNs();
  if (now < due) std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(due - now, 100000)));
}

// Hands over records from this thread for `seconds`. Closed loop (rate 0):
// never more than `window` records between the hand-over and the sink, so no
// queue of the library can reach its bound. Open loop (rate > 0): paced at
// `rate` records/s whatever the sink sees.
RoadResult HandOver(const std::function<void(uint64_t)>& send, Sink& sink, uint64_t& seq, double seconds,
                    uint64_t window, double rate) {
  sink.ResetCounters();
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  uint64_t sent = 0;
  for (;;) {
    if (rate > 0) Pace(start, sent, rate);
    if (NowNs() >= end) break;
    if (rate <= 0 && sent - sink.Commands() >= window) {
      Pause();
      continue;
    }
    send(seq++);
    ++sent;
  }
  const int64_t handedOver = NowNs();
  WaitFor([&] { return sink.Commands() >= sent; }, 10);
  RoadResult r;
  r.sent = sent;
  r.received = sink.Commands();
  r.lost = sent > r.received ? sent - r.received : 0;
  r.bad = sink.Bad();
  r.outOfOrder = sink.OutOfOrder();
  // Closed loop: what arrived over the time until it arrived. Open loop: the
  // rate handed over (every record of it arrived when nothing was lost).
  r.rate = rate > 0 ? static_cast<double>(r.received) / ((handedOver - start) * 1e-9)
                    : static_cast<double>(r.received) / ((NowNs() - start) * 1e-9);
  return r;
}

std::string Counts(const RoadResult& r) {
  return "sent " + std::to_string(r.sent) + " received " + std::to_string(r.received) + " lost " +
         std::to_string(r.lost) + " bad " + std::to_string(r.bad) + " out-of-order " + std::to_string(r.outOfOrder);
}

// The highest open-loop rate that loses nothing over `seconds`: bisection
// between 0 and `upper` in `steps` runs. Returns that rate's run.
// Records decoded from notifications may change their order (the decoding
// threads take different batches at the same time): `orderMatters` false
// counts only lost and damaged ones.
RoadResult SustainedRate(const std::function<RoadResult(double)>& run, double upper, int steps, const char* what,
                         bool orderMatters = true) {
  double lo = 0, hi = upper;
  RoadResult best;
  double rate = upper * 0.9;
  for (int i = 0; i < steps; ++i) {
    RoadResult r = run(rate);
    std::fprintf(Out(), "    %s open loop at %.0f/s: %s\n", what, rate, Counts(r).c_str());
    if (r.lost == 0 && r.bad == 0 && (!orderMatters || r.outOfOrder == 0)) {
      lo = rate;
      best = r;
      // What was really handed over (the sender may fall short of the pace).
      best.rate = std::min(rate, r.rate);
    } else {
      hi = rate;
    }
    rate = (lo + hi) / 2;
  }
  return best;
}

// One thread formats the same commands and writes them in batches of 1000.
RoadResult BarePipeline(Sink& sink, uint64_t& seq, double seconds) {
  sink.ResetCounters();
  const int fd = ConnectLoopback(sink.port());
  sink.WaitForConnections(sink.Connections());
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  std::string batch;
  batch.reserve(1 << 17);
  uint64_t sent = 0;
  while (NowNs() < end) {
    batch.clear();
    for (int i = 0; i < 1000; ++i) AppendCommand(batch, StatusRecord(seq++));
    if (!WriteAll(fd, batch.data(), batch.size())) break;
    sent += 1000;
  }
  WaitFor([&] { return sink.Commands() >= sent; }, 10);
  RoadResult r;
  r.sent = sent;
  r.received = sink.Commands();
  r.lost = sent - std::min(sent, r.received);
  r.bad = sink.Bad();
  r.outOfOrder = sink.OutOfOrder();
  r.rate = static_cast<double>(r.received) / ((NowNs() - start) * 1e-9);
  close(fd);
  return r;
}


int EndToEnd() {
  const double seconds = Seconds("LARKWAY_BENCH_E2E_SECONDS", 5);
  const int runs = static_cast<int>(EnvInt("LARKWAY_BENCH_RUNS", 3));
  const uint64_t window = static_cast<uint64_t>(EnvInt("LARKWAY_BENCH_WINDOW", 2000));
  std::fprintf(Out(), "== 3. end to end: one host thread -> library -> loopback sink, comma form (%d runs of %.1f s)\n",
               runs, seconds);
  std::vector<Row> rows;
  for (int maxPackage : {1000, 1}) {
    Sink sink;
    sink.SetExpectation(ExpectationFrom(CommandOf(1), CommandOf(2)));
    auto host = Deploy({{sink.port(), maxPackage}}, nullptr);
    if (!host || !sink.WaitForConnections(1)) {
      std::fprintf(Out(), "the library did not connect\n");
      return 1;
    }
    LibraryHost* h = host.get();
    auto send = [h](uint64_t s) {
      const VehicleStatusRecord r = StatusRecord(s);
      h->SendStatus(r);
    };
    // The same with the spool on (a second copy of the library, loaded from a
    // deployment of its own, its link up): its figure is held against the
    // spool-off one of the same runs.
    SpoolFolder spoolFolder;
    Sink spoolSink;
    spoolSink.SetExpectation(ExpectationFrom(CommandOf(1), CommandOf(2)));
    auto spoolHost = Deploy({{spoolSink.port(), maxPackage}}, nullptr, spoolFolder.path());
    std::error_code ec;
    if (!spoolHost || !spoolSink.WaitForConnections(1) ||
        !std::filesystem::exists(spoolFolder.Section("Up1") / "cursor", ec)) {
      std::fprintf(Out(), "the library with the spool on did not connect or made no spool in %s\n",
                   spoolFolder.path().c_str());
      return 1;
    }
    LibraryHost* sh = spoolHost.get();
    auto sendSpooled = [sh](uint64_t s) {
      const VehicleStatusRecord r = StatusRecord(s);
      sh->SendStatus(r);
    };
    uint64_t seq = 1, spoolSeq = 1;
    std::vector<double> lib, bare, paced, spooled;
    uint64_t lostClosed = 0, lostPaced = 0, badAll = 0, orderAll = 0;
    uint64_t lostSpooled = 0, badSpooled = 0, orderSpooled = 0;
    for (int run = 0; run < runs; ++run) {
      // Spool off and on one after the other, in turns first.
      RoadResult r, q;
      for (int i = 0; i < 2; ++i) {
        if ((i == 0) == (run % 2 == 0))
          r = HandOver(send, sink, seq, seconds, window, 0);
        else
          q = HandOver(sendSpooled, spoolSink, spoolSeq, seconds, window, 0);
      }
      std::fprintf(Out(), "  MaxPackage %d run %d closed loop: %.0f records/s (%s)\n", maxPackage, run + 1, r.rate,
                   Counts(r).c_str());
      std::fprintf(Out(), "  MaxPackage %d run %d closed loop, spool on: %.0f records/s (%s)\n", maxPackage, run + 1,
                   q.rate, Counts(q).c_str());
      lib.push_back(r.rate);
      lostClosed += r.lost;
      badAll += r.bad;
      orderAll += r.outOfOrder;
      spooled.push_back(q.rate);
      lostSpooled += q.lost;
      badSpooled += q.bad;
      orderSpooled += q.outOfOrder;
      // The highest rate handed over open loop (paced) that loses nothing.
      const double step = Seconds("LARKWAY_BENCH_SUSTAIN_STEP_SECONDS", 2);
      const int steps = static_cast<int>(EnvInt("LARKWAY_BENCH_SUSTAIN_STEPS", 5));
      RoadResult p = SustainedRate([&](double rate) { return HandOver(send, sink, seq, step, 0, rate); }, r.rate,
                                   steps, "  ");
      std::fprintf(Out(), "  MaxPackage %d run %d sustained open loop: %.0f records/s (%s)\n", maxPackage, run + 1,
                   p.rate, Counts(p).c_str());
      paced.push_back(p.rate);
      lostPaced += p.lost;
      uint64_t bareSeq = 1;
      RoadResult b = BarePipeline(sink, bareSeq, seconds);
      std::fprintf(Out(), "  bare pipeline run %d: %.0f records/s (%s)\n", run + 1, b.rate, Counts(b).c_str());
      bare.push_back(b.rate);
    }
    host.reset();
    spoolHost.reset();
    Row row;
    row.figure = "end to end, MaxPackage " + std::to_string(maxPackage) + ", records/s (closed loop)";
    row.value = Median(lib);
    row.unit = "rec/s";
    row.baselineName = "bare pipeline (format+write 1000)";
    row.baseline = Median(bare);
    row.targetRatio = maxPackage == 1000 ? 0.5 : 0;
    row.note = "lost " + std::to_string(lostClosed) + ", bad " + std::to_string(badAll) + ", out of order " +
               std::to_string(orderAll);
    if (maxPackage == 1) {
      const bool met = row.value >= 300000 && lostClosed == 0;
      row.note += std::string(", target >= 300000 rec/s: ") + (met ? "met" : "MISSED");
    }
    rows.push_back(row);
    Row p = row;
    p.figure = "end to end, MaxPackage " + std::to_string(maxPackage) + ", sustained open loop, rec/s";
    p.value = Median(paced);
    p.targetRatio = 0;
    p.note = "highest paced rate with 0 lost (bisection); lost at it " + std::to_string(lostPaced);
    if (maxPackage == 1)
      p.note += std::string(", target >= 300000 rec/s: ") + (p.value >= 300000 ? "met" : "MISSED");
    else
      p.targetRatio = 0.5;
    rows.push_back(p);
    Row q = row;
    q.figure = "end to end, MaxPackage " + std::to_string(maxPackage) + ", spool on, rec/s (closed loop)";
    q.value = Median(spooled);
    q.baselineName = "spool off, same runs (closed loop)";
    q.baseline = Median(lib);
    q.targetRatio = 0.9;
    q.note = "link up; lost " + std::to_string(lostSpooled) + ", bad " + std::to_string(badSpooled) +
             ", out of order " + std::to_string(orderSpooled);
    rows.push_back(q);
  }
  PrintHeader();
  for (const Row& r : rows) PrintRow(r);
  return 0;
}

// ---- 3b. an outage with the spool on ------------------------------------------------------

// Records in the spool's segment files (unread or not; nothing is read while
// the server is down).
uint64_t SpooledOnDisk(const std::filesystem::path& folder) {
  std::error_code ec;
  uint64_t bytes = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path name = it->path().filename();
    if (name.extension() == ".seg" && name != "front.seg") bytes += it->file_size(ec);
  }
  return bytes / (16 + sizeof(QueueItem));  // spool_record.h: a header and the item
}

// One server, the spool on, the server down from the start. Records are
// handed over paced (open loop) in runs of LARKWAY_BENCH_SUSTAIN_STEP_SECONDS,
// the steps of a bisection for the highest rate at which every record reaches
// the spool's files (the count on disk shows what was lost on the way: the
// ingestion queue and the sender's queue drop the oldest beyond their caps;
// the sender's queue fills while the keeper makes the log durable). Then the server comes up and takes all that
// the spool holds. Baseline: the same deployment with its link up afterwards
// (closed loop).
int Outage() {
  const int runs = static_cast<int>(EnvInt("LARKWAY_BENCH_RUNS", 3));
  const double stepSeconds = Seconds("LARKWAY_BENCH_SUSTAIN_STEP_SECONDS", 2);
  const int steps = static_cast<int>(EnvInt("LARKWAY_BENCH_SUSTAIN_STEPS", 5));
  const double upper = static_cast<double>(EnvInt("LARKWAY_BENCH_OUTAGE_UPPER", 400000));
  const double seconds = Seconds("LARKWAY_BENCH_E2E_SECONDS", 5);
  std::error_code ec;
  // Made here (for its file system's name and room) and removed at the end
  // when it was, and is empty again.
  const bool made = std::filesystem::create_directories(BenchDiskFolder(), ec);
  struct RemoveWhenMade {
    bool made;
    ~RemoveWhenMade() {
      std::error_code ec;
      if (made) std::filesystem::remove(BenchDiskFolder(), ec);
    }
  } removeWhenMade{made};
  {
    const double need = upper * stepSeconds * steps * (16 + sizeof(QueueItem));
    const std::filesystem::space_info space = std::filesystem::space(BenchDiskFolder(), ec);
    if (!ec && static_cast<double>(space.available) < 2 * need) {
      std::fprintf(Out(), "not enough free space in %s: a run writes up to %.0f MB\n", BenchDiskFolder().c_str(),
                   need / 1e6);
      return 1;
    }
  }
  std::fprintf(Out(),
               "== 3b. outage, spool on: records handed over while the server is down (bisection, steps of %.1f s up "
               "to %.0f/s), then drained (%d runs)\n  spool folder in %s on %s\n",
               stepSeconds, upper, runs, BenchDiskFolder().c_str(), FileSystemKind(BenchDiskFolder()).c_str());
  std::vector<double> accepted, drained, live;
  uint64_t lostDrain = 0, bad = 0, backwards = 0, lostAccepted = 0;
  for (int run = 0; run < runs; ++run) {
    SpoolFolder folder;
    const uint16_t port = FreeLoopbackPort();
    // A cap above what the steps hand over: nothing is dropped at the cap.
    auto host = Deploy({{port, 1000}}, nullptr, folder.path(), 16384);
    // Records handed over before the sender runs are dropped.
    if (!host || !host->WaitForLog("Conf [Up1] started.")) {
      std::fprintf(Out(), "the library did not start its sender\n");
      return 1;
    }
    LibraryHost* h = host.get();
    auto send = [h](uint64_t s) {
      const VehicleStatusRecord r = StatusRecord(s);
      h->SendStatus(r);
    };
    const std::filesystem::path segments = folder.Section("Up1");
    uint64_t seq = 1;
    auto step = [&](double rate) {
      const uint64_t before = SpooledOnDisk(segments);
      const int64_t start = NowNs();
      const int64_t end = start + static_cast<int64_t>(stepSeconds * 1e9);
      uint64_t sent = 0;
      for (;;) {
        Pace(start, sent, rate);
        if (NowNs() >= end) break;
        send(seq++);
        ++sent;
      }
      const int64_t handedOver = NowNs();
      // Until every record is on disk, or the count stands still for 1 s.
      uint64_t onDisk = before, seen = before;
      int64_t still = NowNs();
      while (onDisk - before < sent && NowNs() - still < 1000000000 && NowNs() - handedOver < 30000000000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        onDisk = SpooledOnDisk(segments);
        if (onDisk != seen) {
          seen = onDisk;
          still = NowNs();
        }
      }
      // The keeper makes the step's records durable within its flush
      // interval (1 s): the next step starts on a disk that is done with them.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      RoadResult r;
      r.sent = sent;
      r.received = onDisk - before;
      r.lost = sent > r.received ? sent - r.received : 0;
      r.rate = static_cast<double>(sent) / ((handedOver - start) * 1e-9);
      return r;
    };
    const RoadResult best = SustainedRate(step, upper, steps, "  server down,", false);
    accepted.push_back(best.rate);
    lostAccepted += best.lost;
    const uint64_t spooled = SpooledOnDisk(segments);

    Sink sink(port);
    sink.SetExpectation(ExpectationFrom(CommandOf(1), CommandOf(2)));
    const int64_t up = NowNs();
    if (!sink.WaitForConnections(1, 30000)) {
      std::fprintf(Out(), "the library did not connect to the server once it was up\n");
      return 1;
    }
    const int64_t connected = NowNs();
    WaitFor([&] { return sink.Commands() >= spooled; }, 120);
    const double drainSeconds = (NowNs() - connected) * 1e-9;
    const uint64_t received = sink.Commands();
    lostDrain += spooled > received ? spooled - received : 0;
    bad += sink.Bad();
    backwards += sink.Backwards();
    drained.push_back(received / drainSeconds);
    std::fprintf(Out(),
                 "  run %d: server down, sustained %.0f records/s; %llu records in the spool; connected %.1f s after "
                 "the server came up; drained in %.2f s: %.0f records/s (received %llu, bad %llu, out of order "
                 "%llu)\n",
                 run + 1, best.rate, static_cast<unsigned long long>(spooled), (connected - up) * 1e-9, drainSeconds,
                 received / drainSeconds, static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(sink.Bad()), static_cast<unsigned long long>(sink.Backwards()));
    const RoadResult l = HandOver(send, sink, seq, seconds, 2000, 0);
    std::fprintf(Out(), "  run %d: link up, closed loop: %.0f records/s (%s)\n", run + 1, l.rate, Counts(l).c_str());
    live.push_back(l.rate);
    host.reset();
  }
  PrintHeader();
  Row row;
  row.figure = "outage: records/s handed over, server down, all spooled";
  row.value = Median(accepted);
  row.unit = "rec/s";
  row.baselineName = "same library, link up (closed loop)";
  row.baseline = Median(live);
  row.note = "highest paced rate with every record in the spool's files (bisection); lost at it " +
             std::to_string(lostAccepted);
  PrintRow(row);
  row.figure = "outage: records/s drained once the server is up";
  row.value = Median(drained);
  row.note = "from the connection to the last command; lost " + std::to_string(lostDrain) + ", bad " +
             std::to_string(bad) + ", out of order " + std::to_string(backwards);
  PrintRow(row);
  return 0;
}

// ---- 4. notifications ---------------------------------------------------------------------

// Publishes `seconds` long, pipelined in groups of `group`, keeping at most
// `window` messages between PUBLISH and the receiver (closed loop) or at a
// fixed rate (open loop).
RoadResult PublishRun(redisContext* c, const char* channel, const std::function<uint64_t()>& received,
                      const std::function<void()>& reset, uint64_t& seq, double seconds, uint64_t window,
                      double rate) {
  reset();
  // The command carries seq * 1000 m in a 32-bit field: every phase starts
  // its numbers afresh.
  seq = 1;
  const int group = 50;
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  uint64_t sent = 0;
  std::vector<std::string> messages;
  for (;;) {
    if (rate > 0) Pace(start, sent, rate);
    if (NowNs() >= end) break;
    if (rate <= 0 && sent + group - std::min(sent, received()) > window) {
      Pause();
      continue;
    }
    // Open loop: every message due by now, pipelined.
    int n = group;
    if (rate > 0) {
      const uint64_t due = static_cast<uint64_t>((NowNs() - start) * 1e-9 * rate) + 1;
      n = static_cast<int>(std::min<uint64_t>(group, due > sent ? due - sent : 1));
    }
    for (int i = 0; i < n; ++i) {
      const std::string m = PositionMessage(seq++);
      redisAppendCommand(c, "PUBLISH %s %b", channel, m.data(), m.size());
    }
    for (int i = 0; i < n; ++i) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK) return {};
      freeReplyObject(reply);
    }
    sent += static_cast<uint64_t>(n);
  }
  const int64_t handedOver = NowNs();
  WaitFor([&] { return received() >= sent; }, 10);
  RoadResult r;
  r.sent = sent;
  r.received = received();
  r.lost = sent - std::min(sent, r.received);
  r.rate = rate > 0 ? static_cast<double>(r.received) / ((handedOver - start) * 1e-9)
                    : static_cast<double>(r.received) / ((NowNs() - start) * 1e-9);
  return r;
}

// A bare hiredis subscriber on a channel of its own, counting the messages
// and checking their order by the sequence number in the mileage item.
class BareSubscriber {
 public:
  BareSubscriber(const RedisTarget& t, const char* channel) {
    c_ = RedisConnect(t);
    auto* reply = static_cast<redisReply*>(redisCommand(c_, "SUBSCRIBE %s", channel));
    if (reply) freeReplyObject(reply);
    thread_ = std::thread([this] { Run(); });
  }
  ~BareSubscriber() {
    stop_ = true;
    shutdown(c_->fd, SHUT_RDWR);
    thread_.join();
    redisFree(c_);
  }
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> outOfOrder{0};
  std::atomic<int64_t> previous{-1};

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "bench-sub");
    while (!stop_) {
      void* r = nullptr;
      if (redisGetReply(c_, &r) != REDIS_OK || !r) return;
      auto* reply = static_cast<redisReply*>(r);
      if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3) {
        const redisReply* payload = reply->element[2];
        if (payload->len >= 98 + 88 + 6) {
          uint32_t mileage;
          std::memcpy(&mileage, payload->str + 98 + 88 + 2, 4);
          const int64_t seq = mileage / 10;
          const int64_t prev = previous.exchange(seq);
          if (prev >= 0 && seq != prev + 1) ++outOfOrder;
        }
        ++count;
      }
      freeReplyObject(reply);
    }
  }
  redisContext* c_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Notify() {
  const RedisTarget redis = RedisFromEnvironment();
  if (!redis.ok()) {
    std::fprintf(Out(), "== 4. notifications: skipped, no Redis server (LARKWAY_TEST_REDIS_*)\n");
    return 0;
  }
  const double seconds = Seconds("LARKWAY_BENCH_NOTIFY_SECONDS", 5);
  const int runs = static_cast<int>(EnvInt("LARKWAY_BENCH_RUNS", 3));
  const uint64_t window = static_cast<uint64_t>(EnvInt("LARKWAY_BENCH_WINDOW", 2000));
  std::fprintf(Out(), "== 4. notifications: PUBLISH -> Redis -> library -> loopback sink (%d runs of %.1f s)\n", runs,
               seconds);
  Sink sink;
  sink.SetExpectation(ExpectationFrom(CommandOfMessage(PositionMessage(1)), CommandOfMessage(PositionMessage(2))));
  auto host = Deploy({{sink.port(), 1000}}, &redis);
  redisContext* pub = RedisConnect(redis);
  if (!host || !pub || !sink.WaitForConnections(1) || !WaitForSubscription(pub)) {
    std::fprintf(Out(), "the library did not connect or subscribe\n");
    return 1;
  }
  BareSubscriber bare(redis, "GW_NOTIFY_BENCH_BARE");
  uint64_t seq = 1, bareSeq = 1;
  std::vector<double> lib, paced, base;
  uint64_t lost = 0, lostPaced = 0, bad = 0, order = 0, bareLost = 0, bareOrder = 0;
  for (int run = 0; run < runs; ++run) {
    auto libCount = [&] { return sink.Commands(); };
    auto libReset = [&] { sink.ResetCounters(); };
    RoadResult r = PublishRun(pub, "GW_NOTIFY_G", libCount, libReset, seq, seconds, window, 0);
    r.bad = sink.Bad();
    r.outOfOrder = sink.OutOfOrder();
    std::fprintf(Out(), "  library run %d closed loop: %.0f messages/s (%s)\n", run + 1, r.rate, Counts(r).c_str());
    lib.push_back(r.rate);
    lost += r.lost;
    bad += r.bad;
    order += r.outOfOrder;
    const double step = Seconds("LARKWAY_BENCH_SUSTAIN_STEP_SECONDS", 2);
    const int steps = static_cast<int>(EnvInt("LARKWAY_BENCH_SUSTAIN_STEPS", 5));
    RoadResult p = SustainedRate(
        [&](double rate) {
          RoadResult x = PublishRun(pub, "GW_NOTIFY_G", libCount, libReset, seq, step, 0, rate);
          x.bad = sink.Bad();
          x.outOfOrder = sink.OutOfOrder();
          return x;
        },
        r.rate, steps, "", false);
    std::fprintf(Out(), "  library run %d sustained open loop: %.0f messages/s (%s)\n", run + 1, p.rate,
                 Counts(p).c_str());
    paced.push_back(p.rate);
    lostPaced += p.lost;
    auto bareCount = [&] { return bare.count.load(); };
    auto bareReset = [&] {
      bare.count = 0;
      bare.outOfOrder = 0;
      bare.previous = -1;
    };
    RoadResult b = PublishRun(pub, "GW_NOTIFY_BENCH_BARE", bareCount, bareReset, bareSeq, seconds, window, 0);
    b.outOfOrder = bare.outOfOrder.load();
    std::fprintf(Out(), "  bare subscriber run %d: %.0f messages/s (%s)\n", run + 1, b.rate, Counts(b).c_str());
    base.push_back(b.rate);
    bareLost += b.lost;
    bareOrder += b.outOfOrder;
  }
  redisFree(pub);
  host.reset();
  PrintHeader();
  Row row;
  row.figure = "notifications PUBLISH -> sink, messages/s (closed loop)";
  row.value = Median(lib);
  row.unit = "msg/s";
  row.baselineName = "bare hiredis subscriber";
  row.baseline = Median(base);
  row.targetRatio = 0.8;
  row.note = "lost " + std::to_string(lost) + ", bad " + std::to_string(bad) + ", out of order " +
             std::to_string(order) + "; bare lost " + std::to_string(bareLost) + ", out of order " +
             std::to_string(bareOrder);
  PrintRow(row);
  row.figure = "notifications PUBLISH -> sink, sustained open loop, msg/s";
  row.value = Median(paced);
  row.note = "highest paced rate with 0 lost (bisection); lost at it " + std::to_string(lostPaced);
  PrintRow(row);
  return 0;
}

// ---- 5. latency ---------------------------------------------------------------------------

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  size_t samples = 0, missing = 0;
};

// Sends sequence numbers first..first+count-1 on a fixed schedule at `rate`,
// then reads the sink's arrival times.
Latency Measure(const std::function<void(uint64_t)>& send, Sink& sink, uint64_t first, size_t count, double rate) {
  std::vector<int64_t> sentAt(count);
  const int64_t start = NowNs();
  for (size_t i = 0; i < count; ++i) {
    Pace(start, i, rate);
    sentAt[i] = NowNs();
    send(first + i);
  }
  WaitFor([&] { return sink.Arrival(first + count - 1) != 0; }, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Latency l;
  std::vector<double> ms;
  for (size_t i = 0; i < count; ++i) {
    const int64_t at = sink.Arrival(first + i);
    if (at == 0) {
      ++l.missing;
      continue;
    }
    ms.push_back((at - sentAt[i]) * 1e-6);
  }
  l.samples = ms.size();
  l.p50 = Percentile(ms, 0.5);
  l.p99 = Percentile(ms, 0.99);
  l.max = Percentile(ms, 1.0);
  return l;
}

void PrintLatency(const std::string& what, const Latency& l) {
  const std::string note = std::to_string(l.samples) + " samples, " + std::to_string(l.missing) + " missing, max " +
                           std::to_string(l.max) + " ms";
  const bool baseline = what.rfind("baseline", 0) == 0;
  PrintAbsolute(what + ", p50", l.p50, "ms", "-", true, note);
  PrintAbsolute(what + ", p99", l.p99, "ms", baseline ? "-" : "<= 5 ms", l.p99 <= 5.0 && l.missing == 0);
}

int LatencyRun() {
  const double slow = Seconds("LARKWAY_BENCH_LATENCY_SLOW_SECONDS", 10);
  const double fast = Seconds("LARKWAY_BENCH_LATENCY_FAST_SECONDS", 3);
  const size_t slowCount = static_cast<size_t>(slow * 10);
  const size_t fastCount = static_cast<size_t>(fast * 10000);
  std::fprintf(Out(), "== 5. latency: call (or PUBLISH) -> last byte of the command at the sink\n");
  std::vector<std::pair<std::string, Latency>> results;
  {
    Sink sink;
    sink.SetExpectation(ExpectationFrom(CommandOf(1), CommandOf(2)));
    sink.RecordArrivals(1 + slowCount + fastCount + 10);
    auto host = Deploy({{sink.port(), 1000}}, nullptr);
    if (!host || !sink.WaitForConnections(1)) return 1;
    LibraryHost* h = host.get();
    auto send = [h](uint64_t s) {
      const VehicleStatusRecord r = StatusRecord(s);
      h->SendStatus(r);
    };
    results.emplace_back("latency host call, 10 rec/s", Measure(send, sink, 1, slowCount, 10));
    results.emplace_back("latency host call, 10000 rec/s", Measure(send, sink, 1 + slowCount, fastCount, 10000));
    host.reset();
    // Baseline: the same commands written straight to the sink by this thread
    // (format + one write each), at the same rates, on a connection of its own.
    Sink bareSink;
    bareSink.SetExpectation(ExpectationFrom(CommandOf(1), CommandOf(2)));
    bareSink.RecordArrivals(1 + slowCount + fastCount + 10);
    const int fd = ConnectLoopback(bareSink.port());
    auto write = [fd](uint64_t s) {
      const std::string c = CommandOf(s);
      WriteAll(fd, c.data(), c.size());
    };
    results.emplace_back("baseline: bare write to the sink, 10 rec/s", Measure(write, bareSink, 1, slowCount, 10));
    results.emplace_back("baseline: bare write to the sink, 10000 rec/s",
                         Measure(write, bareSink, 1 + slowCount, fastCount, 10000));
    close(fd);
  }
  const RedisTarget redis = RedisFromEnvironment();
  if (redis.ok()) {
    Sink sink;
    sink.SetExpectation(ExpectationFrom(CommandOfMessage(PositionMessage(1)), CommandOfMessage(PositionMessage(2))));
    sink.RecordArrivals(1 + slowCount + fastCount + 10);
    auto host = Deploy({{sink.port(), 1000}}, &redis);
    redisContext* pub = RedisConnect(redis);
    if (!host || !pub || !sink.WaitForConnections(1) || !WaitForSubscription(pub)) return 1;
    auto send = [pub](uint64_t s) { Publish(pub, "GW_NOTIFY_G", PositionMessage(s)); };
    results.emplace_back("latency PUBLISH, 10 msg/s", Measure(send, sink, 1, slowCount, 10));
    results.emplace_back("latency PUBLISH, 10000 msg/s", Measure(send, sink, 1 + slowCount, fastCount, 10000));
    redisFree(pub);
  }
  PrintHeader();
  for (auto& [what, l] : results) PrintLatency(what, l);
  return 0;
}

// ---- 6. idle cost -------------------------------------------------------------------------

bool IsBenchThread(int tid) { return tid == getpid() || ThreadName(tid).rfind("bench-", 0) == 0; }

int Idle() {
  const double seconds = Seconds("LARKWAY_BENCH_IDLE_SECONDS", 30);
  const RedisTarget redis = RedisFromEnvironment();
  std::fprintf(Out(),
               "== 6. idle: four connected senders, device name cache, %s, no traffic, %.0f s\n",
               redis.ok() ? "subscription running" : "NO subscription (no Redis server)", seconds);
  Sink sink;
  auto host = Deploy({{sink.port(), 1000}, {sink.port(), 1000}, {sink.port(), 1000}, {sink.port(), 1000}},
                     redis.ok() ? &redis : nullptr);
  if (!host || !sink.WaitForConnections(4)) return 1;
  if (redis.ok()) {
    redisContext* pub = RedisConnect(redis);
    if (!pub || !WaitForSubscription(pub)) return 1;
    redisFree(pub);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle

  struct Sample {
    int64_t switches, cpu;
  };
  auto snapshot = [] {
    std::map<int, Sample> s;
    for (int tid : ThreadIds())
      if (!IsBenchThread(tid)) s[tid] = {ContextSwitches(tid), ThreadCpuNs(tid)};
    return s;
  };
  const std::map<int, Sample> before = snapshot();
  const int64_t start = NowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  const double elapsed = (NowNs() - start) * 1e-9;
  const std::map<int, Sample> after = snapshot();

  int64_t switches = 0, cpu = 0;
  std::map<std::string, std::pair<int, int64_t>> byName;  // threads and wake-ups per thread name
  std::vector<std::pair<int64_t, int>> perThread;          // wake-ups, tid
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    const Sample from = b == before.end() ? Sample{0, 0} : b->second;
    const int64_t ds = a.switches - from.switches;
    switches += ds;
    cpu += a.cpu - from.cpu;
    auto& entry = byName[ThreadName(tid)];
    entry.first += 1;
    entry.second += ds;
    perThread.emplace_back(ds, tid);
  }
  std::sort(perThread.rbegin(), perThread.rend());
  std::string top;
  for (size_t i = 0; i < perThread.size() && i < 8; ++i)
    top += " " + std::to_string(perThread[i].second) + ":" + std::to_string(perThread[i].first / elapsed).substr(0, 5);
  std::fprintf(Out(), "  busiest threads (tid:wake-ups/s):%s\n", top.c_str());
  if (EnvInt("LARKWAY_BENCH_IDLE_VERBOSE", 0)) {
    std::sort(perThread.begin(), perThread.end(), [](auto& a, auto& b) { return a.second < b.second; });
    for (auto [ds, tid] : perThread) {
      std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
      std::string w;
      std::getline(wchan, w);
      std::fprintf(Out(), "    tid %d %.2f wake-ups/s (%s)\n", tid, ds / elapsed, w.c_str());
    }
  }
  for (const auto& [name, e] : byName)
    std::fprintf(Out(), "  %-20s %3d thread(s) %10.2f wake-ups/s\n", name.c_str(), e.first, e.second / elapsed);
  std::fprintf(Out(), "  library threads: %zu (sink and bench threads excluded)\n", after.size());
  host.reset();
  PrintHeader();
  PrintAbsolute("idle wake-ups of the library's threads", switches / elapsed, "/s", "< 50/s", switches / elapsed < 50,
                "voluntary+involuntary context switches over " + std::to_string(static_cast<int>(elapsed)) + " s");
  PrintAbsolute("idle CPU time of the library's threads", cpu * 1e-6 / elapsed, "ms/s", "-", true,
                std::to_string(cpu * 1e-6) + " ms in total");
  return 0;
}

// ---- 7. memory --------------------------------------------------------------------------------

int Memory() {
  const double loadSeconds = Seconds("LARKWAY_BENCH_MEMORY_SECONDS", 600);
  const double rate = static_cast<double>(EnvInt("LARKWAY_BENCH_MEMORY_RATE", 2000));
  std::fprintf(Out(), "== 7. memory\n");
  const double mb = 1024.0 * 1024.0;
  {
    Sink sink;
    sink.SetReading(false);
    const int64_t beforeLoad = ResidentBytes();
    auto host = Deploy({{sink.port(), 1000}}, nullptr);
    if (!host || !sink.WaitForConnections(1)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t idle = ResidentBytes();
    // More than the sender's cap (30001 items), a little at a time so that the
    // ingestion queue (3001) does not overflow on the way.
    auto fill = [&](uint64_t from, uint64_t count) {
      for (uint64_t i = 0; i < count; ++i) {
        const VehicleStatusRecord r = StatusRecord(from + i);
        host->SendStatus(r);
        if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    };
    // The socket buffers of both ends take the first ~10 MB of commands; what
    // follows stays in the sender's queue until it is full.
    const uint64_t first = static_cast<uint64_t>(EnvInt("LARKWAY_BENCH_MEMORY_FILL", 400000));
    fill(1, first);
    const int64_t full = ResidentBytes();
    fill(first + 1, first / 4);
    const int64_t fullAgain = ResidentBytes();
    const double cap = 30001.0 * (sizeof(QueueItem) + 2 * sizeof(void*)) / mb;  // list nodes of the sender queue
    std::fprintf(Out(), "  resident: before load %.1f MB, library idle %.1f MB, queue full %.1f MB, after %llu more %.1f MB\n",
                 beforeLoad / mb, idle / mb, full / mb, static_cast<unsigned long long>(first / 4), fullAgain / mb);
    PrintHeader();
    Row row;
    row.figure = "resident growth, upstream stopped reading, queue full";
    row.value = (full - idle) / mb;
    row.unit = "MB";
    row.baselineName = "sender queue cap 30001 x 852 B";
    row.baseline = cap;
    row.targetRatio = 1.15;
    row.higherIsBetter = false;
    row.note = "fixed overhead (library idle - before load) " + std::to_string((idle - beforeLoad) / mb) +
               " MB; " + std::to_string(first / 4) + " more records: " + std::to_string((fullAgain - full) / mb) + " MB more";
    PrintRow(row);
    sink.SetReading(true);
  }
  {
    Sink sink;
    sink.SetExpectation(ExpectationFrom(CommandOf(1), CommandOf(2)));
    auto host = Deploy({{sink.port(), 1000}}, nullptr);
    if (!host || !sink.WaitForConnections(1)) return 1;
    std::fprintf(Out(), "  moderate load: %.0f records/s for %.0f s\n", rate, loadSeconds);
    std::vector<std::pair<double, double>> samples;  // seconds, MB
    const int64_t start = NowNs();
    uint64_t sent = 0;
    int64_t nextSample = start;
    for (;;) {
      const int64_t now = NowNs();
      const double t = (now - start) * 1e-9;
      if (t >= loadSeconds) break;
      if (now >= nextSample) {
        samples.emplace_back(t, ResidentBytes() / mb);
        nextSample += 1000000000;
      }
      const uint64_t due = static_cast<uint64_t>(t * rate) + 1;
      if (sent >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      const VehicleStatusRecord r = StatusRecord(sent + 1);
      host->SendStatus(r);
      ++sent;
    }
    WaitFor([&] { return sink.Commands() >= sent; }, 10);
    samples.emplace_back((NowNs() - start) * 1e-9, ResidentBytes() / mb);
    // Growth: the least-squares slope over the second half of the run.
    std::vector<std::pair<double, double>> tail(samples.begin() + samples.size() / 2, samples.end());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto [x, y] : tail) {
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double n = static_cast<double>(tail.size());
    const double slope = n > 1 && (n * sxx - sx * sx) != 0 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
    double peak = 0;
    for (auto [x, y] : samples) peak = std::max(peak, y);
    const double early = samples[std::min<size_t>(samples.size() - 1, samples.size() / 10)].second;
    const double last = samples.back().second;
    std::fprintf(Out(), "  resident: at 10%% %.2f MB, at end %.2f MB, peak %.2f MB; sent %llu, received %llu, bad %llu\n",
                 early, last, peak, static_cast<unsigned long long>(sent),
                 static_cast<unsigned long long>(sink.Commands()), static_cast<unsigned long long>(sink.Bad()));
    PrintAbsolute("resident size at moderate load, end of run", last, "MB", "-", true,
                  "peak " + std::to_string(peak) + " MB");
    PrintAbsolute("resident growth at moderate load, end - 10% mark", last - early, "MB", "< 1 MB", last - early < 1.0,
                  "slope over the 2nd half " + std::to_string(slope * 60) + " MB/min (meaningful for long runs)");
  }
  return 0;
}

}  // namespace
}  // namespace larkway::bench

int main(int argc, char** argv) {
  using namespace larkway::bench;
  SeparateLibraryOutput();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "e2e") return EndToEnd();
  if (mode == "notify") return Notify();
  if (mode == "latency") return LatencyRun();
  if (mode == "idle") return Idle();
  if (mode == "memory") return Memory();
  if (mode == "outage") return Outage();
  std::fprintf(Out(), "usage: bench_road e2e|outage|notify|latency|idle|memory\n");
  return 2;
}
