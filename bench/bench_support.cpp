/*
 * Benchmark helpers: a results stream kept apart from the library's standard output, simple
 * statistics and environment settings, a loopback TCP sink that parses and checks each
 * '#'-terminated command, small socket helpers, file-system identification and per-thread readings
 * from /proc. Until SeparateLibraryOutput runs, Out() is standard output itself, so results and
 * library lines share fd 1. A Sink's constructor starts an accept thread that starts one reader
 * thread per connection. The readers share atomic counters, the current expectation guarded by
 * mutex_, and an optional arrival table that RecordArrivals must set up before traffic starts.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace larkway::bench {

// ---- output ------------------------------------------------------------------

namespace {
int g_outFd = 1;
FILE* g_out = stdout;
}  // namespace

void SeparateLibraryOutput() {
  // Flushes first so anything already buffered for stdout still reaches the original output before
  // fd 1 is pointed elsewhere.
  std::fflush(stdout);
  // The duplicate keeps the original standard output reachable after dup2 replaces fd 1; line
  // buffering makes each result line appear as soon as it is printed.
  g_outFd = dup(1);
  g_out = fdopen(g_outFd, "w");
  std::setvbuf(g_out, nullptr, _IOLBF, 0);
  const char* target = std::getenv("LARKWAY_BENCH_LIBRARY_OUTPUT");
  // If open fails, fd 1 is left as it was and library lines stay mixed with the results; O_APPEND
  // keeps what the file already holds.
  int fd = open(target && *target ? target : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    close(fd);
  }
}

FILE* Out() { return g_out; }
int OutFd() { return g_outFd; }

void PrintHeader() {
  std::fprintf(Out(), "%-58s %14s %-10s %-34s %14s %8s %-12s %s\n", "figure", "library", "unit", "baseline",
               "baseline", "ratio", "target", "verdict");
}

void PrintRow(const Row& r) {
  // A zero baseline gives ratio 0 instead of a division by zero. Example: value 300 and baseline
  // 100 give 3.000x; with targetRatio 2 and higherIsBetter false the target prints as "<= 2.00x"
  // and the verdict is MISSED.
  const double ratio = r.baseline != 0 ? r.value / r.baseline : 0;
  std::string target = "-";
  std::string verdict = "";
  // Without a ratio target the target column shows "-" and the verdict stays empty.
  if (r.targetRatio > 0) {
    char t[32];
    std::snprintf(t, sizeof(t), "%s %.2fx", r.higherIsBetter ? ">=" : "<=", r.targetRatio);
    target = t;
    const bool met = r.higherIsBetter ? ratio >= r.targetRatio : ratio <= r.targetRatio;
    verdict = met ? "met" : "MISSED";
  }
  std::fprintf(Out(), "%-58s %14.6g %-10s %-34s %14.6g %7.3fx %-12s %s%s%s\n", r.figure.c_str(), r.value,
               r.unit.c_str(), r.baselineName.c_str(), r.baseline, ratio, target.c_str(), verdict.c_str(),
               r.note.empty() ? "" : "  ", r.note.c_str());
}

void PrintAbsolute(const std::string& figure, double value, const std::string& unit, const std::string& target,
                   bool met, const std::string& note) {
  // The baseline and ratio columns print "-"; a target of "-" means no target, so no verdict is
  // printed whatever `met` says.
  std::fprintf(Out(), "%-58s %14.6g %-10s %-34s %14s %8s %-12s %s%s%s\n", figure.c_str(), value, unit.c_str(), "-",
               "-", "-", target.c_str(), target == "-" ? "" : (met ? "met" : "MISSED"), note.empty() ? "" : "  ",
               note.c_str());
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// Sorts its own copy, leaving the caller's vector untouched; an empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  // rank = ceil(p * n), clamped to 1..n: for five values p = 0.5 gives ceil(2.5) = 3, the middle
  // one; p = 0 gives the smallest. For four values the median is the second, with no averaging.
  if (rank == 0) rank = 1;
  return v[std::min(rank, v.size()) - 1];
}

long EnvInt(const char* name, long fallback) {
  const char* v = std::getenv(name);
  // Unset or empty falls back; text that strtol cannot read as a number gives 0, not the fallback.
  if (!v || !*v) return fallback;
  return std::strtol(v, nullptr, 10);
}

// ---- expectation -------------------------------------------------------------------

Expectation ExpectationFrom(const std::string& a, const std::string& b) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  return Expectation{a.substr(0, p), a.substr(a.size() - s)};
}

// ---- sink ----------------------------------------------------------------------------

int64_t NowNs() {
  // Steady clock, so readings only make sense as differences within this process.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Sink::Sink(uint16_t port) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Port 0 lets the kernel choose; getsockname then reads back the port actually bound.
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(listener_, 64);
  socklen_t len = sizeof(addr);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once listener_ and port_ are set, since the loop reads listener_.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Sink::~Sink() {
  // Order matters: stop_ first so loops see it, shutdown makes the blocked accept return, and the
  // acceptor is joined before fds_ and readers_ are read, because it appends to them.
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Shutting down each connection makes a blocked recv return 0 so every reader leaves; paused
    // readers leave on stop_. Descriptors are closed only after the joins.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : readers_) t.join();
  for (int fd : fds_) close(fd);
}

void Sink::SetExpectation(const Expectation& e) {
  std::lock_guard<std::mutex> g(mutex_);
  // Readers copy this pointer under the mutex once per received chunk, so a chunk is parsed
  // against one expectation throughout.
  expect_ = std::make_shared<const Expectation>(e);
}

void Sink::RecordArrivals(size_t count) {
  // Readers consult arrivals_ on every command, which is why this must run before traffic starts;
  // every slot starts at 0, meaning not seen.
  arrivalStore_ = std::make_unique<std::vector<std::atomic<int64_t>>>(count);
  for (auto& a : *arrivalStore_) a.store(0);
  arrivals_ = arrivalStore_.get();
}

int64_t Sink::Arrival(uint64_t seq) const {
  if (!arrivals_ || seq >= arrivals_->size()) return 0;
  return (*arrivals_)[seq].load();
}

bool Sink::WaitForConnections(size_t n, int timeoutMs) {
  // Polls every 5 ms until at least n connections were accepted; 20000 ms gives a deadline 2e10 ns
  // ahead.
  const int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
  while (connections_.load() < n) {
    if (NowNs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Sink::ResetCounters() {
  ++generation_;  // each reader starts its order check afresh
  commands_ = 0;
  bad_ = 0;
  outOfOrder_ = 0;
  backwards_ = 0;
  bytes_ = 0;
  lastSeq_ = 0;
}

void Sink::AcceptLoop() {
  pthread_setname_np(pthread_self(), "bench-accept");
  while (!stop_) {
    // accept fails once the destructor has shut the listener down; other failures are retried.
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Held while registering because the destructor walks fds_ under the same mutex.
    std::lock_guard<std::mutex> g(mutex_);
    fds_.push_back(fd);
    readers_.emplace_back([this, fd] { ReadLoop(fd); });
    ++connections_;
  }
}

void Sink::ReadLoop(int fd) {
  pthread_setname_np(pthread_self(), "bench-sink");
  // A command may span recv calls: bytes after the last '#' of a chunk wait in carry and are
  // joined with the start of the next chunk.
  std::vector<char> buffer(1 << 18);
  std::string carry;
  // The last good sequence number on this connection; -1 means none yet, so the first command is
  // never counted out of order.
  int64_t previous = -1;
  uint64_t generation = generation_.load();
  for (;;) {
    // While paused nothing is read, so the peers' writes back up; the loop polls every 20 ms and
    // leaves if the sink is stopping.
    if (!reading_) {
      if (stop_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    // 0 (peer closed, or shutdown from the destructor) or an error ends this reader.
    if (n <= 0) return;
    // One timestamp for the whole chunk: every command whose '#' is in it gets this arrival time.
    const int64_t now = NowNs();
    // A ResetCounters since the last chunk restarts the order check on this connection.
    if (generation != generation_.load()) {
      generation = generation_.load();
      previous = -1;
    }
    bytes_ += static_cast<uint64_t>(n);
    std::shared_ptr<const Expectation> e;
    {
      std::lock_guard<std::mutex> g(mutex_);
      e = expect_;
    }
    const char* p = buffer.data();
    const char* end = p + n;
    uint64_t count = 0;
    while (p < end) {
      const char* hash = static_cast<const char*>(std::memchr(p, '#', static_cast<size_t>(end - p)));
      if (!hash) {
        carry.append(p, end);
        break;
      }
      std::string_view command;
      // With bytes pending, the command is carry plus this chunk up to the '#'; otherwise it is
      // viewed in place without copying.
      if (!carry.empty()) {
        carry.append(p, hash);
        command = carry;
      } else {
        command = std::string_view(p, static_cast<size_t>(hash - p));
      }
      p = hash + 1;
      ++count;
      if (e) {
        // prefix digits suffix, where the suffix holds the final "#" only as
        // the separator we split at.
        std::string_view suffix = e->suffix;
        if (!suffix.empty() && suffix.back() == '#') suffix.remove_suffix(1);
        // At least one digit must lie between prefix and suffix. With prefix "cmd" and suffix "#"
        // trimmed to empty, "cmd42" gives digits "42" and seq 42, while "cmd" alone is bad.
        bool ok = command.size() > e->prefix.size() + suffix.size() &&
                  command.substr(0, e->prefix.size()) == e->prefix &&
                  command.substr(command.size() - suffix.size()) == suffix;
        int64_t seq = -1;
        if (ok) {
          std::string_view digits =
              command.substr(e->prefix.size(), command.size() - e->prefix.size() - suffix.size());
          seq = 0;
          for (char c : digits) {
            // More than 18 digits also makes the command bad, which keeps seq * 10 + digit within
            // int64_t.
            if (c < '0' || c > '9' || digits.size() > 18) {
              ok = false;
              break;
            }
            seq = seq * 10 + (c - '0');
          }
        }
        if (!ok) {
          ++bad_;
        } else {
          // A gap counts as out of order but not backwards: after 5, a 7 raises only outOfOrder_,
          // while 5 again or 4 raises both.
          if (previous >= 0 && seq != previous + 1) ++outOfOrder_;
          if (previous >= 0 && seq <= previous) ++backwards_;
          previous = seq;
          uint64_t last = lastSeq_.load();
          // Raises lastSeq_ only when seq is higher; a failed exchange reloads last, so concurrent
          // readers leave the maximum.
          while (static_cast<uint64_t>(seq) > last && !lastSeq_.compare_exchange_weak(last, seq)) {
          }
          if (arrivals_ && static_cast<uint64_t>(seq) < arrivals_->size()) (*arrivals_)[seq].store(now);
        }
      }
      carry.clear();
    }
    // Added once per chunk, so Commands() can lag behind commands already parsed.
    commands_ += count;
  }
}

uint16_t FreeLoopbackPort() {
  // Binds port 0 for a kernel-chosen port, reads it and closes the socket without listening, so
  // connecting to it is normally refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE; a
    // return of 0 also counts as failure, so the loop cannot spin.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---- the disk ------------------------------------------------------------------------

std::filesystem::path BenchDiskFolder() {
  const char* dir = std::getenv("LARKWAY_BENCH_SPOOL_DIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(LARKWAY_BENCH_SPOOL_DEFAULT_DIR);
}

std::string FileSystemKind(const std::filesystem::path& folder) {
  struct statfs s {};
  if (statfs(folder.c_str(), &s) != 0) return "unknown";
  // Matches f_type against a fixed set of file system identifiers; any other type is shown as its
  // hex value.
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x01021994ul:
      return "tmpfs (memory, not a disk)";
    case 0xEF53ul:
      return "ext2/3/4";
    case 0x58465342ul:
      return "xfs";
    case 0x9123683Eul:
      return "btrfs";
    case 0x794C7630ul:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof(hex), "type 0x%lx", static_cast<unsigned long>(s.f_type));
      return hex;
    }
  }
}

// ---- /proc ---------------------------------------------------------------------------

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  // statm's second field is the resident size in pages, hence the page-size factor; an unreadable
  // file gives 0.
  return resident * sysconf(_SC_PAGESIZE);
}

std::vector<int> ThreadIds() {
  std::vector<int> ids;
  std::error_code ec;
  // The error_code overload makes an unreadable directory yield an empty list instead of throwing;
  // each entry's name is a thread id.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
    ids.push_back(std::atoi(entry.path().filename().c_str()));
  std::sort(ids.begin(), ids.end());
  return ids;
}

int64_t ContextSwitches(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  if (!in) return -1;
  std::string line;
  int64_t total = 0;
  bool any = false;
  while (std::getline(in, line)) {
    // rfind(prefix, 0) == 0 is a starts-with test; both counts are summed, and -1 means neither
    // line was found.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::atoll(line.c_str() + line.find(':') + 1);
      any = true;
    }
  }
  return any ? total : -1;
}

int64_t ThreadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  if (!in) return -1;
  int64_t run = -1;
  in >> run;
  return run;
}

std::string ThreadName(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  // Empty when the thread has gone.
  std::getline(in, name);
  return name;
}

}  // namespace larkway::bench
