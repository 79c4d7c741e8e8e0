// The process-wide text log and the scoped function tracer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/thread.h"

namespace larkway {

// Threads: every thread of the library (and of the host, through the
// exports) writes; the library's start opens; the exit ends the file
// (FinishAtExit). lock_ guards the file, the buffers and the settings Open
// reads in; it is recursive because the destructor writes its end banner
// with it held. The instance index is fixed at construction; the level is
// written by Open under the lock and read without it; the test knobs are set
// before any other thread writes.
class xFileLog : public xSingleInstance<xFileLog> {
 public:
  // Size past which a new file is started, unless the environment says
  // otherwise (base/environment.h, as for the host executable's path).
  static constexpr uint64_t kRollOverBytes = 10240000;
  static constexpr size_t kMessageLimit = 10240;

  // Takes the instance index from the process's command line.
  xFileLog();
  // Takes the instance index from the given arguments (program path first).
  explicit xFileLog(const std::vector<std::wstring>& commandLine);
  // Writes the end banner when a file is open, then closes it.
  ~xFileLog();
  xFileLog(const xFileLog&) = delete;
  xFileLog& operator=(const xFileLog&) = delete;

  // Opens the log file `name` in `folder` (empty: the default folder beside the
  // host executable, or LARKWAY_LOG_DIR when set) and writes the start banner.
  void Open(const std::wstring& folder, const std::wstring& name);

  // One line each, printf-style, to the file and echoed on standard output.
  // Nothing happens before the first Open; after an Open that could not open
  // the file (an unusable folder) the lines are still echoed, and standard
  // output is told once why the file is not written.
  void Write(const char* format, ...) LARKWAY_PRINTF(2, 3);
  void Write(const wchar_t* format, ...);

  // Ends the file at process exit without destroying the object: writes the
  // end banner and closes the file, unless another thread holds the lock
  // (on Windows it may be a thread the system has already ended).
  void FinishAtExit();

  bool IsOpen();
  // Path of the file being written (empty while closed).
  std::wstring FilePath();
  int32_t InstanceIndex() const { return instanceIndex_; }
  int32_t Level() const { return level_; }

  // The index given by the first argument containing "/instanceindex=".
  static int32_t ParseInstanceIndex(const std::vector<std::wstring>& commandLine);

 private:
  // Writes the line of `message` to the file (when open) and returns what is
  // to be echoed: the line and any notice about the file.
  std::string WriteLine(const std::string& message) LARKWAY_REQUIRES(lock_);
  // "[time][thread] message\r\n".
  std::string ComposeLine(const std::string& message) const;
  // The sub-folder of this host program (and instance) inside the log folder,
  // with a trailing separator.
  std::wstring SubFolder() const LARKWAY_REQUIRES(lock_);
  // Path of a new file in the sub-folder, named with the current time; with
  // `distinct` a name that no file has yet.
  std::wstring ComposeFilePath(bool distinct) LARKWAY_REQUIRES(lock_);
  bool OpenFile(const std::wstring& path, const char* mode) LARKWAY_REQUIRES(lock_);
  void CloseFile() LARKWAY_REQUIRES(lock_);

  xCriticalSection lock_;
  // Messages are formatted here, under the lock.
  char narrowBuffer_[kMessageLimit + 1] LARKWAY_GUARDED_BY(lock_);
  wchar_t wideBuffer_[kMessageLimit + 1] LARKWAY_GUARDED_BY(lock_);
  std::FILE* file_ LARKWAY_GUARDED_BY(lock_) = nullptr;
  // Open was called: lines are echoed even while the file cannot be written.
  bool opened_ LARKWAY_GUARDED_BY(lock_) = false;
  // The console was told that the file cannot be written (cleared when a
  // file opens again).
  bool reportedUnwritable_ LARKWAY_GUARDED_BY(lock_) = false;
  // Such a notice, waiting to be echoed after the lock is released.
  std::string notice_ LARKWAY_GUARDED_BY(lock_);
  std::string applicationName_ LARKWAY_GUARDED_BY(lock_);
  std::wstring folder_ LARKWAY_GUARDED_BY(lock_);
  std::wstring logName_ LARKWAY_GUARDED_BY(lock_);
  std::string logNameAnsi_ LARKWAY_GUARDED_BY(lock_);
  std::wstring filePath_ LARKWAY_GUARDED_BY(lock_);
  int32_t level_ = 1;
  int32_t instanceIndex_ = 0;
};

// The process-wide trace level; xFuncTracker writes only at level 1 or more.
extern int g_traceLevel;

// Writes "<name> Enter" and "<name> Leave" around a scope when tracing is on.
class xFuncTracker {
 public:
  explicit xFuncTracker(const char* name);
  ~xFuncTracker();
  xFuncTracker(const xFuncTracker&) = delete;
  xFuncTracker& operator=(const xFuncTracker&) = delete;

 private:
  std::string name_;
  bool enabled_ = false;
};

}  // namespace larkway
