/*
 * Implements the same services on Windows. Any console control event latches the stop flag,
 * toggles are never reported, and SetBinaryStdout switches standard output to binary mode. The TCP
 * listener, accept and wait use Winsock with select. ListenTcp calls the platform layer's
 * StartSockets before any socket call. Socket errors are reported as their numeric Winsock code.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "os.h"

namespace larkway::tools {

namespace {
std::atomic<bool> g_stop{false};

// Returning TRUE marks the event as handled, so the default handler that would end the process
// does not run.
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_stop.store(true);
  return TRUE;
}

std::string ErrorText(int code) { return "socket error " + std::to_string(code); }
}  // namespace

bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

void SetEnvironment(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }

void SetBinaryStdout() { ::_setmode(::_fileno(stdout), _O_BINARY); }

void InstallStopHandler() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool StopRequested() { return g_stop.load(); }

// Windows has no SIGUSR1 counterpart here, so the count is always 0.
int TakeToggleRequests() { return 0; }

platform::SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort,
                                 std::string& error) {
  platform::StartSockets();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::inet_addr(address.c_str());
  // inet_addr returns INADDR_NONE both for bad text and for the broadcast address, so that one
  // literal is let through.
  if (addr.sin_addr.s_addr == INADDR_NONE && address != "255.255.255.255") {
    error = "not an IPv4 address: " + address;
    return platform::kInvalidSocket;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = ErrorText(::WSAGetLastError());
    return platform::kInvalidSocket;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 64) != 0) {
    error = ErrorText(::WSAGetLastError());
    ::closesocket(s);
    return platform::kInvalidSocket;
  }
  int len = sizeof(addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ::ntohs(addr.sin_port);
  return static_cast<platform::SocketHandle>(s);
}

platform::SocketHandle AcceptTcp(platform::SocketHandle listener, std::string& peer) {
  sockaddr_in addr{};
  int len = sizeof(addr);
  SOCKET s = ::accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), &len);
  if (s == INVALID_SOCKET) return platform::kInvalidSocket;
  peer = std::string(::inet_ntoa(addr.sin_addr)) + ":" + std::to_string(::ntohs(addr.sin_port));
  return static_cast<platform::SocketHandle>(s);
}

void WaitReadable(const std::vector<platform::SocketHandle>& sockets, const std::vector<bool>& watch,
                  std::vector<bool>& readable, int timeoutMs) {
  readable.assign(sockets.size(), false);
  fd_set set;
  FD_ZERO(&set);
  size_t added = 0;
  // An fd_set holds at most FD_SETSIZE sockets; watched sockets past that limit are never added,
  // so FD_ISSET reports them as not readable.
  for (size_t i = 0; i < sockets.size() && added < FD_SETSIZE; ++i) {
    if (!watch[i]) continue;
    FD_SET(static_cast<SOCKET>(sockets[i]), &set);
    ++added;
  }
  // Winsock select fails when the sets are empty, so the timeout is slept instead, which keeps the
  // caller's loop paced.
  if (added == 0) {
    ::Sleep(static_cast<DWORD>(timeoutMs));
    return;
  }
  // The milliseconds are split into seconds and microseconds, e.g. 1500 ms gives 1 s and 500000
  // µs.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument; a timeout or an error leaves every flag false.
  if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return;
  for (size_t i = 0; i < sockets.size(); ++i)
    readable[i] = watch[i] && FD_ISSET(static_cast<SOCKET>(sockets[i]), &set) != 0;
}

void SetReceiveBuffer(platform::SocketHandle socket, int bytes) {
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
               sizeof(bytes));
}

}  // namespace larkway::tools
