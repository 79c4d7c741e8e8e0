// The few operating-system services the tools need beyond the library's own
// platform layer (base/platform.h, which they use for everything it offers:
// sockets, their errors, paths, code page): terminals, environment, stop
// requests, and the server side of TCP for the sink. os_posix.cpp and
// os_win32.cpp implement what differs per system, os.cpp what is built on the
// platform layer alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/platform.h"

namespace larkway::tools {

// True when standard error is a terminal (a live progress line makes sense).
bool StderrIsTerminal();

// Sets an environment variable of this process (seen by the library too).
void SetEnvironment(const std::string& name, const std::string& value);

// Standard output without any translation of line ends (Windows text mode
// would turn every LF into CR LF).
void SetBinaryStdout();

// Ctrl-C, SIGTERM (and on Windows the console close events) set a flag
// instead of ending the process, so that the tools can shut down in order.
void InstallStopHandler();
bool StopRequested();

// POSIX only: SIGUSR1 toggles a flag (the sink stops or resumes reading).
// Returns how many toggles arrived since the last call.
int TakeToggleRequests();

// ---- the server side of TCP, for the sink -----------------------------------
// Sockets are the platform layer's; receive and close them with its calls
// (platform::SocketReceive, platform::SocketClose).

// A listening IPv4 socket on `address`:`port` (port 0: any free port); the port
// actually bound is stored in `boundPort`. platform::kInvalidSocket and
// `error` on failure.
platform::SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort,
                                 std::string& error);
// Accepts one pending connection; platform::kInvalidSocket when there is none
// or on error.
platform::SocketHandle AcceptTcp(platform::SocketHandle listener, std::string& peer);
// Waits up to `timeoutMs` until one of the sockets is readable; `readable`
// gets one flag per socket. Sockets with watch[i] false are not waited for.
void WaitReadable(const std::vector<platform::SocketHandle>& sockets, const std::vector<bool>& watch,
                  std::vector<bool>& readable, int timeoutMs);
// Sends all bytes, waiting as long as the peer takes to make room; false
// when the connection failed.
bool SendTcp(platform::SocketHandle socket, const char* data, int size);
// Sets the socket's receive buffer size (small buffers make back-pressure
// visible sooner).
void SetReceiveBuffer(platform::SocketHandle socket, int bytes);

}  // namespace larkway::tools
