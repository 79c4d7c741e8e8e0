// A TCP relay on loopback between the library and a real MariaDB server that
// can be told to freeze: it stops relaying in both directions while keeping
// every connection open and accepting new ones, as a database server does
// that hangs (or a network that drops everything) without closing anything.
// POSIX only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkway::testing {

class FreezingProxy {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and relays each connection to
  // `targetPort` of 127.0.0.1.
  explicit FreezingProxy(uint16_t targetPort);
  ~FreezingProxy();
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  bool Listening() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }

  // Stops relaying: bytes sent either way stay unread in the relay's socket
  // buffers. Connections made meanwhile are accepted and get nothing.
  void Freeze();
  // Relays again, what waited first.
  void Thaw();
  bool Frozen() const { return frozen_.load(); }
  // Connections accepted so far.
  size_t Accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int client;
    int server;
  };
  void Run();
  // Moves what is readable on `from` to `to`; false when `from` closed.
  static bool Relay(int from, int to);

  uint16_t targetPort_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<Pair> pairs_;  // the relay thread's own
  std::thread thread_;
};

// How a call run by RunOrThaw went.
struct BoundedCall {
  bool returned = false;  // within the limit, without a thaw
  long long ms = 0;       // real time until it returned
};

// Runs `call` on the calling thread while a watchdog waits up to `limitMs`
// (real time) for it. A call still blocked then is let go by thawing the
// relay, so that a test of something that should not block fails instead of
// hanging. (The call stays on the caller's thread: a host calls the exports
// from its own threads, which outlive the library.)
BoundedCall RunOrThaw(FreezingProxy& proxy, const std::function<void()>& call, int limitMs);

}  // namespace larkway::testing
