#include "base/console.h"

#include <cstdarg>

#include "base/date_time.h"
#include "base/platform.h"

namespace larkway {

std::string ConsoleTracePrefix() {
  return StringFormat("[%s][%05u] ", xDateTime().ToStringNarrow().c_str(), platform::CurrentThreadId());
}

void ConsoleTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = ConsoleTracePrefix() + StringFormatV(format, args);
  va_end(args);
  platform::ConsoleWrite(line);
}

}  // namespace larkway
