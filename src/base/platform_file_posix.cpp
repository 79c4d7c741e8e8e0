// Data files on Linux: positional reads and writes on a descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform.h"

namespace larkway::platform {

namespace {
Error ErrnoError() { return Error{static_cast<uint32_t>(errno), false}; }
int Fd(intptr_t handle) { return static_cast<int>(handle); }
}  // namespace

bool DataFile::Open(const std::wstring& path, bool write, bool create, Error& error) {
  // Close first, so reopening a DataFile that is already open releases the old descriptor instead
  // of keeping it.
  Close();
  // O_CLOEXEC keeps the descriptor out of programs started by exec; read-only opens never create,
  // so a missing file fails with ENOENT.
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (write && create) flags |= O_CREAT;
  int fd;
  // An open interrupted by a signal is retried rather than reported; 0644 is the mode for a newly
  // created file, before the umask.
  do {
    fd = ::open(FsPath(path).c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = ErrnoError();
    return false;
  }
  error = Error{};
  handle_ = fd;
  return true;
}

void DataFile::Close() {
  if (handle_ == kNoHandle) return;
  ::close(Fd(handle_));
  handle_ = kNoHandle;
}

int64_t DataFile::Size(Error& error) {
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) {
    error = ErrnoError();
    return -1;
  }
  error = Error{};
  return static_cast<int64_t>(st.st_size);
}

int64_t DataFile::ReadAt(uint64_t offset, void* buffer, size_t size, Error& error) {
  size_t done = 0;
  // pread may return fewer bytes than asked and does not move the file position, so the loop
  // resumes at offset + done; e.g. 100 bytes at offset 90 of a 150-byte file gives 60, then 0, and
  // 60 is returned.
  while (done < size) {
    const ssize_t n = ::pread(Fd(handle_), static_cast<char*>(buffer) + done, size - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoError();
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  error = Error{};
  return static_cast<int64_t>(done);
}

bool DataFile::WriteAt(uint64_t offset, const void* data, size_t size, Error& error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(Fd(handle_), static_cast<const char*>(data) + done, size - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoError();
      return false;
    }
    // A write of nothing for a non-empty request would repeat forever, so it ends the loop as
    // ENOSPC.
    if (n == 0) {
      error = Error{static_cast<uint32_t>(ENOSPC), false};
      return false;
    }
    done += static_cast<size_t>(n);
  }
  error = Error{};
  return true;
}

Error DataFile::Truncate(uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(Fd(handle_), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Error{} : ErrnoError();
}

Error DataFile::Sync() {
  int rc;
  do {
    // fdatasync flushes the data and the metadata needed to read it back, such as the size, and
    // may skip timestamps.
    rc = ::fdatasync(Fd(handle_));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Error{} : ErrnoError();
}

DataFile DataFile::Duplicate(Error& error) const {
  DataFile copy;
  // The copy is the lowest free descriptor, close-on-exec, sharing the same open file; on failure
  // a closed DataFile is returned.
  const int fd = ::fcntl(Fd(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    error = ErrnoError();
    return copy;
  }
  error = Error{};
  copy.handle_ = fd;
  return copy;
}

Error RenameReplacing(const std::wstring& from, const std::wstring& to) {
  return ::rename(FsPath(from).c_str(), FsPath(to).c_str()) == 0 ? Error{} : ErrnoError();
}

Error SyncFolder(const std::wstring& folder) {
  // A folder's entries become durable through an fsync of a read-only descriptor of the folder;
  // the result of close is not checked.
  const int fd = ::open(FsPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError();
  Error error;
  if (::fsync(fd) != 0) error = ErrnoError();
  ::close(fd);
  return error;
}

}  // namespace larkway::platform
