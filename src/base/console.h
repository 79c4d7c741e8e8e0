// Console trace lines: "[yyyy-mm-dd hh:mm:ss][thread] " and a message, written
// to the process's standard output (not to the file log).
#pragma once

#include <string>

#include "base/text.h"

namespace larkway {

// The prefix "[%s][%05u] " with the current local time and thread id.
std::string ConsoleTracePrefix();

// Writes the prefix and the formatted message in one piece.
void ConsoleTrace(const char* format, ...) LARKWAY_PRINTF(1, 2);

}  // namespace larkway
