/*
 * Loads the library from a path, reads its configuration to learn how many senders to expect, then
 * initialises it. Start then polls the library's .txt log files, reading only text added since
 * Start, until that many sender start lines appear, the wait ends or a stop is requested. Finish
 * undoes Start; it resets its flags, so the destructor's call after an explicit one does nothing.
 * ShowMetrics uses the metrics path that Start took from the configuration. ProgressLine redraws
 * one line of standard error in place.
 */
#include "session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/environment.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "common/os.h"
#include "config/configuration.h"
#include "status.h"

namespace larkway::tools {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path ExecutableFolder() {
  const std::wstring exe = platform::ExecutablePath();
  return platform::FsPath(DirectoryOf(exe));
}

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Counts non-overlapping matches, resuming after each one: "aa" occurs once in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// Sleeps in small steps so that Ctrl-C is noticed.
void SleepSeconds(double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && !StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Maps every .txt file under the folder, at any depth, to its size. An iteration error ends the
// walk, and a file whose size cannot be read is left out.
std::map<fs::path, uintmax_t> LogFiles(const fs::path& folder) {
  std::map<fs::path, uintmax_t> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError) && it->path().extension() == ".txt") {
      const uintmax_t size = it->file_size(sizeError);
      if (!sizeError) files[it->path()] = size;
    }
  }
  return files;
}

// A path built by the library's code ("bin/../x.ini") as a reader would write it.
std::string ShownPath(const std::wstring& path) {
  return ToAnsi(platform::FromFsPath(platform::FsPath(path).lexically_normal()));
}

}  // namespace

std::string LibraryFileName() { return std::string("liblarkway_raveder") + platform::kLibrarySuffix; }

LibrarySession::LibrarySession(SessionOptions options) : options_(std::move(options)) {}

LibrarySession::~LibrarySession() { Finish(); }

fs::path LibrarySession::LogFolder() const {
  // An empty variable counts as unset. If the path cannot be made absolute, it is used as given.
  if (const char* dir = std::getenv("LARKWAY_LOG_DIR"); dir != nullptr && *dir != '\0') {
    std::error_code ec;
    fs::path p = fs::absolute(platform::FsPath(platform::AnsiToWideRaw(dir)), ec);
    return ec ? platform::FsPath(platform::AnsiToWideRaw(dir)) : p;
  }
  return ExecutableFolder() / "Log";
}

// Reads each log file from its size before Start: a file grown from 1000 to 1300 bytes yields its
// last 300. A new file, or one now smaller than before, is read from the start. Each call rereads
// everything written since Start.
std::string LibrarySession::NewLogText() {
  std::string text;
  for (const auto& [path, size] : LogFiles(LogFolder())) {
    const auto before = logSizes_.find(path);
    const uintmax_t from = before == logSizes_.end() || before->second > size ? 0 : before->second;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    in.seekg(static_cast<std::streamoff>(from));
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

bool LibrarySession::Start() {
  platform::StartSockets();
  // Set before anything reads the log folder, so LogFolder and the snapshot below follow it.
  if (!options_.logDir.empty()) SetEnvironment("LARKWAY_LOG_DIR", options_.logDir);

  libraryPath_ = options_.library.empty() ? ExecutableFolder() / LibraryFileName()
                                          : platform::FsPath(platform::AnsiToWideRaw(options_.library));
  std::error_code ec;
  // Keeps the relative path when making it absolute fails.
  if (fs::path absolute = fs::absolute(libraryPath_, ec); !ec) libraryPath_ = absolute;
  // The library's own path comes with the system's separators; so must this one.
  libraryPath_ = libraryPath_.lexically_normal();
  // With an error code, a failed check also counts as no file.
  if (!fs::is_regular_file(libraryPath_, ec)) {
    std::fprintf(stderr, "larkway-host: no library at %s (name it with --library)\n",
                 ToAnsi(platform::FromFsPath(libraryPath_)).c_str());
    return false;
  }

  // The configuration as the library will read it, to know how many senders
  // to wait for: this program's copy of the library's code is pointed at the
  // library's folder meanwhile.
  {
    // Inside this block the configuration is resolved against the library's path; ending the block
    // ends that setting before the library is loaded.
    ScopedEnvironment deployment;
    deployment->modulePath = platform::FromFsPath(libraryPath_);
    const std::wstring configurationPath = ConfigurationPath();
    if (!FileExists(configurationPath)) {
      std::fprintf(stderr,
                   "larkway-host: warning: no %s and no %s: the library starts no sender and drops every record\n",
                   ShownPath(PreferredConfigurationPath()).c_str(), ShownPath(FallbackConfigurationPath()).c_str());
    } else {
      const Configuration configuration = LoadConfiguration();
      // The number of server entries in the loaded configuration is the number of start lines to
      // wait for.
      expectedSenders_ = configuration.servers.size();
      if (configuration.metrics.enabled()) metricsFile_ = ShownPath(configuration.metrics.path);
      std::fprintf(stderr, "larkway-host: configuration %s: %zu enabled server section(s)\n",
                   ShownPath(configurationPath).c_str(), expectedSenders_);
      if (expectedSenders_ == 0)
        std::fprintf(stderr, "larkway-host: warning: no enabled server section: the library drops every record\n");
    }
  }

  // Taken before loading, so NewLogText returns only what this run's library writes.
  logSizes_ = LogFiles(LogFolder());
  library_ = platform::LoadSharedLibrary(platform::FromFsPath(libraryPath_));
  if (library_ == nullptr) {
    std::fprintf(stderr, "larkway-host: cannot load %s\n", ToAnsi(platform::FromFsPath(libraryPath_)).c_str());
    return false;
  }
  // Casts the looked-up symbol to the type of the member it fills.
  auto bind = [this](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::SharedLibrarySymbol(library_, name));
    if (fn == nullptr) std::fprintf(stderr, "larkway-host: the library does not export %s\n", name);
    return fn != nullptr;
  };
  // Bitwise `&` instead of `&&` looks up every symbol, so each missing export is reported.
  if (!(bind(initialize_, "LARKWAY_Initialize") & bind(uninitialize_, "LARKWAY_UnInitialize") &
        bind(tranVehiStatus_, "LARKWAY_TranVehiStatus") & bind(tranVehiAlarm_, "LARKWAY_TranVehiAlarm") &
        bind(transPortData_, "LARKWAY_TransPortData"))) {
    platform::FreeSharedLibrary(library_);
    library_ = nullptr;
    return false;
  }
  std::fprintf(stderr, "larkway-host: loaded %s, log folder %s\n", ToAnsi(platform::FromFsPath(libraryPath_)).c_str(),
               ToAnsi(platform::FromFsPath(LogFolder())).c_str());
  initialize_();
  initialised_ = true;

  // With no sender expected, there is nothing to wait for.
  if (expectedSenders_ == 0) return true;
  // The dispatcher logs "Conf [<section>] started." for every sender it starts.
  const auto deadline = Clock::now() + std::chrono::duration<double>(options_.waitSenders);
  size_t started = 0;
  for (;;) {
    // NewLogText returns all text since Start, so this is the running total of start lines, not
    // only the newest ones.
    started = CountOccurrences(NewLogText(), "] Conf [");
    // Stops when all have started, when `waitSenders` seconds have passed or on a stop request.
    if (started >= expectedSenders_ || Clock::now() >= deadline || StopRequested()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A shortfall is only a warning; Start still succeeds.
  if (started < expectedSenders_) {
    std::fprintf(stderr,
                 "larkway-host: warning: the log shows %zu of %zu senders started; records handed over before "
                 "a sender exists are dropped\n",
                 started, expectedSenders_);
  }
  return true;
}

void LibrarySession::Finish() {
  // The linger and shutdown run only after a successful initialise, and shutdown comes before
  // unloading.
  if (initialised_) {
    SleepSeconds(options_.linger);
    uninitialize_();
    initialised_ = false;
  }
  if (library_ != nullptr) {
    platform::FreeSharedLibrary(library_);
    library_ = nullptr;
  }
}

void LibrarySession::ShowMetrics() const {
  // Nothing is shown when the configuration named no metrics file or none was found.
  if (metricsFile_.empty()) return;
  std::string table, error;
  if (StatusTableOfFile(metricsFile_, "metrics at the stop: " + metricsFile_, table, error)) {
    std::fputs(table.c_str(), stderr);
  } else {
    std::fprintf(stderr, "larkway-host: no metrics table: %s\n", error.c_str());
  }
}

// ---- progress line ------------------------------------------------------------

ProgressLine::ProgressLine(bool force) : enabled_(force || StderrIsTerminal()) {}

void ProgressLine::Show(const std::string& text) {
  if (!enabled_) return;
  std::string line = "\r" + text;
  // Pads with blanks to the previous width so a shorter text covers the tail of the longer one: 30
  // characters then 25 adds 5 blanks.
  if (text.size() < width_) line.append(width_ - text.size(), ' ');
  width_ = text.size();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::Done() {
  // Ends the line only if something was drawn, and resets the width so the next line starts fresh.
  if (!shown_) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  shown_ = false;
  width_ = 0;
}

}  // namespace larkway::tools
