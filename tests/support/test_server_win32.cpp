/*
 * Implements the same socket calls with Windows Sockets. Each SOCKET is widened to uint64_t, and
 * kInvalid reports failure. It also supplies the environment setter through _putenv_s. Unlike the
 * POSIX side, StopListening does nothing, and Startup starts Windows Sockets once per process.
 */
#include <winsock2.h>
#include <windows.h>

#include <mutex>

#include "test_server_net.h"

namespace larkway::testing::net {

// The test process plays the host, which starts Windows Sockets.
void Startup() {
  // call_once makes sure that repeated Startup calls, from several servers or threads, call
  // WSAStartup only once.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

uint64_t ListenLoopback(uint16_t port, uint16_t& boundPort) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 64) != 0) {
    ::closesocket(s);
    return kInvalid;
  }
  int len = sizeof(addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ::ntohs(addr.sin_port);
  return static_cast<uint64_t>(s);
}

void WaitReadable(const uint64_t* handles, bool* readable, size_t count, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  for (size_t i = 0; i < count && i < FD_SETSIZE; ++i) FD_SET(static_cast<SOCKET>(handles[i]), &set);
  // The millisecond time-out is split into seconds and microseconds. For example, 2500 ms gives
  // {2, 500000}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Windows ignores the first argument of select. On time-out or error, readable is left
  // unchanged, so the caller must clear it first.
  if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return;
  for (size_t i = 0; i < count; ++i) readable[i] = FD_ISSET(static_cast<SOCKET>(handles[i]), &set) != 0;
}

uint64_t Accept(uint64_t listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kInvalid : static_cast<uint64_t>(s);
}

int Receive(uint64_t handle, char* buffer, int size) {
  int n = ::recv(static_cast<SOCKET>(handle), buffer, size, 0);
  // SOCKET_ERROR is mapped to -1 to keep the header's contract: bytes read, 0 on close, -1 on
  // error.
  return n == SOCKET_ERROR ? -1 : n;
}

int SendAll(uint64_t handle, const char* data, int size) {
  int total = 0;
  while (total < size) {
    int n = ::send(static_cast<SOCKET>(handle), data + total, size - total, 0);
    // The loop stops at the first failed send and returns the bytes sent so far, so a short count
    // means failure.
    if (n <= 0) break;
    total += n;
  }
  return total;
}

void Close(uint64_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

void ShutdownSend(uint64_t handle) { ::shutdown(static_cast<SOCKET>(handle), SD_SEND); }

void Reset(uint64_t handle) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof(l));
  ::closesocket(static_cast<SOCKET>(handle));
}

// Does nothing on this platform.
void StopListening(uint64_t) {}

}  // namespace larkway::testing::net

#include <cstdlib>

#include "library_host_env.h"

namespace larkway::testing::env {
// Sets or replaces the variable for this process.
void Set(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }
}  // namespace larkway::testing::env
