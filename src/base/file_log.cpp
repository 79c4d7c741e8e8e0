#include "base/file_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/console.h"
#include "base/date_time.h"
#include "base/environment.h"
#include "base/housekeeping.h"
#include "base/ini_file.h"
#include "base/platform.h"

namespace larkway {

int g_traceLevel = 0;

namespace {

namespace fs = std::filesystem;

// Files of this log older than this many days are removed when it opens.
constexpr uint32_t kKeepDays = 3;

// Tries for a file name that no file has yet before the plain name is reused.
constexpr int kMaxNameSuffix = 9999;

bool IsSeparator(wchar_t c) { return platform::IsPathSeparator(c); }

size_t LastSeparator(const std::wstring& path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return i - 1;
  return std::wstring::npos;
}

// The name cut at its last ".", if it has one.
std::wstring WithoutExtension(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// Size past which a new file is started.
uint64_t RollOverBytes() {
  const uint64_t bytes = CurrentEnvironment().logRollOverBytes;
  return bytes != 0 ? bytes : xFileLog::kRollOverBytes;
}

// The formatted times hold only ASCII digits and punctuation; narrowing them
// needs no code page converter (which may be gone while the process exits).
std::string NarrowAscii(const std::wstring& text) {
  std::string out(text.size(), '?');
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] < 0x80) out[i] = static_cast<char>(text[i]);
  return out;
}

// LARKWAY_LOG_DIR, made absolute; empty when not set.
std::wstring LogFolderFromEnvironment() {
  const char* value = std::getenv("LARKWAY_LOG_DIR");
  if (value == nullptr || *value == '\0') return {};
  std::wstring folder = platform::AnsiToWideRaw(value);
  if (folder.empty()) return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(platform::FsPath(folder), ec);
  if (!ec) {
    const bool trailing = IsSeparator(folder.back());
    folder = platform::FromFsPath(absolute);
    if (trailing && !folder.empty() && !IsSeparator(folder.back())) folder.push_back(platform::kPathSep);
  }
  return folder;
}

}  // namespace

xFileLog::xFileLog() : xFileLog(platform::CommandLineArgs()) {}

xFileLog::xFileLog(const std::vector<std::wstring>& commandLine)
    : instanceIndex_(ParseInstanceIndex(commandLine)) {
  narrowBuffer_[0] = '\0';
  wideBuffer_[0] = L'\0';
}

xFileLog::~xFileLog() {
  xAutoLock guard(lock_);
  if (file_ != nullptr) {
    Write("---------------Application [%s] Ends----------------", logNameAnsi_.c_str());
    CloseFile();
  }
}

void xFileLog::FinishAtExit() {
  if (!lock_.TryEnter()) return;
  if (file_ != nullptr) {
    const std::string line = ComposeLine("---------------Application [" + logNameAnsi_ + "] Ends----------------");
    std::fwrite(line.data(), 1, line.size(), file_);
    CloseFile();
    // Echoed only when that cannot block: no writer thread is started now.
    platform::ConsoleTryWrite(line);
  }
  // Later lines (a thread still running while the process ends) are neither
  // written nor echoed.
  opened_ = false;
  lock_.Leave();
}

namespace {
// The process-wide log is never destroyed (see xSingleInstance); when the
// process exits, or the host unloads the library, its file is ended here.
struct LogFileCloser {
  ~LogFileCloser() {
    if (xFileLog* log = xFileLog::IfCreated()) log->FinishAtExit();
  }
} g_logFileCloser;
}  // namespace

int32_t xFileLog::ParseInstanceIndex(const std::vector<std::wstring>& commandLine) {
  static constexpr std::wstring_view kMarker = L"/instanceindex=";
  if (commandLine.size() < 2) return 0;
  for (const std::wstring& argument : commandLine) {
    if (argument.find(kMarker) == std::wstring::npos) continue;
    // Only the first argument carrying the marker counts, and only when it
    // starts with it.
    if (std::wstring_view(argument).substr(0, kMarker.size()) != kMarker) return 0;
    const int32_t index = ParseInt(std::wstring_view(argument).substr(kMarker.size()), 0);
    return index < 0 ? 0 : index;
  }
  return 0;
}

void xFileLog::Open(const std::wstring& folder, const std::wstring& name) {
  std::string notice;
  std::string bannerName;
  int32_t bannerLevel = 1;
  {
    xAutoLock guard(lock_);
    CloseFile();

    std::wstring defaultFolder = platform::kFallbackLogFolder;
    applicationName_.clear();
    level_ = 1;
    const std::wstring& executableOverride = CurrentEnvironment().executablePath;
    const std::wstring executable = executableOverride.empty() ? platform::ExecutablePath() : executableOverride;
    if (!executable.empty()) {
      const size_t separator = LastSeparator(executable);
      const std::wstring executableFolder =
          separator == std::wstring::npos ? std::wstring() : executable.substr(0, separator + 1);
      defaultFolder = executableFolder + L"Log" + platform::kPathSep;
      applicationName_ =
          ToAnsi(separator == std::wstring::npos ? executable : executable.substr(separator + 1));
      level_ = xIniFile(executableFolder + L"LOG.INI").GetInt(L"LOG", L"LEVEL", 1);
    }

    std::wstring chosen = folder;
    if (chosen.empty()) chosen = LogFolderFromEnvironment();
    if (chosen.empty()) chosen = defaultFolder;
    if (!IsSeparator(chosen.back())) chosen.push_back(platform::kPathSep);
    CreateDirectories(chosen);

    folder_ = chosen;
    logName_ = name;
    logNameAnsi_ = ToAnsi(logName_);

    // Old files of this log: its own sub-folder, its own name followed by the
    // time of opening. Files of other logs and other programs are left alone.
    const std::wstring subFolder = SubFolder();
    CreateDirectories(subFolder);
    DeleteOldFiles(subFolder, kKeepDays, L".txt", WithoutExtension(logName_) + L"_", true, false);

    // From here on every line is echoed, whether or not the file opens.
    opened_ = true;
    const std::wstring path = ComposeFilePath(false);
    if (OpenFile(path, "ab+") && platform::FileSeek64(file_, 0, SEEK_END) == 0) {
      const int64_t size = platform::FileTell64(file_);
      if (size > 0 && static_cast<uint64_t>(size) > RollOverBytes()) {
        CloseFile();
        OpenFile(path, "wb+");
      }
    }
    notice = std::exchange(notice_, std::string());
    bannerName = logNameAnsi_;
    bannerLevel = level_;
  }
  if (!notice.empty()) ConsoleWrite(notice);
  Write("---------------Application [%s] Begins [Level=%d][%d]----------------", bannerName.c_str(), bannerLevel,
        instanceIndex_);
}

void xFileLog::Write(const char* format, ...) {
  std::string echo;
  {
    xAutoLock guard(lock_);
    if (!opened_ || format == nullptr) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(narrowBuffer_, sizeof(narrowBuffer_), format, args);
    va_end(args);
    // Longer messages are cut at the buffer's end.
    const size_t length =
        n < 0 ? 0 : (static_cast<size_t>(n) > kMessageLimit ? kMessageLimit : static_cast<size_t>(n));
    echo = WriteLine(std::string(narrowBuffer_, length));
  }
  // Echoed outside the lock: the console never holds up another writer.
  ConsoleWrite(echo);
}

void xFileLog::Write(const wchar_t* format, ...) {
  std::string echo;
  {
    xAutoLock guard(lock_);
    if (!opened_ || format == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vswprintf(wideBuffer_, kMessageLimit + 1, format, args);
    std::wstring message;
    if (n >= 0 && static_cast<size_t>(n) <= kMessageLimit) {
      message.assign(wideBuffer_, static_cast<size_t>(n));
    } else {
      // vswprintf only reports that the message did not fit; format it in full
      // and cut it.
      message = StringFormatV(format, again);
      if (message.size() > kMessageLimit) message.resize(kMessageLimit);
    }
    va_end(again);
    va_end(args);
    echo = WriteLine(ToAnsi(message));
  }
  ConsoleWrite(echo);
}

std::string xFileLog::WriteLine(const std::string& message) {
  std::string line = ComposeLine(message);
  if (file_ != nullptr) {
    // The stream is unbuffered: one write call per line.
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    const int64_t position = platform::FileTell64(file_);
    if (position > 0 && static_cast<uint64_t>(position) > RollOverBytes()) {
      const std::wstring path = ComposeFilePath(true);
      CloseFile();
      OpenFile(path, "wb+");
    }
  }
  // A notice about the file, if one came up, follows the line on the console.
  line += notice_;
  notice_.clear();
  return line;
}

std::string xFileLog::ComposeLine(const std::string& message) const {
  const xDateTime now;
  char thread[32];
  std::snprintf(thread, sizeof(thread), "[%05u] ", static_cast<unsigned>(platform::CurrentThreadId()));
  std::string line;
  line.reserve(message.size() + 48);
  line += '[';
  line += NarrowAscii(now.Format(L"yyyy-mm-dd hh:mi:ss ms"));
  line += ']';
  line += thread;
  line += message;
  line += "\r\n";
  return line;
}

std::wstring xFileLog::SubFolder() const {
  std::wstring sub = folder_ + WithoutExtension(ToWide(applicationName_));
  if (instanceIndex_ != 0) sub += L"_" + std::to_wstring(instanceIndex_);
  sub.push_back(platform::kPathSep);
  return sub;
}

std::wstring xFileLog::ComposeFilePath(bool distinct) {
  const std::wstring subFolder = SubFolder();
  CreateDirectories(subFolder);
  const std::wstring stem =
      subFolder + WithoutExtension(logName_) + L"_" + xDateTime().Format(L"yyyy-mm-dd_hh_mi_ss");
  std::wstring path = stem + L".txt";
  if (!distinct) return path;
  // A second new file within the same second gets a name of its own instead
  // of truncating the file just written.
  for (int suffix = 1; suffix <= kMaxNameSuffix; ++suffix) {
    std::error_code ec;
    if (path != filePath_ && !fs::exists(platform::FsPath(path), ec) && !ec) return path;
    path = stem + L"_" + std::to_wstring(suffix) + L".txt";
  }
  return stem + L".txt";
}

bool xFileLog::OpenFile(const std::wstring& path, const char* mode) {
  file_ = platform::OpenFile(path, mode);
  if (file_ == nullptr) {
    const int error = errno;
    filePath_.clear();
    // Said once on standard output until a file opens again: the log lines
    // themselves go on being echoed there.
    if (!reportedUnwritable_) {
      reportedUnwritable_ = true;
      notice_ += ComposeLine("Cannot write the log file " + ToAnsi(path) + ": " + std::strerror(error) +
                             "; log lines go to standard output only.");
    }
    return false;
  }
  reportedUnwritable_ = false;
  std::setvbuf(file_, nullptr, _IONBF, 0);
  filePath_ = path;
  return true;
}

void xFileLog::CloseFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  filePath_.clear();
}

bool xFileLog::IsOpen() {
  xAutoLock guard(lock_);
  return file_ != nullptr;
}

std::wstring xFileLog::FilePath() {
  xAutoLock guard(lock_);
  return filePath_;
}

xFuncTracker::xFuncTracker(const char* name) : name_(name ? name : "") {
  if (g_traceLevel >= 1) {
    xFileLog::Instance().Write("%s Enter", name_.c_str());
    enabled_ = true;
  } else {
    enabled_ = false;
  }
}

xFuncTracker::~xFuncTracker() {
  if (enabled_) xFileLog::Instance().Write("%s Leave", name_.c_str());
}

}  // namespace larkway
