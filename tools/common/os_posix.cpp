/*
 * Implements the tools' POSIX system services. Signal handlers only set atomic flags, which
 * StopRequested and TakeToggleRequests read later, so InstallStopHandler must run before either
 * can report anything. SIGINT and SIGTERM latch a stop, SIGUSR1 adds to a toggle count, and
 * SIGPIPE is ignored. The listening side of IPv4 TCP uses BSD sockets, accept4 and poll, and
 * passes plain file descriptors around cast to the platform layer's handle type.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os.h"

namespace larkway::tools {

namespace {
// Latched by SIGINT or SIGTERM and never reset.
std::atomic<bool> g_stop{false};
// Counts SIGUSR1 arrivals until TakeToggleRequests drains it.
std::atomic<int> g_toggles{0};

// Each handler does only one atomic store or add, which keeps the work done inside the signal
// context minimal.
void OnStop(int) { g_stop.store(true); }
void OnToggle(int) { g_toggles.fetch_add(1); }
}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void SetEnvironment(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

// POSIX streams never translate line ends, so there is nothing to switch.
void SetBinaryStdout() {}

void InstallStopHandler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnStop;
  // Flags stay zero from the memset, so SA_RESTART is not set and a blocking call that a signal
  // interrupts returns with EINTR.
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnToggle;
  ::sigaction(SIGUSR1, &sa, nullptr);
  // A reader that went away must not end the tool in the middle of a line.
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool StopRequested() { return g_stop.load(); }

// The exchange reads the count and resets it in one step, so a toggle that arrives in between is
// not lost.
int TakeToggleRequests() { return g_toggles.exchange(0); }

platform::SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort,
                                 std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton returns 1 only for valid dotted-quad text, so names and IPv6 text are rejected here.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return platform::kInvalidSocket;
  }
  // SOCK_CLOEXEC keeps child processes from inheriting the listener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return platform::kInvalidSocket;
  }
  // SO_REUSEADDR lets a restarted tool bind the port again while old connections on it linger.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return platform::kInvalidSocket;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ntohs(addr.sin_port);
  return static_cast<platform::SocketHandle>(fd);
}

platform::SocketHandle AcceptTcp(platform::SocketHandle listener, std::string& peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd < 0) return platform::kInvalidSocket;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  // The peer is kept as dotted address and port, joined by a colon.
  peer = std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
  return static_cast<platform::SocketHandle>(fd);
}

void WaitReadable(const std::vector<platform::SocketHandle>& sockets, const std::vector<bool>& watch,
                  std::vector<bool>& readable, int timeoutMs) {
  std::vector<pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i)
    fds[i] = pollfd{watch[i] ? static_cast<int>(sockets[i]) : -1, POLLIN, 0};
  readable.assign(sockets.size(), false);
  // On a timeout or an error, including EINTR, every flag stays false.
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
  // Any returned event, including POLLERR or POLLHUP, counts as readable, so the caller's next
  // receive sees the error or the end of the stream.
  for (size_t i = 0; i < sockets.size(); ++i) readable[i] = watch[i] && fds[i].revents != 0;
}

void SetReceiveBuffer(platform::SocketHandle socket, int bytes) {
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

}  // namespace larkway::tools
