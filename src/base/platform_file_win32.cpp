// Data files on Windows: a file handle read and written at explicit offsets.
#include <windows.h>

#include "base/platform.h"

namespace larkway::platform {

namespace {
// GetLastError is read at once, before any other call can replace it; file errors never set
// wouldBlock.
Error LastError() { return Error{static_cast<uint32_t>(::GetLastError()), false}; }
// The HANDLE is kept in the intptr_t field; INVALID_HANDLE_VALUE has the same value as kNoHandle.
HANDLE Handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
// On a synchronous handle an OVERLAPPED only carries the offset, split into 32-bit halves:
// 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}
// ReadFile and WriteFile take DWORD counts, so size_t requests are split into pieces of at most 1
// GiB; 3.5 GiB goes as 1, 1, 1 and 0.5 GiB.
constexpr DWORD kChunk = 1u << 30;
}  // namespace

bool DataFile::Open(const std::wstring& path, bool write, bool create, Error& error) {
  Close();
  const DWORD access = write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  // OPEN_ALWAYS opens the file or creates it; OPEN_EXISTING fails when it is missing.
  const DWORD disposition = write && create ? OPEN_ALWAYS : OPEN_EXISTING;
  // The share flags let other processes read, write, rename and delete the file while this handle
  // is open.
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastError();
    return false;
  }
  error = Error{};
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

void DataFile::Close() {
  if (handle_ == kNoHandle) return;
  ::CloseHandle(Handle(handle_));
  handle_ = kNoHandle;
}

int64_t DataFile::Size(Error& error) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(Handle(handle_), &size)) {
    error = LastError();
    return -1;
  }
  error = Error{};
  return static_cast<int64_t>(size.QuadPart);
}

int64_t DataFile::ReadAt(uint64_t offset, void* buffer, size_t size, Error& error) {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at = At(offset + done);
    const DWORD want = size - done > kChunk ? kChunk : static_cast<DWORD>(size - done);
    DWORD got = 0;
    if (!::ReadFile(Handle(handle_), static_cast<char*>(buffer) + done, want, &got, &at)) {
      // A read starting at or past the end fails with ERROR_HANDLE_EOF; that ends the loop with
      // the bytes read so far.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      error = LastError();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  error = Error{};
  return static_cast<int64_t>(done);
}

bool DataFile::WriteAt(uint64_t offset, const void* data, size_t size, Error& error) {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at = At(offset + done);
    const DWORD want = size - done > kChunk ? kChunk : static_cast<DWORD>(size - done);
    DWORD put = 0;
    if (!::WriteFile(Handle(handle_), static_cast<const char*>(data) + done, want, &put, &at)) {
      error = LastError();
      return false;
    }
    // A write that takes nothing would loop forever, so it is reported as a full disk.
    if (put == 0) {
      error = Error{ERROR_DISK_FULL, false};
      return false;
    }
    done += put;
  }
  error = Error{};
  return true;
}

Error DataFile::Truncate(uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  // Sets the end of file without using the file pointer; growing the file fills it with zeros.
  if (!::SetFileInformationByHandle(Handle(handle_), FileEndOfFileInfo, &info, sizeof(info))) return LastError();
  return Error{};
}

Error DataFile::Sync() { return ::FlushFileBuffers(Handle(handle_)) ? Error{} : LastError(); }

DataFile DataFile::Duplicate(Error& error) const {
  DataFile copy;
  HANDLE h = nullptr;
  // Same access rights, not inheritable by child processes.
  if (!::DuplicateHandle(::GetCurrentProcess(), Handle(handle_), ::GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    error = LastError();
    return copy;
  }
  error = Error{};
  copy.handle_ = reinterpret_cast<intptr_t>(h);
  return copy;
}

Error RenameReplacing(const std::wstring& from, const std::wstring& to) {
  // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk, which is why SyncFolder has
  // nothing to do here.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return LastError();
  return Error{};
}

Error SyncFolder(const std::wstring&) { return Error{}; }

}  // namespace larkway::platform
