// The few operating-system services the tools need beyond the library's own
// platform layer: terminals, environment, stop requests and sockets for the
// sink. os_posix.cpp and os_win32.cpp implement them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Starts the system's socket layer where it needs starting (Windows Sockets:
// the host process starts it, the library never does).
void StartNetworking();

// ---- a small TCP server for the sink ----------------------------------------

using Socket = uint64_t;
inline constexpr Socket kNoSocket = ~uint64_t{0};

// A listening IPv4 socket on `address`:`port` (port 0: any free port); the port
// actually bound is stored in `boundPort`. kNoSocket and `error` on failure.
Socket ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error);
// Accepts one pending connection; kNoSocket when there is none or on error.
Socket AcceptTcp(Socket listener, std::string& peer);
// Waits up to `timeoutMs` until one of the sockets is readable; `readable`
// gets one flag per socket. Sockets with watch[i] false are not waited for.
void WaitReadable(const std::vector<Socket>& sockets, const std::vector<bool>& watch, std::vector<bool>& readable,
                  int timeoutMs);
// Bytes read, 0 when the peer closed, -1 on error.
int ReceiveTcp(Socket socket, char* buffer, int size);
// Sends all bytes (blocking); false when the connection failed.
bool SendTcp(Socket socket, const char* data, int size);
// Sets the socket's receive buffer size (small buffers make back-pressure
// visible sooner).
void SetReceiveBuffer(Socket socket, int bytes);
void CloseTcp(Socket socket);

}  // namespace larkway::tools
