// Windows implementation of the platform layer's TCP client calls (Windows
// Sockets, started here when the hosting process has not started them).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstring>

#include "base/platform.h"

namespace larkway::platform {

namespace {
SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Windows Sockets must be started in the process before any call; a host
// that never started them (or a program that uses only this library) would
// otherwise get no connection at all. The start is counted by the system and
// kept for the life of the process.
void EnsureSocketsStarted() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// A Windows Sockets error code as an Error.
Error ErrorOf(int code) {
  return Error{static_cast<uint32_t>(code), code == WSAEWOULDBLOCK || code == WSAEINTR};
}

Error LastError() { return ErrorOf(::WSAGetLastError()); }
}  // namespace

std::wstring Error::Text() const {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return {};
  std::wstring copy(text);
  ::LocalFree(text);
  return copy;
}

void StartSockets() { EnsureSocketsStarted(); }

SocketHandle SocketCreateTcp(Error& error) {
  error = {};
  EnsureSocketsStarted();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = LastError();
    return kInvalidSocket;
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return static_cast<SocketHandle>(s);
}

int SocketConnectStart(SocketHandle socket, uint32_t addressNetworkOrder, uint16_t port, Error& error) {
  error = {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = addressNetworkOrder;
  if (::connect(Sock(socket), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != SOCKET_ERROR) return 1;
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return 0;
  error = ErrorOf(err);
  return -1;
}

Error SocketConnectResult(SocketHandle socket) {
  int err = 0;
  int len = sizeof(err);
  if (::getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return LastError();
  return ErrorOf(err);
}

int SocketWait(SocketHandle socket, bool forWrite, uint32_t timeoutMs, Error& error) {
  error = {};
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  FD_SET(Sock(socket), &set);
  FD_SET(Sock(socket), &failed);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeoutMs / 1000);
  tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
  int r = forWrite ? ::select(0, nullptr, &set, &failed, &tv) : ::select(0, &set, nullptr, &failed, &tv);
  if (r == SOCKET_ERROR) {
    error = LastError();
    return -1;
  }
  return r == 0 ? 0 : 1;
}

int SocketSend(SocketHandle socket, const char* data, int length, Error& error) {
  error = {};
  int n = ::send(Sock(socket), data, length, 0);
  if (n == SOCKET_ERROR) {
    error = LastError();
    return -1;
  }
  return n;
}

int SocketReceive(SocketHandle socket, char* buffer, int size, Error& error) {
  error = {};
  int n = ::recv(Sock(socket), buffer, size, 0);
  if (n == SOCKET_ERROR) {
    error = LastError();
    return -1;
  }
  return n;
}

bool SocketPeerClosed(SocketHandle socket) {
  char byte;
  return ::recv(Sock(socket), &byte, 1, MSG_PEEK) == 0;
}

int SocketWaitGone(SocketHandle socket, uint32_t timeoutMs) {
  // Windows has no wait for a hang-up alone (a pending end of stream makes
  // the socket readable): a look without reading, in short slices. A reset
  // may be reported to one call only, after which reads find an end of
  // stream; an empty write, which puts nothing on the wire, fails on a
  // connection that is over.
  constexpr uint32_t kSliceMs = 50;
  const auto failed = [] {
    const int err = ::WSAGetLastError();
    return err != WSAEWOULDBLOCK && err != WSAEINTR;
  };
  for (uint32_t waited = 0;; waited += kSliceMs) {
    char byte;
    if (::recv(Sock(socket), &byte, 1, MSG_PEEK) == SOCKET_ERROR && failed()) return 1;
    if (::send(Sock(socket), &byte, 0, 0) == SOCKET_ERROR && failed()) return 1;
    if (waited >= timeoutMs) return 0;
    ::Sleep(timeoutMs - waited < kSliceMs ? timeoutMs - waited : kSliceMs);
  }
}

// Not known here: the system's connection statistics leave out what waits
// unsent in the socket's buffer.
int64_t SocketUnacknowledgedBytes(SocketHandle) { return -1; }

void SocketEnableKeepAlive(SocketHandle socket, uint32_t idleSeconds, uint32_t intervalSeconds, uint32_t) {
  BOOL on = TRUE;
  ::setsockopt(Sock(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = idleSeconds * 1000;
  ka.keepaliveinterval = intervalSeconds * 1000;
  DWORD returned = 0;
  ::WSAIoctl(Sock(socket), SIO_KEEPALIVE_VALS, &ka, sizeof(ka), nullptr, 0, &returned, nullptr, nullptr);
}

void SocketShutdown(SocketHandle socket) { ::shutdown(Sock(socket), SD_BOTH); }

void SocketShutdownSend(SocketHandle socket) { ::shutdown(Sock(socket), SD_SEND); }

void SocketClose(SocketHandle socket) { ::closesocket(Sock(socket)); }

uint32_t InetAddr(const std::string& text) { return ::inet_addr(text.c_str()); }

bool ResolveIPv4(const std::string& name, uint32_t& addressNetworkOrder) {
  EnsureSocketsStarted();
  // gethostbyname keeps its result per thread in Windows Sockets.
  hostent* entry = ::gethostbyname(name.c_str());
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr)
    return false;
  std::memcpy(&addressNetworkOrder, entry->h_addr_list[0], 4);
  return true;
}

}  // namespace larkway::platform
