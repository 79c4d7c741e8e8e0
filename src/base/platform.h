// The platform layer: everything that differs between Windows and Linux.
// Portable code includes only this header; platform_win32.cpp and
// platform_posix.cpp implement it with the native API of each system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkway::platform {

#ifdef _WIN32
inline constexpr wchar_t kPathSep = L'\\';
inline constexpr wchar_t kOtherPathSep = L'/';
inline constexpr char kLibrarySuffix[] = ".dll";
inline constexpr wchar_t kLibrarySuffixW[] = L".dll";
inline constexpr wchar_t kFallbackLogFolder[] = L"C:\\Log\\";
inline constexpr uint32_t kSocketWaitSliceMs = 250;
inline constexpr bool kFileNamesIgnoreCase = true;
#else
inline constexpr wchar_t kPathSep = L'/';
inline constexpr wchar_t kOtherPathSep = L'\\';
inline constexpr char kLibrarySuffix[] = ".so";
inline constexpr wchar_t kLibrarySuffixW[] = L".so";
inline constexpr wchar_t kFallbackLogFolder[] = L"/tmp/Log/";
inline constexpr uint32_t kSocketWaitSliceMs = 1000;
inline constexpr bool kFileNamesIgnoreCase = false;
#endif
// kPathSep is the native separator; kOtherPathSep is the other system's,
// which ToNativeSeparators turns into the native one.
// kFallbackLogFolder: the log folder (with its closing separator) used when
// the host executable's path cannot be read.
// kFileNamesIgnoreCase: whether the file system takes "A" and "a" in a name
// for the same (Windows) or not (Linux).
// kSocketWaitSliceMs: the longest single socket wait of a caller that must
// notice an abort. Where shutting the socket down wakes a wait at once
// (Linux) the slice is only a backstop, long enough not to wake idle threads
// several times a second; on Windows it bounds how late an abort is seen.

// Windows paths separate their parts with backslashes only; Linux paths with
// "/" and, for paths written the Windows way, also with backslashes.
inline constexpr bool IsPathSeparator(wchar_t c) {
#ifdef _WIN32
  return c == L'\\';
#else
  return c == L'/' || c == L'\\';
#endif
}

// Every separator of the other system's kind replaced by the native one.
inline std::wstring ToNativeSeparators(std::wstring path) {
  for (wchar_t& c : path)
    if (c == kOtherPathSep) c = kPathSep;
  return path;
}

// ---- errors -----------------------------------------------------------------
// How the socket and network calls below report a failure. A call whose only
// outcome is success or failure returns an Error; a call with a result of its
// own (a handle, a byte count, a ready flag) returns that, tells a failure by
// its documented value, and fills the Error passed as its last argument: set
// when it failed, cleared otherwise. The code is taken at the moment of the
// failure, so nothing in between (another call, a log line) can change it.

struct Error {
  // The system's error code (errno, WSAGetLastError); 0: no failure.
  uint32_t code = 0;
  // The call failed only because it would have had to wait (nothing to read,
  // no room to write, interrupted): try again once the socket is ready.
  bool wouldBlock = false;

  explicit operator bool() const { return code != 0; }
  // The system's text for the code (also for 0); empty when it has none.
  std::wstring Text() const;
  // The text, or "error <code>" when the system has none (for log lines).
  std::wstring Describe() const {
    std::wstring text = Text();
    return text.empty() ? L"error " + std::to_wstring(code) : text;
  }
};

// ---- threads and time -------------------------------------------------------

// The calling thread's OS id (GetCurrentThreadId, gettid).
uint32_t CurrentThreadId();

// Milliseconds since boot, without any test adjustment.
uint64_t BootTickMs();

void SleepMs(uint32_t ms);

// Recursive lock: a critical section on Windows (spin count 4000), a
// recursive mutex on Linux.
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Enter();
  // Takes the lock only when that needs no wait; true when taken.
  bool TryEnter();
  void Leave();

 private:
  alignas(16) unsigned char storage_[64];
};

// Calendar fields in the order of a Windows SYSTEMTIME.
struct SystemTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t dayOfWeek = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// The current local time with milliseconds.
SystemTime LocalTimeNow();

// Last-write time of a file in local time; false when it cannot be read
// (on Windows also when another process holds the file open for writing).
bool FileWriteTimeLocal(const std::wstring& path, SystemTime& out);

// ---- module and process -----------------------------------------------------

// Records the library's module handle (called by the Windows entry point).
void SetModuleHandle(void* handle);

// Full path of the file this code was loaded from: the library when built into
// it, the program otherwise. Empty on failure.
std::wstring ModuleFilePath();

// Full path of the host executable. Empty on failure.
std::wstring ExecutablePath();

// The process's command line split into arguments, program path first.
std::vector<std::wstring> CommandLineArgs();

// ---- code page --------------------------------------------------------------

// Conversions between wide text and the system's ANSI code page. Empty input
// gives empty output; characters that cannot be converted are replaced (by '?'
// towards the code page, by U+FFFD towards wide text), as the Windows
// conversions without flags do. `ok` reports a failure of the converter itself.
std::wstring AnsiToWideRaw(std::string_view text, bool* ok = nullptr);
std::string WideToAnsiRaw(std::wstring_view text, bool* ok = nullptr);

// Name of the ANSI code page in use (for messages and tests).
std::string AnsiCodePageName();

// Wide path text to a file-system path and back (Linux: bytes of the ANSI code
// page, as the system stores names).
std::filesystem::path FsPath(const std::wstring& path);
std::wstring FromFsPath(const std::filesystem::path& path);

// True when the path names a location on its own (a drive letter on Windows, a
// leading "/" on Linux); other paths are relative to the library's folder.
bool IsAbsolutePath(std::wstring_view path);

// Roots of paths, as folder creation meets them. A lone separator is the root
// of the file system on Linux: it exists and is never created. Windows has no
// root without a drive: always false there.
bool IsFileSystemRoot(std::wstring_view path);
// For an absolute path of two characters (a drive on its own, "C:" on
// Windows): whether the drive is there, i.e. its root folder has an entry.
// Nothing for every other path, and always nothing on Linux, where such a
// path is an ordinary name.
std::optional<bool> BareDriveExists(const std::wstring& path);

// ---- files ------------------------------------------------------------------

// Opens a C stream by a wide path with fopen's modes; null with errno set on
// failure. Windows opens by the wide name itself, Linux by the path's bytes
// in the ANSI code page (see FsPath).
std::FILE* OpenFile(const std::wstring& path, const char* mode);
// fseek and ftell with 64-bit offsets on both systems (0 / the position on
// success, non-zero / -1 on failure, as the C calls).
int FileSeek64(std::FILE* file, int64_t offset, int origin);
int64_t FileTell64(std::FILE* file);

// ---- data files ------------------------------------------------------------
// Files read and written at explicit offsets, with a flush that waits until
// the system has the data on its disk: what a store that must survive a crash
// of the process or the machine is built on. Failures are reported as
// described under "errors" above.

class DataFile {
 public:
  DataFile() = default;
  ~DataFile() { Close(); }
  DataFile(DataFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  DataFile& operator=(DataFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = kNoHandle;
    }
    return *this;
  }
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Opens for reading only, or for reading and writing (`create`: made when
  // missing). Other processes may read, write, rename and delete the file
  // while it is open. False on failure.
  bool Open(const std::wstring& path, bool write, bool create, Error& error);
  bool IsOpen() const { return handle_ != kNoHandle; }
  void Close();

  // The file's size in bytes, -1 on failure.
  int64_t Size(Error& error);
  // Reads up to `size` bytes at `offset`; bytes read (fewer only at the end
  // of the file), -1 on failure.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t size, Error& error);
  // Writes all `size` bytes at `offset`; false when not all were written.
  bool WriteAt(uint64_t offset, const void* data, size_t size, Error& error);
  // Cuts (or extends with zeros) the file to `size` bytes.
  Error Truncate(uint64_t size);
  // Returns once what was written is on the disk (fdatasync,
  // FlushFileBuffers).
  Error Sync();
  // A second handle of the same open file (dup, DuplicateHandle): it stays
  // valid, and syncs the same file, whatever happens to this one.
  DataFile Duplicate(Error& error) const;

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
};

// Renames `from` to `to`, replacing `to` when it exists, as one step: a
// reader sees the old file or the new one, never neither.
Error RenameReplacing(const std::wstring& from, const std::wstring& to);
// Makes the creation, renaming and removal of entries in the folder durable
// (fsync of the folder on Linux; Windows does this with the file itself).
Error SyncFolder(const std::wstring& folder);

// ---- private-profile (ini) files --------------------------------------------
// Same contracts as the Windows functions GetPrivateProfileIntW,
// GetPrivateProfileStringW/A and GetPrivateProfileSectionNamesW. Windows calls
// them; Linux answers them from its own reader with the same rules.

uint32_t ProfileInt(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    int32_t defaultValue);
uint32_t ProfileString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                       const std::wstring& defaultValue, wchar_t* buffer, uint32_t size);
uint32_t ProfileStringNarrow(const std::string& file, const std::string& section, const std::string& key,
                             const std::string& defaultValue, char* buffer, uint32_t size);
uint32_t ProfileSectionNames(const std::wstring& file, wchar_t* buffer, uint32_t size);

// ---- shared libraries -------------------------------------------------------

void* LoadSharedLibrary(const std::wstring& path);
void* SharedLibrarySymbol(void* library, const char* name);
void FreeSharedLibrary(void* library);

// File names of the MySQL client library, in the order they are tried
// (Windows: libmysql.dll, libmariadb.dll; Linux: MariaDB's, then MySQL's).
std::vector<std::wstring> MySqlClientLibraryNames();
// The socket argument of a MySQL connection for the configured pipe name
// (mysql_real_connect's unix_socket). Windows: the named pipe, "pipename"
// when none is configured. Linux: the name of a Unix socket, used for
// "localhost", and nothing when none is configured (an invented name would
// make such a host unreachable).
std::optional<std::string> MySqlLocalConnectionArgument(const std::string& pipeName);

// ---- TCP sockets (IPv4 client side) ----------------------------------------
// Failures are reported as described under "errors" above.

using SocketHandle = uint64_t;
inline constexpr SocketHandle kInvalidSocket = ~uint64_t{0};

// Starts the system's socket layer where it needs starting (Windows Sockets),
// once for the life of the process. The calls below start it themselves; this
// is for code that uses the system's sockets directly.
void StartSockets();

// A non-blocking IPv4 TCP socket, or kInvalidSocket.
SocketHandle SocketCreateTcp(Error& error);
// Starts a connection to `addressNetworkOrder`:`port`; 1 connected at once,
// 0 in progress (wait for writability, then SocketConnectResult), -1 failed.
int SocketConnectStart(SocketHandle socket, uint32_t addressNetworkOrder, uint16_t port, Error& error);
// The outcome of the connection started by SocketConnectStart: no error when
// it succeeded.
Error SocketConnectResult(SocketHandle socket);
// Waits at most `timeoutMs` for the socket to become readable (`forWrite`
// false) or writable; 1 ready, 0 time-out, -1 error. A failed connection
// counts as ready.
int SocketWait(SocketHandle socket, bool forWrite, uint32_t timeoutMs, Error& error);
// Sends without blocking (Linux; Windows sends as the socket's mode says) and
// without raising SIGPIPE; bytes sent, or -1 (error.wouldBlock when it was
// only full).
int SocketSend(SocketHandle socket, const char* data, int length, Error& error);
// Receives without blocking (Linux; Windows as the socket's mode says); bytes
// read, 0 when the peer closed, -1 on error (error.wouldBlock when nothing
// was there).
int SocketReceive(SocketHandle socket, char* buffer, int size, Error& error);
// True when the peer has closed its end (a pending end of stream, found
// without consuming anything).
bool SocketPeerClosed(SocketHandle socket);
// Asks the system to probe an idle connection so that a dead peer is noticed.
void SocketEnableKeepAlive(SocketHandle socket, uint32_t idleSeconds, uint32_t intervalSeconds, uint32_t probes);
// Makes every blocked or later operation on the socket fail at once.
void SocketShutdown(SocketHandle socket);
// Ends the sending direction only: the peer gets everything written, then
// the end of the stream; reading goes on.
void SocketShutdownSend(SocketHandle socket);
void SocketClose(SocketHandle socket);
// inet_addr: the address in network byte order, or 0xFFFFFFFF.
uint32_t InetAddr(const std::string& text);
// Thread-safe IPv4 name lookup: the first address, in network byte order;
// false when the name does not resolve (no error code: a name that is not
// found is an answer, not a failure of the call).
bool ResolveIPv4(const std::string& name, uint32_t& addressNetworkOrder);
// Waits at most `timeoutMs` for the connection to be over in both directions
// (reset or failed, or shut down on this side); the peer's end of stream alone
// does not count. 1 when over, 0 otherwise. Never reads anything.
int SocketWaitGone(SocketHandle socket, uint32_t timeoutMs);
// Bytes written to the socket that the peer's system has not acknowledged yet
// (sent or still waiting to be sent); still valid after a reset. -1 when the
// system cannot tell.
int64_t SocketUnacknowledgedBytes(SocketHandle socket);

// Address of a symbol that the host executable itself exports, or null.
void* HostExecutableSymbol(const char* name);

// Asks the C runtime's heap to give its free pages back to the system (glibc
// keeps freed memory in the middle of its heaps resident); nothing elsewhere.
void ReturnFreeHeapToSystem();

// Keeps the library in memory until the process ends, whatever the host
// unloads: for a thread of the library that had to be left behind (blocked
// in a system call) and may still run its code.
void PinLibrary();

// ---- console ----------------------------------------------------------------
// Standard output may be a pipe or a console window that nobody reads; these
// never block a caller that cannot afford it.

// Writes the bytes to standard output as they are, only when that cannot
// block: on Linux when they fit in one atomic pipe write and the descriptor
// takes them now; on Windows when standard output is a disk file. False:
// nothing was written (the caller hands them to a writer thread). Output that
// can never be written (closed, broken) counts as written: it is discarded.
bool ConsoleTryWrite(std::string_view bytes);
// Writes some of the bytes, waiting at most `waitMs` for standard output to
// take them (Windows: waits as long as the write takes); the number of bytes
// taken, 0 when none were taken within the wait. Discarded output counts as
// taken, as above.
size_t ConsoleWriteSome(std::string_view bytes, uint32_t waitMs);

}  // namespace larkway::platform
