/*
 * Implements the socket calls of test_server_net.h with POSIX sockets and poll. Each handle is a
 * file descriptor widened to uint64_t, and kInvalid reports failure. Startup does nothing here.
 * The file also supplies the environment setter for tests through setenv.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "test_server_net.h"

namespace larkway::testing::net {

void Startup() {}

uint64_t ListenLoopback(uint16_t port, uint16_t& boundPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return kInvalid;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // When port is 0 the system picks the port, and getsockname reads it back into boundPort.
  boundPort = ntohs(addr.sin_port);
  return static_cast<uint64_t>(fd);
}

void WaitReadable(const uint64_t* handles, bool* readable, size_t count, int timeoutMs) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{static_cast<int>(handles[i]), POLLIN, 0};
  // On time-out or error, readable is left as it was, so the caller must clear it first. Any
  // returned event, including hang-up or error, counts as readable so that Receive can report it.
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
  for (size_t i = 0; i < count; ++i) readable[i] = fds[i].revents != 0;
}

uint64_t Accept(uint64_t listener) {
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kInvalid : static_cast<uint64_t>(fd);
}

int Receive(uint64_t handle, char* buffer, int size) {
  ssize_t n = ::recv(static_cast<int>(handle), buffer, static_cast<size_t>(size), 0);
  return static_cast<int>(n);
}

int SendAll(uint64_t handle, const char* data, int size) {
  int total = 0;
  while (total < size) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    // The loop stops at the first failure and returns the short count.
    ssize_t n = ::send(static_cast<int>(handle), data + total, static_cast<size_t>(size - total), MSG_NOSIGNAL);
    if (n <= 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

void Close(uint64_t handle) { ::close(static_cast<int>(handle)); }

void ShutdownSend(uint64_t handle) { ::shutdown(static_cast<int>(handle), SHUT_WR); }

void Reset(uint64_t handle) {
  linger l{};
  l.l_onoff = 1;
  // A linger time of zero makes close drop unsent data and send a reset instead of an orderly end.
  l.l_linger = 0;
  ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(static_cast<int>(handle));
}

// A listener closed while another thread polls it keeps listening until the
// poll returns; shutting it down first ends that at once.
void StopListening(uint64_t listener) { ::shutdown(static_cast<int>(listener), SHUT_RDWR); }

}  // namespace larkway::testing::net

#include <cstdlib>

#include "library_host_env.h"

namespace larkway::testing::env {
// The last argument 1 replaces a value that is already set.
void Set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
}  // namespace larkway::testing::env
