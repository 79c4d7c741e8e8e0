// Linux implementation of the platform layer.
#include "base/platform.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>

#include "base/ini_reader.h"

namespace larkway::platform {

uint32_t CurrentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

uint64_t BootTickMs() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- lock -------------------------------------------------------------------

static_assert(sizeof(std::recursive_mutex) <= 64);

namespace {
std::recursive_mutex& MutexOf(unsigned char* storage) {
  return *std::launder(reinterpret_cast<std::recursive_mutex*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() { new (storage_) std::recursive_mutex(); }
RecursiveLock::~RecursiveLock() { MutexOf(storage_).~recursive_mutex(); }

// No spinning before blocking: the locks guard a few pointer moves, and on a
// machine with few processors a spinning waiter mostly delays the holder it
// waits for (measured: two threads enqueueing at once were 1.5x slower with
// a spin of 4000 tries than with a plain blocking lock).
void RecursiveLock::Enter() { MutexOf(storage_).lock(); }

bool RecursiveLock::TryEnter() { return MutexOf(storage_).try_lock(); }

void RecursiveLock::Leave() { MutexOf(storage_).unlock(); }

// ---- local time -------------------------------------------------------------

namespace {
SystemTime FromTm(const std::tm& tm, long nanos) {
  SystemTime st;
  st.year = static_cast<uint16_t>(tm.tm_year + 1900);
  st.month = static_cast<uint16_t>(tm.tm_mon + 1);
  st.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.day = static_cast<uint16_t>(tm.tm_mday);
  st.hour = static_cast<uint16_t>(tm.tm_hour);
  st.minute = static_cast<uint16_t>(tm.tm_min);
  st.second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st.milliseconds = static_cast<uint16_t>(nanos / 1000000);
  return st;
}
}  // namespace

SystemTime LocalTimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &tm);
  return FromTm(tm, ts.tv_nsec);
}

bool FileWriteTimeLocal(const std::wstring& path, SystemTime& out) {
  struct stat sb{};
  if (::stat(FsPath(path).c_str(), &sb) != 0) return false;
  std::tm tm{};
  time_t secs = sb.st_mtim.tv_sec;
  if (!::localtime_r(&secs, &tm)) return false;
  out = FromTm(tm, sb.st_mtim.tv_nsec);
  return true;
}

// ---- module and process -----------------------------------------------------

void SetModuleHandle(void*) {}

std::wstring ModuleFilePath() {
  Dl_info info{};
  link_map* map = nullptr;
  static const char anchor = 0;
  if (::dladdr1(&anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
  // The main program's link map has an empty name.
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') return ExecutablePath();
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(map->l_name), ec);
  if (ec) return {};
  return FromFsPath(abs.lexically_normal());
}

std::wstring ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return FromFsPath(p);
}

std::vector<std::wstring> CommandLineArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::wstring> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(AnsiToWideRaw(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

// ---- files ------------------------------------------------------------------

std::FILE* OpenFile(const std::wstring& path, const char* mode) { return std::fopen(FsPath(path).c_str(), mode); }

int FileSeek64(std::FILE* file, int64_t offset, int origin) {
  return ::fseeko(file, static_cast<off_t>(offset), origin);
}

int64_t FileTell64(std::FILE* file) { return static_cast<int64_t>(::ftello(file)); }

// ---- private-profile files --------------------------------------------------

uint32_t ProfileInt(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    int32_t defaultValue) {
  return ini::ReadInt(file, section, key, defaultValue);
}

uint32_t ProfileString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                       const std::wstring& defaultValue, wchar_t* buffer, uint32_t size) {
  return ini::ReadString(file, section, key, defaultValue, buffer, size);
}

uint32_t ProfileStringNarrow(const std::string& file, const std::string& section, const std::string& key,
                             const std::string& defaultValue, char* buffer, uint32_t size) {
  return ini::Document::Load(AnsiToWideRaw(file)).ReadStringNarrow(section, key, defaultValue, buffer, size);
}

uint32_t ProfileSectionNames(const std::wstring& file, wchar_t* buffer, uint32_t size) {
  return ini::ReadSectionNames(file, buffer, size);
}

// ---- shared libraries -------------------------------------------------------

void* LoadSharedLibrary(const std::wstring& path) {
  return ::dlopen(FsPath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

std::vector<std::wstring> MySqlClientLibraryNames() {
  return {L"libmariadb.so.3", L"libmysqlclient.so.21", L"libmysqlclient.so"};
}

std::optional<std::string> MySqlLocalConnectionArgument(const std::string& pipeName) {
  if (pipeName.empty()) return std::nullopt;
  return pipeName;
}

void* SharedLibrarySymbol(void* library, const char* name) {
  return library ? ::dlsym(library, name) : nullptr;
}

void FreeSharedLibrary(void* library) {
  if (library) ::dlclose(library);
}

void* HostExecutableSymbol(const char* name) {
  void* self = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (self == nullptr) return nullptr;
  void* symbol = ::dlsym(self, name);
  ::dlclose(self);
  return symbol;
}

void ReturnFreeHeapToSystem() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void PinLibrary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&PinLibrary), &info) == 0 || info.dli_fname == nullptr) return;
  // The handle is kept on purpose: with RTLD_NODELETE the library stays.
  (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// ---- console ----------------------------------------------------------------

namespace {

// Waits at most `waitMs` for standard output to take bytes: 1 ready, 0 not
// within the wait, -1 never (closed or broken: writing would fail or raise
// SIGPIPE in the host).
int WaitStdoutWritable(int fd, int waitMs) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, waitMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  if ((p.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) return -1;
  return (p.revents & POLLOUT) != 0 ? 1 : 0;
}

// One write of at most PIPE_BUF bytes after the descriptor was found
// writable: a pipe takes it whole without blocking.
size_t WriteChunk(int fd, std::string_view bytes, size_t limit = PIPE_BUF) {
  const size_t size = bytes.size() < limit ? bytes.size() : limit;
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return bytes.size();  // failed for good: discarded
  }
}

}  // namespace

bool ConsoleTryWrite(std::string_view bytes) {
  const int fd = ::fileno(stdout);
  if (fd < 0) return true;
  // A regular file takes any line without waiting for a reader; anything
  // else takes at once only what fits in one atomic pipe write.
  struct stat st{};
  const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!file && bytes.size() > PIPE_BUF) return false;
  const int ready = WaitStdoutWritable(fd, 0);
  if (ready < 0) return true;
  if (ready == 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t n = WriteChunk(fd, bytes.substr(done), file ? bytes.size() : PIPE_BUF);
    // A descriptor the host made non-blocking and that filled up meanwhile:
    // the rest of this line is lost rather than waited for.
    if (n == 0) return true;
    done += n;
  }
  return true;
}

size_t ConsoleWriteSome(std::string_view bytes, uint32_t waitMs) {
  if (bytes.empty()) return 0;
  const int fd = ::fileno(stdout);
  if (fd < 0) return bytes.size();
  const int ready = WaitStdoutWritable(fd, static_cast<int>(waitMs));
  if (ready < 0) return bytes.size();
  if (ready == 0) return 0;
  return WriteChunk(fd, bytes);
}

}  // namespace larkway::platform
