// larkway-host status: reads the metrics file, draws the table once or
// refreshes it until Ctrl-C; the table of a file once, for the end of a run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/housekeeping.h"
#include "base/platform.h"
#include "common/os.h"
#include "status.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace larkway::tools {

namespace {

namespace fs = std::filesystem;

// True when standard output is a terminal that understands ANSI escape
// sequences (a Windows console is switched to them, and to UTF-8 output;
// one that refuses gets plain tables).
bool PrepareTerminal() {
#ifdef _WIN32
  if (!::_isatty(::_fileno(stdout))) return false;
  HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(console, &mode)) return false;
  ::SetConsoleOutputCP(CP_UTF8);
  return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  return ::isatty(STDOUT_FILENO) == 1;
#endif
}

// The file's modification time in seconds on the file system's clock.
bool WriteTime(const fs::path& path, fs::file_time_type& time) {
  std::error_code ec;
  time = fs::last_write_time(path, ec);
  return !ec;
}

double Seconds(fs::file_time_type::duration d) { return std::chrono::duration<double>(d).count(); }

// One reading of the file; false with `error` when it cannot be read or is
// not a metrics file of the library.
bool TakeReading(const std::string& file, StatusReading& reading, double& ageSeconds, std::string& error) {
  const fs::path path = platform::FsPath(platform::AnsiToWideRaw(file));
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    error = file + " does not exist (yet: the library writes it at the end of every metrics interval)";
    return false;
  }
  // The file may be replaced between taking its time and reading it: read
  // until the time is the same before and after, so that figures and time
  // belong together.
  std::string bytes;
  fs::file_time_type before{}, after{};
  for (int attempt = 0;; ++attempt) {
    if (!WriteTime(path, before) || !ReadRegularFile(path, bytes) || !WriteTime(path, after)) {
      error = "cannot read " + file;
      return false;
    }
    if (before == after || attempt == 3) break;
  }
  ParsedMetrics metrics;
  std::string what;
  if (!ParseExposition(bytes, metrics, what)) {
    error = file + " is not a metrics file: " + what;
    return false;
  }
  reading = ReadStatus(metrics, Seconds(after.time_since_epoch()));
  if (!reading.anyLarkwayFamily) {
    error = file + " holds no larkway_ metrics";
    return false;
  }
  ageSeconds = Seconds(fs::file_time_type::clock::now() - after);
  return true;
}

std::string Title(const StatusOptions& o, double ageSeconds) {
  char text[96];
  std::snprintf(text, sizeof(text), ", written %.0f s ago", ageSeconds < 0 ? 0 : ageSeconds);
  std::string title = o.file + text;
  if (o.watch) {
    std::snprintf(text, sizeof(text), "; every %g s, Ctrl-C ends", o.interval);
    title += text;
  }
  return title;
}

// Waits `seconds`, in slices, until a stop is requested; false when one was.
bool WaitOrStop(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!StopRequested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    platform::SleepMs(static_cast<uint32_t>(std::min<int64_t>(left.count(), 100)));
  }
  return false;
}

}  // namespace

bool StatusTableOfFile(const std::string& file, const std::string& title, std::string& table, std::string& error) {
  StatusReading reading;
  double age = 0;
  if (!TakeReading(file, reading, age, error)) return false;
  table = RenderStatus(reading, nullptr, title);
  return true;
}

int RunStatus(const StatusOptions& o) {
  const bool redraw = o.watch && PrepareTerminal();
  StatusReading current, previous;
  bool haveCurrent = false, havePrevious = false;
  int result = 0;
  for (int refresh = 1;; ++refresh) {
    StatusReading reading;
    double age = 0;
    std::string error;
    const bool read = TakeReading(o.file, reading, age, error);
    if (read) {
      // The rate is taken against the last reading of an older file: between
      // two rewrites of the file the figures do not change.
      if (haveCurrent && reading.at != current.at) {
        previous = std::move(current);
        havePrevious = true;
      }
      current = std::move(reading);
      haveCurrent = true;
    }
    if (redraw) std::fputs("\x1b[H\x1b[2J", stdout);
    if (read) {
      std::fputs(RenderStatus(current, havePrevious ? &previous : nullptr, Title(o, age)).c_str(), stdout);
    }
    std::fflush(stdout);
    if (!read) std::fprintf(stderr, "larkway-host status: %s\n", error.c_str());
    result = read ? 0 : 1;

    if (!o.watch || (o.iterations > 0 && refresh >= o.iterations)) break;
    if (!redraw) std::fputs("\n", stdout);
    if (!WaitOrStop(o.interval)) break;
  }
  return result;
}

}  // namespace larkway::tools
