// Linux implementation of the platform layer's TCP client calls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/platform.h"

namespace larkway::platform {

namespace {
int Fd(SocketHandle s) { return static_cast<int>(s); }

// The calling thread's errno as an Error.
Error LastError() {
  // errno is copied before the comparisons; EINTR counts as wouldBlock so callers simply try
  // again.
  const int code = errno;
  return Error{static_cast<uint32_t>(code), code == EAGAIN || code == EWOULDBLOCK || code == EINTR};
}
}  // namespace

std::wstring Error::Text() const {
  char buffer[256] = {};
  // This strerror_r returns a pointer that may be a static string rather than the buffer, so the
  // text is read through the pointer.
  const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
  return AnsiToWideRaw(text ? text : "");
}

// Linux sockets need no start.
void StartSockets() {}

SocketHandle SocketCreateTcp(Error& error) {
  error = {};
  // Non-blocking from creation, so connect returns EINPROGRESS instead of waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    error = LastError();
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(fd);
}

int SocketConnectStart(SocketHandle socket, uint32_t addressNetworkOrder, uint16_t port, Error& error) {
  error = {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = addressNetworkOrder;
  // A non-blocking connect can still finish at once, for example to a local address.
  if (::connect(Fd(socket), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return 1;
  // errno is tested before LastError, which reads it again; the caller waits for writability, then
  // asks SocketConnectResult.
  if (errno == EINPROGRESS) return 0;
  error = LastError();
  return -1;
}

Error SocketConnectResult(SocketHandle socket) {
  int err = 0;
  socklen_t len = sizeof(err);
  // SO_ERROR gives the connection's pending error, 0 when it succeeded.
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return LastError();
  return Error{static_cast<uint32_t>(err)};
}

int SocketWait(SocketHandle socket, bool forWrite, uint32_t timeoutMs, Error& error) {
  error = {};
  pollfd p{};
  p.fd = Fd(socket);
  p.events = forWrite ? POLLOUT : POLLIN;
  // poll reports POLLERR and POLLHUP even when not asked for, so a failed connection makes r
  // positive and counts as ready.
  int r = ::poll(&p, 1, static_cast<int>(timeoutMs));
  if (r < 0) {
    // A wait interrupted by a signal looks like a time-out; the caller waits again.
    if (errno == EINTR) return 0;
    error = LastError();
    return -1;
  }
  return r == 0 ? 0 : 1;
}

int SocketSend(SocketHandle socket, const char* data, int length, Error& error) {
  error = {};
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT makes
  // this one call non-blocking.
  ssize_t n = ::send(Fd(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    error = LastError();
    return -1;
  }
  return static_cast<int>(n);
}

int SocketReceive(SocketHandle socket, char* buffer, int size, Error& error) {
  error = {};
  ssize_t n = ::recv(Fd(socket), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0) {
    error = LastError();
    return -1;
  }
  return static_cast<int>(n);
}

bool SocketPeerClosed(SocketHandle socket) {
  char byte;
  // A peek leaves any data in place; it returns 0 only at the end of the stream, while a waiting
  // byte or EAGAIN gives false.
  return ::recv(Fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int SocketWaitGone(SocketHandle socket, uint32_t timeoutMs) {
  // No events asked for: only a hang-up (both directions over) or an error is
  // reported, so a pending end of stream does not wake the wait.
  pollfd p{};
  p.fd = Fd(socket);
  p.events = 0;
  if (::poll(&p, 1, static_cast<int>(timeoutMs)) <= 0) return 0;
  // POLLNVAL, a descriptor that is not open, also counts as gone.
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

int64_t SocketUnacknowledgedBytes(SocketHandle socket) {
  // For TCP this is the distance between the last byte written and the last
  // byte the peer acknowledged; a reset leaves both where they were.
  int pending = 0;
  if (::ioctl(Fd(socket), TIOCOUTQ, &pending) != 0) return -1;
  return pending;
}

void SocketEnableKeepAlive(SocketHandle socket, uint32_t idleSeconds, uint32_t intervalSeconds, uint32_t probes) {
  int on = 1;
  // setsockopt results are ignored; with 60, 10 and 5 a silent peer is declared dead about 60 + 5
  // × 10 = 110 seconds after the last traffic.
  int idle = static_cast<int>(idleSeconds), interval = static_cast<int>(intervalSeconds), count = static_cast<int>(probes);
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

void SocketShutdown(SocketHandle socket) { ::shutdown(Fd(socket), SHUT_RDWR); }

void SocketShutdownSend(SocketHandle socket) { ::shutdown(Fd(socket), SHUT_WR); }

void SocketClose(SocketHandle socket) { ::close(Fd(socket)); }

uint32_t InetAddr(const std::string& text) { return ::inet_addr(text.c_str()); }

bool ResolveIPv4(const std::string& name, uint32_t& addressNetworkOrder) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // Any non-zero result of getaddrinfo, a failed lookup or a failure of the call, gives false.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  // The first IPv4 entry is taken; the list is freed only after the address has been copied.
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      addressNetworkOrder = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(result);
  return found;
}

}  // namespace larkway::platform
