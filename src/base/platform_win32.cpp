// Windows implementation of the platform layer.
#include "base/platform.h"

#include <windows.h>
#include <shellapi.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

namespace larkway::platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }

namespace {

using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using GetTickCount64Fn = ULONGLONG(WINAPI*)();

// Looked up once per process through a function-local static. GetModuleHandleW adds no reference,
// so nothing is released. A missing export yields nullptr, which BootTickMs skips.
NtQuerySystemInformationFn NtQueryAddress() {
  static const NtQuerySystemInformationFn fn = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQuerySystemInformationFn>(
                       reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQuerySystemInformation")))
                 : nullptr;
  }();
  return fn;
}

GetTickCount64Fn TickCount64Address() {
  static const GetTickCount64Fn fn = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<GetTickCount64Fn>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "GetTickCount64")))
                  : nullptr;
  }();
  return fn;
}

}  // namespace

uint64_t BootTickMs() {
  if (auto query = NtQueryAddress()) {
    // System time-of-day information: boot time and current time, 100 ns units.
    alignas(8) unsigned char info[32] = {};
    ULONG returned = 0;
    // Used only when the call succeeds and fills exactly 32 bytes. The first 8 bytes hold the boot
    // time and the next 8 the current time, both in 100 ns units.
    if (query(3, info, sizeof(info), &returned) == 0 && returned == sizeof(info)) {
      int64_t boot = 0;
      int64_t now = 0;
      std::memcpy(&boot, info, 8);
      std::memcpy(&now, info + 8, 8);
      // Dividing by 10000 turns 100 ns units into milliseconds: a difference of 36,000,000,000
      // gives 3,600,000 ms, one hour.
      return static_cast<uint64_t>((now - boot) / 10000);
    }
  }
  // Fallbacks in order: GetTickCount64 when kernel32 exports it, then the 32-bit GetTickCount,
  // which wraps to zero after 2^32 ms.
  if (auto tick64 = TickCount64Address()) return tick64();
  return ::GetTickCount();
}

void SleepMs(uint32_t ms) { ::Sleep(ms); }

// ---- lock -------------------------------------------------------------------

static_assert(sizeof(CRITICAL_SECTION) <= 64);

namespace {
// storage_ is raw bytes whose size the static_assert checks; the section lives in it from
// constructor to destructor.
CRITICAL_SECTION* SectionOf(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

RecursiveLock::RecursiveLock() {
  CRITICAL_SECTION* cs = SectionOf(storage_);
  // Both paths leave a spin count of 4000, so a contended Enter spins before it blocks. If the
  // combined call fails, the section is initialized plainly and the count set afterwards.
  if (!::InitializeCriticalSectionAndSpinCount(cs, 4000)) {
    ::InitializeCriticalSection(cs);
    ::SetCriticalSectionSpinCount(cs, 4000);
  }
}

RecursiveLock::~RecursiveLock() { ::DeleteCriticalSection(SectionOf(storage_)); }
void RecursiveLock::Enter() { ::EnterCriticalSection(SectionOf(storage_)); }
// Also succeeds when the calling thread already owns the section, since critical sections are
// recursive. Every successful Enter or TryEnter needs its own Leave.
bool RecursiveLock::TryEnter() { return ::TryEnterCriticalSection(SectionOf(storage_)) != 0; }
void RecursiveLock::Leave() { ::LeaveCriticalSection(SectionOf(storage_)); }

// ---- local time -------------------------------------------------------------

namespace {
SystemTime FromNative(const SYSTEMTIME& s) {
  return SystemTime{s.wYear, s.wMonth, s.wDayOfWeek, s.wDay, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds};
}
}  // namespace

SystemTime LocalTimeNow() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  return FromNative(st);
}

bool FileWriteTimeLocal(const std::wstring& path, SystemTime& out) {
  // Opened with read sharing only, so this can fail while another handle holds write access. Any
  // failure returns false and leaves out untouched.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME created, accessed, written, local;
  SYSTEMTIME st;
  // The last write time is converted from UTC to local file time and then split into fields. The
  // handle is closed before the result is checked, on every path.
  bool ok = ::GetFileTime(file, &created, &accessed, &written) && ::FileTimeToLocalFileTime(&written, &local) &&
            ::FileTimeToSystemTime(&local, &st);
  ::CloseHandle(file);
  if (!ok) return false;
  out = FromNative(st);
  return true;
}

// ---- module and process -----------------------------------------------------

namespace {
// Filled by SetModuleHandle from DllMain. While it is null, ModuleFilePath finds the module from
// the address of its own static instead.
std::atomic<HMODULE> g_module{nullptr};
}  // namespace

void SetModuleHandle(void* handle) { g_module.store(static_cast<HMODULE>(handle)); }

void ReturnFreeHeapToSystem() {}

void PinLibrary() {
  // FROM_ADDRESS selects the module containing PinLibrary, and PIN keeps it loaded until the
  // process ends whatever FreeLibrary calls follow.
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&PinLibrary), &module);
}

std::wstring ModuleFilePath() {
  HMODULE module = g_module.load();
  if (module == nullptr) {
    static const char anchor = 0;
    // UNCHANGED_REFCOUNT adds no reference that would need releasing. On failure module stays
    // null, and GetModuleFileNameW then reports the executable.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&anchor), &module))
      module = nullptr;
  }
  wchar_t buffer[MAX_PATH + 1] = {};
  DWORD n = ::GetModuleFileNameW(module, buffer, MAX_PATH);
  // A count of MAX_PATH or more means the name was cut off, so an empty string is returned, the
  // same as for a zero count.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buffer, n);
}

std::wstring ExecutablePath() {
  wchar_t buffer[MAX_PATH + 1] = {};
  DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(buffer, n);
}

std::vector<std::wstring> CommandLineArgs() {
  std::vector<std::wstring> args;
  int count = 0;
  // CommandLineToArgvW allocates one block for the array and its strings; each argument is copied
  // out before LocalFree releases the block.
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
  ::LocalFree(argv);
  return args;
}

// ---- code page --------------------------------------------------------------

std::string AnsiCodePageName() { return "CP" + std::to_string(::GetACP()); }

std::wstring AnsiToWideRaw(std::string_view text, bool* ok) {
  if (ok) *ok = true;
  if (text.empty()) return {};
  // The first call only measures the output; a non-positive count sets *ok to false and returns
  // empty. The second call fills the sized string.
  int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) {
    if (ok) *ok = false;
    return {};
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string WideToAnsiRaw(std::wstring_view text, bool* ok) {
  if (ok) *ok = true;
  if (text.empty()) return {};
  // Same two passes: measure the byte count first, then convert into a string of exactly that
  // size.
  int n = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) {
    if (ok) *ok = false;
    return {};
  }
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path FsPath(const std::wstring& path) { return std::filesystem::path(path); }
std::wstring FromFsPath(const std::filesystem::path& path) { return path.wstring(); }

// A path counts as absolute exactly when it contains a colon anywhere, so L"C:x" does and L"\\dir"
// does not.
bool IsAbsolutePath(std::wstring_view path) { return path.find(L':') != std::wstring_view::npos; }

bool IsFileSystemRoot(std::wstring_view) { return false; }

// Only a two-character path such as L"C:" gets an answer: its root L"C:\" is listed, and the
// result is true only when it opens and holds at least one entry. Any other length gives no
// answer.
std::optional<bool> BareDriveExists(const std::wstring& path) {
  if (path.size() != 2) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(FsPath(path + L"\\"), ec);
  return !ec && it != std::filesystem::directory_iterator();
}

// ---- files ------------------------------------------------------------------

std::FILE* OpenFile(const std::wstring& path, const char* mode) {
  // Widens each mode byte by a plain char-to-wchar_t copy, which keeps ASCII mode letters such as
  // "rb" as they are.
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wideMode.c_str());
}

int FileSeek64(std::FILE* file, int64_t offset, int origin) { return ::_fseeki64(file, offset, origin); }

int64_t FileTell64(std::FILE* file) { return ::_ftelli64(file); }

// ---- private-profile files --------------------------------------------------

uint32_t ProfileInt(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    int32_t defaultValue) {
  return ::GetPrivateProfileIntW(section.c_str(), key.c_str(), defaultValue, file.c_str());
}

uint32_t ProfileString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                       const std::wstring& defaultValue, wchar_t* buffer, uint32_t size) {
  return ::GetPrivateProfileStringW(section.c_str(), key.c_str(), defaultValue.c_str(), buffer, size, file.c_str());
}

uint32_t ProfileStringNarrow(const std::string& file, const std::string& section, const std::string& key,
                             const std::string& defaultValue, char* buffer, uint32_t size) {
  return ::GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), buffer, size, file.c_str());
}

uint32_t ProfileSectionNames(const std::wstring& file, wchar_t* buffer, uint32_t size) {
  return ::GetPrivateProfileSectionNamesW(buffer, size, file.c_str());
}

// ---- shared libraries -------------------------------------------------------

void* LoadSharedLibrary(const std::wstring& path) { return ::LoadLibraryW(path.c_str()); }

void* SharedLibrarySymbol(void* library, const char* name) {
  return library ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name)) : nullptr;
}

void FreeSharedLibrary(void* library) {
  if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

std::vector<std::wstring> MySqlClientLibraryNames() { return {L"libmysql.dll", L"libmariadb.dll"}; }

// An empty name yields the literal "pipename"; any other name passes through unchanged.
std::optional<std::string> MySqlLocalConnectionArgument(const std::string& pipeName) {
  return pipeName.empty() ? std::string("pipename") : pipeName;
}

void* HostExecutableSymbol(const char* name) {
  HMODULE exe = ::GetModuleHandleW(nullptr);
  return exe ? reinterpret_cast<void*>(::GetProcAddress(exe, name)) : nullptr;
}

// ---- console ----------------------------------------------------------------

namespace {

// The handle behind the C runtime's standard output (what a host's
// redirection changed), or INVALID_HANDLE_VALUE.
HANDLE StdoutHandle() {
  const int fd = ::_fileno(stdout);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // _get_osfhandle yields INVALID_HANDLE_VALUE for a descriptor with no handle, and callers also
  // treat a null handle as no output.
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

void WriteThroughRuntime(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // The flush sends the bytes on at once instead of leaving them in the runtime's buffer.
  std::fflush(stdout);
}

}  // namespace

// A console window can hold every write while someone selects text in it and
// a pipe while its reader does not read; only a disk file is written at once.
bool ConsoleTryWrite(std::string_view bytes) {
  const HANDLE handle = StdoutHandle();
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return true;
  // False means no byte was written. True means the bytes were written, or that there is no output
  // to write to.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
  WriteThroughRuntime(bytes);
  return true;
}

// The wait is ignored: the write goes through the runtime and may block. The full size is reported
// as handled even when there is no output handle.
size_t ConsoleWriteSome(std::string_view bytes, uint32_t) {
  const HANDLE handle = StdoutHandle();
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) WriteThroughRuntime(bytes);
  return bytes.size();
}

}  // namespace larkway::platform

// The library's entry point records its module handle for every process or
// thread attachment and always reports success.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // A thread attachment stores the same handle again, and detach notifications leave the stored
  // handle in place.
  if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) larkway::platform::SetModuleHandle(instance);
  return TRUE;
}
