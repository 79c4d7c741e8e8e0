// Upstream servers that misbehave on purpose, and the ledger that checks what
// reached them. POSIX only: the fault tests run on the Linux builds.
//
// A RecordSink listens on one loopback port and reads '#'-terminated commands
// from every connection it accepts. On request it resets its connections,
// refuses new ones, stops reading, cuts a connection in the middle of a
// command, or stops answering. Every complete command goes to a StreamLedger,
// which knows what each command must look like and checks that commands
// arrive whole, in order per connection, and that none is missing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace larkway::testing {

// What a command says about itself: which producer made it, its sequence
// number within that producer's stream, and whether its bytes are exactly
// what that record must produce.
struct ParsedCommand {
  int producer = -1;      // index of the host thread; -1 for an unknown command
  uint32_t sequence = 0;  // position in the producer's stream
  bool ordered = true;    // false for records that need not keep their order (notifications)
  bool exact = false;     // the bytes are those of the record
  std::string name;       // the device name the command carries (may be empty)
};

// The parts of `text` between the separators (one more than there are
// separators; empty parts kept).
std::vector<std::string> SplitText(std::string_view text, char separator);

// Decides what a command is; supplied by the test, which knows its records.
using CommandParser = std::function<ParsedCommand(std::string_view command)>;

// Counts, per upstream server, what arrived and checks it.
class StreamLedger {
 public:
  StreamLedger(int producers, int resendWindow, CommandParser parser);

  // A complete command (without its '#') read from connection `connection`.
  void OnCommand(int connection, std::string_view command);
  // The bytes left unread in a connection's buffer when it ended: a command
  // cut short. `destroyed` are whole commands the sink threw away itself at
  // a reset (bytes it had received but not taken).
  void OnConnectionEnd(int connection, std::string_view fragment, bool reset,
                       const std::vector<std::string>& destroyed);

  struct Totals {
    uint64_t received = 0;        // commands read, duplicates included
    uint64_t distinct = 0;        // distinct records read
    uint64_t duplicates = 0;      // received - distinct
    uint64_t unexplainedDuplicates = 0;  // duplicates outside a reconnection's resent batch
    uint64_t lateDuplicates = 0;  // duplicates after a first-time record on the same connection
    uint64_t malformed = 0;       // commands that are not exactly one record's bytes
    uint64_t outOfOrder = 0;      // commands older than their predecessor on the same connection
    uint64_t fragments = 0;       // commands cut short at the end of a connection
    uint64_t connections = 0;
    uint64_t resets = 0;          // connections this sink reset
    uint64_t destroyedBySink = 0; // whole commands the sink dropped unread at a reset
    uint64_t lostAtReset = 0;     // missing records that were in kernel buffers at a reset
    uint64_t lost = 0;            // missing records not explained by a reset
    uint64_t notifications = 0;   // distinct unordered records (notifications)
    std::string firstProblem;     // description of the first problem seen
  };
  // Compares with what each producer handed over (expected[p] records, with
  // sequences 0 .. expected[p] - 1).
  Totals Summarise(const std::vector<uint32_t>& expected);

  uint32_t Received(int producer, uint32_t sequence);
  bool HasNotification(const std::string& name);
  // Commands of `producer` that carried a non-empty name / an empty name.
  uint64_t NamedCount(int producer, bool named);
  // Sequence of the newest command with a name that arrived from `producer`.
  int64_t LastNamedSequence(int producer);
  uint64_t ReceivedTotal();

 private:
  struct Seen {
    uint8_t count = 0;
    uint8_t inWindow = 0;
  };
  struct Connection {
    uint64_t commands = 0;
    std::vector<int64_t> last;  // per producer: newest sequence seen, -1 none
    bool reset = false;
    bool fresh = false;  // a record seen for the first time came on this connection
  };
  struct ResetGap {
    int producer;
    int64_t low;   // newest sequence of the producer read on the reset connection
    int64_t high;  // first newer sequence read afterwards (INT64_MAX until then)
  };

  std::mutex mutex_;
  const int producers_;
  const int window_;
  CommandParser parser_;
  std::vector<std::vector<Seen>> seen_;
  std::map<int, Connection> connections_;
  std::vector<ResetGap> gaps_;
  std::map<std::string, uint32_t> notifications_;
  std::vector<uint64_t> named_, unnamed_;
  std::vector<int64_t> lastNamed_;
  Totals totals_;
};

class RecordSink {
 public:
  RecordSink(std::string label, StreamLedger& ledger);
  ~RecordSink();
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  uint16_t port() const { return port_; }
  const std::string& label() const { return label_; }

  // Kill: every connection reset (what was received is read first), the
  // listener closed. Restart: listening again on the same port.
  void Kill(bool closeListener = true);
  void Restart();
  // Closes every connection the polite way (the sink says it is done and
  // reads until the other side has closed too) and goes on listening.
  void ClosePolitely();
  // Stops accepting (connection attempts are refused); with `closeOpen` the
  // open connections are also ended: the sink says it is done, reads what has
  // arrived and drops the connection (counted as a reset).
  void Refuse(bool closeOpen);
  // Stops or resumes reading: writers back up once the buffers are full.
  void SetReading(bool reading);
  // With reading stopped: resets every connection, throwing away the bytes
  // it has received but not read. Those commands are reported destroyed.
  void CutStalled();
  // Sends a short reply to every open connection about every 200 ms while on.
  void SetAnswering(bool answering);

  size_t OpenConnections();
  size_t AcceptedConnections();
  uint64_t BytesRead() { return bytesRead_.load(); }
  // The client end of the newest open connection (its local port), or 0.
  uint16_t NewestPeerPort();
  bool WaitForConnections(size_t accepted, int timeoutMs);

 private:
  struct Conn {
    int fd = -1;
    int id = 0;
    std::string pending;  // bytes after the last '#'
    bool closing = false; // said done, reading until the other side closes
    uint16_t peerPort = 0;
  };
  void Run();
  bool ListenLocked();
  void TakeLocked(Conn& c, const char* data, size_t n);
  void EndLocked(Conn& c, bool reset, const std::vector<std::string>& destroyed);
  void DrainLocked(Conn& c);

  const std::string label_;
  StreamLedger& ledger_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Conn> conns_;
  int nextId_ = 0;
  std::atomic<bool> reading_{true};
  std::atomic<bool> answering_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytesRead_{0};
  std::thread thread_;
};

// Threads of this process (entries of /proc/self/task).
int CountThreads();

// The keep-alive settings of this process's socket whose local port is
// `localPort` and whose peer port is `peerPort`; false when there is none.
struct KeepAliveOptions {
  int enabled = 0, idle = 0, interval = 0, count = 0;
};
bool FindKeepAlive(uint16_t localPort, uint16_t peerPort, KeepAliveOptions& out);

// Bytes written to this process's socket (local port, peer port) that the
// peer has not taken yet; -1 when there is no such socket.
long UnsentBytes(uint16_t localPort, uint16_t peerPort);
// Fixes the send buffer of this process's socket (local port, peer port) at
// `bytes`, as a host with little socket memory would; false without it.
bool SetSendBuffer(uint16_t localPort, uint16_t peerPort, int bytes);
// Bytes that arrived on this process's socket (local port, peer port) and
// have not been read; -1 when there is no such socket.
long UnreadBytes(uint16_t localPort, uint16_t peerPort);
// True once this process's end of the connection (local port, peer port) no
// longer sends: shut down for sending or closed.
bool SendingEnded(uint16_t localPort, uint16_t peerPort);

}  // namespace larkway::testing
