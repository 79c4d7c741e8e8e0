/*
 * Implements the test upstream servers and their ledger. A RecordSink owns a loopback listener and
 * a background thread (Run) that polls the listener and the accepted connections. Run splits
 * incoming bytes at '#' in TakeLocked and hands each command to a StreamLedger. Under its own
 * mutex, the ledger records how often each producer's sequence arrived, the newest sequence per
 * connection, and a gap at every reset the sink makes, which may later excuse missing records.
 * Summarise turns this into Totals against what each producer handed over. The fault methods and
 * the reading/answering flags change what Run does on its next pass, and the free functions at the
 * end find this process's own sockets through /proc.
 */
#include "fault_sink.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace larkway::testing {

// Always returns at least one part: an empty text gives one empty string, and "a;;b" split at ';'
// gives "a", "", "b". The last part runs from after the final separator to the end.
std::vector<std::string> SplitText(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// ---- StreamLedger -------------------------------------------------------------

StreamLedger::StreamLedger(int producers, int resendWindow, CommandParser parser)
    : producers_(producers),
      window_(resendWindow),
      parser_(std::move(parser)),
      seen_(static_cast<size_t>(producers)),
      named_(static_cast<size_t>(producers), 0),
      unnamed_(static_cast<size_t>(producers), 0),
      lastNamed_(static_cast<size_t>(producers), -1) {}

// The parser runs before the lock is taken, since it only looks at the command. An empty `last`
// marks a connection whose first command this is, so each connection is counted once, at its first
// command of any kind.
void StreamLedger::OnCommand(int connection, std::string_view command) {
  const ParsedCommand p = parser_(command);
  std::lock_guard<std::mutex> guard(mutex_);
  Connection& conn = connections_[connection];
  if (conn.last.empty()) {
    conn.last.assign(static_cast<size_t>(producers_), -1);
    ++totals_.connections;
  }
  // Zero-based position of this command on its connection, malformed ones included; it is compared
  // with the resend window below.
  const uint64_t index = conn.commands++;
  ++totals_.received;
  // Only the first problem's text is kept, cut to 200 bytes of the command.
  if (!p.exact) {
    ++totals_.malformed;
    if (totals_.firstProblem.empty())
      totals_.firstProblem = "malformed command on connection " + std::to_string(connection) + ": [" +
                             std::string(command.substr(0, 200)) + "]";
    return;
  }
  // Notifications are counted by name only: no producer, sequence or order checks apply.
  if (!p.ordered) {
    ++notifications_[p.name];
    return;
  }
  if (p.producer < 0 || p.producer >= producers_) {
    ++totals_.malformed;
    return;
  }
  const size_t k = static_cast<size_t>(p.producer);
  if (p.name.empty()) {
    ++unnamed_[k];
  } else {
    ++named_[k];
    lastNamed_[k] = std::max<int64_t>(lastNamed_[k], p.sequence);
  }
  auto& seen = seen_[k];
  // Grows the table to cover the sequence, at least doubling, so a rising sequence reallocates
  // only now and then: size 8 and sequence 8 gives size 16.
  if (seen.size() <= p.sequence) seen.resize(std::max<size_t>(p.sequence + 1, seen.size() * 2));
  Seen& s = seen[p.sequence];
  // Both counters are uint8_t and stop at 255.
  if (s.count < 255) ++s.count;
  // What a connection writes again comes before anything new on it.
  if (s.count == 1)
    conn.fresh = true;
  else if (conn.fresh)
    ++totals_.lateDuplicates;
  // Only arrivals among the first window_ commands of a connection count towards inWindow. With
  // window 10, suppose sequence 42 first came beyond the window of an earlier connection and now
  // arrives as command 3. That gives count 2 and inWindow 1, so Summarise finds its one extra copy
  // explained.
  if (index < static_cast<uint64_t>(window_) && s.inWindow < 255) ++s.inWindow;
  const int64_t seq = p.sequence;
  // An equal sequence also counts: with last 7 on this connection, a second 7 is out of order. The
  // check is per connection and per producer.
  if (conn.last[k] >= seq) {
    ++totals_.outOfOrder;
    if (totals_.firstProblem.empty())
      totals_.firstProblem = "producer " + std::to_string(p.producer) + " sequence " + std::to_string(seq) +
                             " after " + std::to_string(conn.last[k]) + " on connection " +
                             std::to_string(connection);
  }
  conn.last[k] = std::max(conn.last[k], seq);
  // Each open gap of this producer closes at the first newer sequence read after the reset, on any
  // connection. A gap with low 120 gets high 131 when 131 arrives, which excuses 121 to 130.
  for (ResetGap& g : gaps_)
    if (g.producer == p.producer && g.high == INT64_MAX && seq > g.low) g.high = seq;
}

// Any ending with leftover bytes counts as a fragment. Only resets made by the sink open gaps and
// add the commands it destroyed, which never pass through OnCommand.
void StreamLedger::OnConnectionEnd(int connection, std::string_view fragment, bool reset,
                                   const std::vector<std::string>& destroyed) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!fragment.empty()) ++totals_.fragments;
  if (!reset) return;
  ++totals_.resets;
  totals_.destroyedBySink += destroyed.size();
  Connection& conn = connections_[connection];
  for (int p = 0; p < producers_; ++p) {
    // What was in the kernel's buffers when the connection was reset lies
    // after the newest record read so far and before the first record read
    // afterwards (the resent batch or the queue's front).
    int64_t low = conn.last.empty() ? -1 : conn.last[static_cast<size_t>(p)];
    const auto& seen = seen_[static_cast<size_t>(p)];
    // Raises low to the newest sequence of this producer received on any connection. For example,
    // last 50 here and 60 seen elsewhere gives low 60.
    for (int64_t s = static_cast<int64_t>(seen.size()) - 1; s > low; --s)
      if (seen[static_cast<size_t>(s)].count > 0) {
        low = s;
        break;
      }
    // Until a newer record arrives, high stays INT64_MAX, so the gap excuses everything above low.
    gaps_.push_back(ResetGap{p, low, INT64_MAX});
  }
}

// Works on a copy of totals_ and changes no state, so calling it twice gives the same figures.
StreamLedger::Totals StreamLedger::Summarise(const std::vector<uint32_t>& expected) {
  std::lock_guard<std::mutex> guard(mutex_);
  Totals t = totals_;
  uint64_t orderedReceived = 0;
  for (int p = 0; p < producers_; ++p) {
    const auto& seen = seen_[static_cast<size_t>(p)];
    // A producer without an entry in `expected` gets n = 0, so each of its received sequences
    // counts as never handed over.
    const uint32_t n = p < static_cast<int>(expected.size()) ? expected[static_cast<size_t>(p)] : 0;
    for (size_t s = 0; s < seen.size(); ++s) {
      const Seen& e = seen[s];
      orderedReceived += e.count;
      if (e.count == 0) continue;
      if (s >= n) {
        ++t.malformed;
        if (t.firstProblem.empty()) t.firstProblem = "sequence never handed over: " + std::to_string(s);
        continue;
      }
      ++t.distinct;
      // Copies beyond the first that the resend window does not explain are unexplained. Count 3
      // with inWindow 1 gives extra 2 and one unexplained.
      const int extra = e.count - 1;
      // A record that the library wrote again at the start of a connection
      // (the batch a broken connection cut short) is there once more.
      if (extra > e.inWindow) t.unexplainedDuplicates += static_cast<uint64_t>(extra - e.inWindow);
    }
    for (uint32_t s = 0; s < n; ++s) {
      if (s < seen.size() && seen[s].count > 0) continue;
      bool excused = false;
      for (const ResetGap& g : gaps_)
        if (g.producer == p && g.low < static_cast<int64_t>(s) && static_cast<int64_t>(s) < g.high) excused = true;
      if (excused) {
        ++t.lostAtReset;
      } else {
        ++t.lost;
        if (t.firstProblem.empty())
          t.firstProblem = "producer " + std::to_string(p) + " sequence " + std::to_string(s) + " never arrived";
      }
    }
  }
  // All ordered arrivals, including those beyond the handed-over range, minus distinct ones. Each
  // count stops at 255.
  t.duplicates = orderedReceived - t.distinct;
  t.notifications = notifications_.size();
  return t;
}

// The producer must lie in 0..producers-1. Sequences past the table read as 0.
uint32_t StreamLedger::Received(int producer, uint32_t sequence) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto& seen = seen_[static_cast<size_t>(producer)];
  return sequence < seen.size() ? seen[sequence].count : 0;
}

bool StreamLedger::HasNotification(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  return notifications_.count(name) > 0;
}

uint64_t StreamLedger::NamedCount(int producer, bool named) {
  std::lock_guard<std::mutex> guard(mutex_);
  return named ? named_[static_cast<size_t>(producer)] : unnamed_[static_cast<size_t>(producer)];
}

int64_t StreamLedger::LastNamedSequence(int producer) {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastNamed_[static_cast<size_t>(producer)];
}

uint64_t StreamLedger::ReceivedTotal() {
  std::lock_guard<std::mutex> guard(mutex_);
  return totals_.received;
}

// ---- RecordSink -----------------------------------------------------------------

namespace {
// Small receive buffers: a writer that is not read from backs up quickly.
constexpr int kReceiveBuffer = 32 * 1024;

// SO_LINGER on with a zero timeout makes close send a reset instead of an orderly end, discarding
// unsent and unread data.
void ResetAndClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd);
}
}  // namespace

// Binds before the thread starts, so port() is set on return. port_ starts at 0, so the first bind
// takes an ephemeral port. If binding fails, listener_ stays -1 and nothing is accepted until
// Restart binds.
RecordSink::RecordSink(std::string label, StreamLedger& ledger) : label_(std::move(label)), ledger_(ledger) {
  std::lock_guard<std::mutex> guard(mutex_);
  ListenLocked();
  thread_ = std::thread(&RecordSink::Run, this);
}

// Run checks stop_ on every pass and wakes within about 5 ms. The descriptors are closed only
// after the join, so no poll is using them.
RecordSink::~RecordSink() {
  stop_ = true;
  thread_.join();
  for (Conn& c : conns_)
    if (c.fd >= 0) ::close(c.fd);
  if (listener_ >= 0) ::close(listener_);
}

// Does nothing while listening. After the first bind, port_ holds the chosen port, so a later call
// binds that same port again. SO_REUSEADDR lets that bind succeed while old connections sit in
// TIME_WAIT. The receive buffer is set on the listener so accepted connections take it over.
bool RecordSink::ListenLocked() {
  if (listener_ >= 0) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int size = kReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = fd;
  return true;
}

// Runs with the sink's lock held, and the ledger takes its own lock inside. Pending "ab" plus
// "c#de#f" yields "abc" and "de", leaving "f".
void RecordSink::TakeLocked(Conn& c, const char* data, size_t n) {
  bytesRead_ += n;
  c.pending.append(data, n);
  size_t start = 0;
  for (size_t end = c.pending.find('#'); end != std::string::npos; end = c.pending.find('#', start)) {
    ledger_.OnCommand(c.id, std::string_view(c.pending).substr(start, end - start));
    start = end + 1;
  }
  c.pending.erase(0, start);
}

// Reads without blocking until no data remains or the peer has closed, so what already arrived is
// counted before a reset. It closes nothing itself.
void RecordSink::DrainLocked(Conn& c) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) return;
    TakeLocked(c, buffer, static_cast<size_t>(n));
  }
}

// The Conn entry stays with fd -1, so AcceptedConnections still counts it and ids stay unique. The
// notify wakes WaitForConnections.
void RecordSink::EndLocked(Conn& c, bool reset, const std::vector<std::string>& destroyed) {
  if (reset)
    ResetAndClose(c.fd);
  else
    ::close(c.fd);
  c.fd = -1;
  ledger_.OnConnectionEnd(c.id, c.pending, reset, destroyed);
  c.pending.clear();
  changed_.notify_all();
}

// Builds the poll set under the lock and polls without it, for at most 5 ms. It then handles
// events under the lock again. Connections are polled only while reading is on or while they close
// politely; otherwise their bytes stay in kernel buffers and the writer backs up.
void RecordSink::Run() {
  std::vector<pollfd> fds;
  std::vector<int> owners;
  char buffer[65536];
  auto lastAnswer = std::chrono::steady_clock::now();
  while (!stop_) {
    fds.clear();
    owners.clear();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (listener_ >= 0) {
        fds.push_back(pollfd{listener_, POLLIN, 0});
        owners.push_back(-1);
      }
      for (size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i].fd >= 0 && (reading_ || conns_[i].closing)) {
          fds.push_back(pollfd{conns_[i].fd, POLLIN, 0});
          owners.push_back(static_cast<int>(i));
        }
    }
    // With nothing to poll, a short sleep keeps the loop from spinning.
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      ::poll(fds.data(), fds.size(), 5);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Sockets are only closed by this thread or under the lock after the
    // descriptor left the list, so a number in `fds` is still the same socket
    // unless the owner's fd changed.
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      if (owners[k] < 0) {
        // Kill or Refuse may have closed the listener while poll ran, so its event is dropped.
        if (listener_ != fds[k].fd) continue;
        // The listener is nonblocking, so every waiting connection is accepted until accept4
        // fails.
        for (;;) {
          sockaddr_in peer{};
          socklen_t len = sizeof(peer);
          int c = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          Conn conn;
          conn.fd = c;
          conn.id = nextId_++;
          conn.peerPort = ntohs(peer.sin_port);
          conns_.push_back(std::move(conn));
        }
        changed_.notify_all();
        continue;
      }
      // Entries are never removed from conns_, so an index from the snapshot still names the same
      // Conn.
      Conn& c = conns_[static_cast<size_t>(owners[k])];
      // Reading may have been switched off during the poll.
      if (c.fd != fds[k].fd || (!reading_ && !c.closing)) continue;
      for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
          TakeLocked(c, buffer, static_cast<size_t>(n));
          continue;
        }
        // Nothing more to read now; EINTR is treated the same, and the next pass tries again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        EndLocked(c, false, {});  // the other side closed (or reset) the connection
        break;
      }
    }
    // Sends every 200 ms at most. MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE,
    // and failed sends are ignored.
    if (answering_ && std::chrono::steady_clock::now() - lastAnswer > std::chrono::milliseconds(200)) {
      lastAnswer = std::chrono::steady_clock::now();
      for (Conn& c : conns_)
        if (c.fd >= 0 && !c.closing) ::send(c.fd, "OK\r\n", 4, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
}

// Each connection is drained first, so what it received reaches the ledger before the reset
// discards the rest. With closeListener false, new connections are accepted at once.
void RecordSink::Kill(bool closeListener) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Conn& c : conns_) {
    if (c.fd < 0) continue;
    DrainLocked(c);
    EndLocked(c, true, {});
  }
  if (closeListener && listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    listener_ = -1;
  }
}

// Binds port_ again, the port chosen at construction.
void RecordSink::Restart() {
  std::lock_guard<std::mutex> guard(mutex_);
  ListenLocked();
}

// With the listener closed, connection attempts to the port are refused by the system.
void RecordSink::Refuse(bool closeOpen) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    listener_ = -1;
  }
  if (!closeOpen) return;
  // An end of stream alone only means "no more replies" to the library, which
  // goes on writing; a server that goes away takes what arrived and then
  // drops the connection. What the library wrote after that is lost at the
  // reset (no write fails before the reset comes back).
  for (Conn& c : conns_)
    if (c.fd >= 0 && !c.closing) {
      ::shutdown(c.fd, SHUT_WR);
      DrainLocked(c);
      EndLocked(c, true, {});
    }
}

// After the half-close, Run keeps reading these connections even with reading off. It ends them
// without a reset once the peer closes, and answering skips them.
void RecordSink::ClosePolitely() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Conn& c : conns_)
    if (c.fd >= 0 && !c.closing) {
      ::shutdown(c.fd, SHUT_WR);
      c.closing = true;
    }
}

// Not locked: Run reads the atomic flag on each pass, so the change takes effect within one poll
// period.
void RecordSink::SetReading(bool reading) { reading_ = reading; }

void RecordSink::CutStalled() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Conn& c : conns_) {
    if (c.fd < 0) continue;
    // Look at what is waiting without taking it: the window stays closed, so
    // nothing more arrives before the reset.
    int waiting = 0;
    ::ioctl(c.fd, FIONREAD, &waiting);
    std::string peeked(static_cast<size_t>(std::max(waiting, 0)), '\0');
    // MSG_PEEK copies without consuming. If FIONREAD fails, waiting stays 0 and nothing is peeked.
    ssize_t n = peeked.empty() ? 0 : ::recv(c.fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    peeked.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::string all = c.pending + peeked;
    std::vector<std::string> destroyed;
    size_t start = 0;
    for (size_t end = all.find('#'); end != std::string::npos; end = all.find('#', start)) {
      destroyed.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    // The commands the sink throws away are not counted as received; the
    // fragment is what remains after the last whole one.
    c.pending = all.substr(start);
    EndLocked(c, true, destroyed);
  }
}

void RecordSink::SetAnswering(bool answering) { answering_ = answering; }

// Only connections not yet ended; AcceptedConnections counts every one ever accepted.
size_t RecordSink::OpenConnections() {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const Conn& c : conns_) n += c.fd >= 0;
  return n;
}

size_t RecordSink::AcceptedConnections() {
  std::lock_guard<std::mutex> guard(mutex_);
  return conns_.size();
}

// Newest by accept order among open connections; peerPort is the client's local port.
uint16_t RecordSink::NewestPeerPort() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
    if (it->fd >= 0) return it->peerPort;
  return 0;
}

// The predicate is checked under the lock and woken by accepts and ends. Since ended connections
// still count, this waits for a total ever accepted.
bool RecordSink::WaitForConnections(size_t accepted, int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [&] { return conns_.size() >= accepted; });
}

// ---- process inspection ---------------------------------------------------------

int CountThreads() {
  // Skips "." and ".."; gives 0 if the directory cannot be opened.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

namespace {
// The descriptor of this process's socket between the two ports, or -1.
template <typename Use>
bool WithSocket(uint16_t localPort, uint16_t peerPort, Use use) {
  // Walks this process's descriptors. Non-sockets (such as the directory's own), non-IPv4 and
  // unconnected sockets are skipped. `use` runs on the first match only, while the directory is
  // still open.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (ntohs(local.sin_port) != localPort || ntohs(peer.sin_port) != peerPort) continue;
    use(fd);
    found = true;
    break;
  }
  ::closedir(d);
  return found;
}
}  // namespace

// TIOCOUTQ gives the bytes still in the socket's send queue.
long UnsentBytes(uint16_t localPort, uint16_t peerPort) {
  long result = -1;
  WithSocket(localPort, peerPort, [&](int fd) {
    int n = 0;
    if (::ioctl(fd, TIOCOUTQ, &n) == 0) result = n;
  });
  return result;
}

// On Linux a fixed SO_SNDBUF stops the system growing the buffer, and the kernel stores double the
// requested value.
bool SetSendBuffer(uint16_t localPort, uint16_t peerPort, int bytes) {
  bool set = false;
  WithSocket(localPort, peerPort, [&](int fd) {
    set = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
  });
  return set;
}

long UnreadBytes(uint16_t localPort, uint16_t peerPort) {
  long result = -1;
  WithSocket(localPort, peerPort, [&](int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) == 0) result = n;
  });
  return result;
}

bool SendingEnded(uint16_t localPort, uint16_t peerPort) {
  // Read from the system's connection table rather than through the socket,
  // which the library may be closing at the same moment.
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return false;
  bool established = false;
  char line[512];
  while (std::fgets(line, sizeof(line), table) != nullptr) {
    unsigned localAddress = 0, local = 0, peerAddress = 0, peer = 0, state = 0;
    // Lines read "sl: localaddr:port remaddr:port st", with ports in hex. State 01 is established.
    // The header line fails the scan and is skipped.
    if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X", &localAddress, &local, &peerAddress, &peer, &state) != 5)
      continue;
    if (local == localPort && peer == peerPort && state == 0x01) established = true;
  }
  std::fclose(table);
  // With no established line, the result is true, so a connection that has vanished entirely also
  // counts as ended. An unreadable table gives false.
  return !established;
}

// Fills `out` only when the socket is found, and returns whether it was.
bool FindKeepAlive(uint16_t localPort, uint16_t peerPort, KeepAliveOptions& out) {
  return WithSocket(localPort, peerPort, [&](int fd) {
    socklen_t l = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &out.enabled, &l);
    l = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &out.idle, &l);
    l = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &out.interval, &l);
    l = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &out.count, &l);
  });
}

}  // namespace larkway::testing
