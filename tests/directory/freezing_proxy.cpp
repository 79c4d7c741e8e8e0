/*
 * Relays TCP connections from an ephemeral loopback port to a fixed loopback port on one
 * background thread, and can stop relaying without closing anything. The constructor binds the
 * listener and starts Run. Run alone uses pairs_, while the test thread sets or reads frozen_,
 * stop_ and accepted_ as atomics. Each round polls the listener and, unless frozen, both ends of
 * every pair; it then accepts new connections, relays data and drops closed pairs. RunOrThaw
 * bounds a blocking call by thawing the proxy from a watchdog thread.
 */
#include "freezing_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

namespace larkway::testing {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

FreezingProxy::FreezingProxy(uint16_t targetPort) : targetPort_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  // Binding port 0 picks an ephemeral port, which only getsockname reveals; any failure leaves
  // listener_ at -1, so Listening() is false and no thread starts.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread(&FreezingProxy::Run, this);
}

FreezingProxy::~FreezingProxy() {
  // Run sees stop_ at the top of each round, and its poll waits 20 ms at most; pairs_ is closed
  // here only after the join, when Run no longer uses it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (const Pair& p : pairs_) {
    ::close(p.client);
    ::close(p.server);
  }
  if (listener_ >= 0) ::close(listener_);
}

void FreezingProxy::Freeze() { frozen_ = true; }
void FreezingProxy::Thaw() { frozen_ = false; }

// Reads at most 64 KiB in one recv, then loops over send until all of it is written, since send
// may write fewer bytes. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
// A recv of 0 (orderly close) or -1 both give false.
bool FreezingProxy::Relay(int from, int to) {
  char buffer[65536];
  const ssize_t n = ::recv(from, buffer, sizeof(buffer), 0);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t k = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (k <= 0) return false;
    sent += k;
  }
  return true;
}

void FreezingProxy::Run() {
  while (!stop_) {
    // Frozen or not, new connections are accepted; only relaying stops.
    const bool relaying = !frozen_;
    std::vector<pollfd> fds{pollfd{listener_, POLLIN, 0}};
    if (relaying) {
      for (const Pair& p : pairs_) {
        fds.push_back(pollfd{p.client, POLLIN, 0});
        fds.push_back(pollfd{p.server, POLLIN, 0});
      }
    }
    // The 20 ms timeout bounds how late changes to stop_ and frozen_ are noticed; a timeout or an
    // error starts the next round.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = Loopback(targetPort_);
        // The connect to the target blocks. If it fails, both sockets are closed so the client
        // sees its connection end, and accepted_ counts only the pairs that were made.
        if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
          pairs_.push_back(Pair{client, server});
          ++accepted_;
        } else {
          if (server >= 0) ::close(server);
          ::close(client);
        }
      }
    }
    if (!relaying) continue;
    // A pair whose either end closed is closed whole.
    std::vector<Pair> open;
    // fds holds the listener, then client and server for each pair, so pair k sits at fds[2k+1]
    // and fds[2k+2]; with 2 pairs fds.size() is 5 and i takes 0 and 2.
    for (size_t i = 0; i + 2 < fds.size(); i += 2) {
      const Pair& p = pairs_[i / 2];
      bool ok = true;
      if (fds[i + 1].revents != 0) ok = Relay(p.client, p.server);
      if (ok && fds[i + 2].revents != 0) ok = Relay(p.server, p.client);
      if (ok) {
        open.push_back(p);
      } else {
        ::close(p.client);
        ::close(p.server);
      }
    }
    // Pairs accepted in this round were not polled: they follow unchanged.
    for (size_t i = (fds.size() - 1) / 2; i < pairs_.size(); ++i) open.push_back(pairs_[i]);
    // Surviving pairs keep their order, so the next round's fds indices again line up with pairs_.
    pairs_.swap(open);
  }
}

BoundedCall RunOrThaw(FreezingProxy& proxy, const std::function<void()>& call, int limitMs) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool thawed = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(mutex);
    // wait_for with a predicate returns false only if the limit passed while finished was still
    // false, and only then is the relay thawed.
    if (!done.wait_for(guard, std::chrono::milliseconds(limitMs), [&] { return finished; })) {
      thawed = true;
      proxy.Thaw();
    }
  });
  const Clock::time_point start = Clock::now();
  call();
  BoundedCall outcome;
  outcome.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  {
    std::lock_guard<std::mutex> guard(mutex);
    // finished is set under the mutex before the notify, so the watchdog either sees it on its
    // first check or is woken; the notification cannot be missed.
    finished = true;
  }
  done.notify_all();
  watchdog.join();
  // thawed is read after the join, so it is final; a call that came back only after the thaw
  // reports returned false, while ms still counts the time until it came back.
  outcome.returned = !thawed;
  return outcome;
}

}  // namespace larkway::testing
