// Console output: trace lines "[yyyy-mm-dd hh:mm:ss][thread] " and a message,
// and the echo of the file log, written to the process's standard output.
//
// Standard output belongs to the host and may be a pipe or a console window
// that nobody reads. Nothing here ever blocks its caller: what standard output
// takes at once is written at once (in the caller's order); the rest waits in
// a bounded buffer that the console writer thread drains, and what does not
// fit is dropped and counted. The file log keeps every line whatever happens
// here.
//
// Threads: any thread may call ConsoleWrite and ConsoleTrace; the writer
// thread is started by the first line that has to wait and stopped by
// ConsoleShutdown. One mutex guards the buffer, the counters and the writer's
// state; it is never held across a write that can block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace larkway {

// The prefix "[%s][%05u] " with the current local time and thread id.
std::string ConsoleTracePrefix();

// Writes the prefix and the formatted message in one piece.
void ConsoleTrace(const char* format, ...) LARKWAY_PRINTF(1, 2);

// Hands bytes (whole lines) to standard output without blocking.
void ConsoleWrite(std::string_view bytes);

// Bytes that may wait for the writer thread; a line that would pass this is
// dropped.
inline constexpr size_t kConsoleBufferBytes = 1u << 20;

// Waits at most `ms` milliseconds until everything handed over has been
// written; true when it has.
bool ConsoleFlush(uint32_t ms);

// At the library's stop: lets the writer drain the buffer for at most
// `drainMs`, then ends it. A writer still blocked in the system after that is
// left behind (and the library kept in memory, since its code may still run).
// Until ConsoleReopen, lines that cannot be written at once are dropped.
void ConsoleShutdown(uint32_t drainMs);
void ConsoleReopen();

// Lines dropped since the process started.
uint64_t ConsoleDroppedLines();

}  // namespace larkway
