#include "base/console.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "base/date_time.h"
#include "base/file_log.h"
#include "base/platform.h"
#include "base/thread.h"

namespace larkway {

namespace {

// How long one write waits for standard output before the writer looks at
// its stop request again.
constexpr uint32_t kWriteSliceMs = 200;
// How long a stop waits for a writer that is blocked in the system.
constexpr uint32_t kAbandonMs = 500;

// Threads: every thread writes; the library's start and stop (and tests)
// flush, shut down and reopen; one writer thread, started on demand, empties
// the buffer into standard output. mutex_ guards the buffer and every state
// flag (stopping_ mirrors stop_ for the writer in the middle of a write);
// the writer lets it go while it writes and while it logs.
class ConsoleOutput {
 public:
  ConsoleOutput() = default;

  // A process object (base/thread.h): threads may still write while the
  // process exits.
  static ConsoleOutput& Instance() {
    static ConsoleOutput* const output = NewProcessObject<ConsoleOutput>(ObjectTier::kBase);
    return *output;
  }

  void Write(std::string_view bytes) {
    if (bytes.empty()) return;
    MutexLock guard(mutex_);
    // Nothing ahead of it: written now when standard output takes it at once.
    if (!writing_ && pending_.empty() && platform::ConsoleTryWrite(bytes)) return;
    if (closed_ || pending_.size() + bytes.size() > kConsoleBufferBytes || !EnsureWriter()) {
      ++dropped_;
      if (episodeDrops_++ == 0) wake_.NotifyOne();
      return;
    }
    pending_.append(bytes);
    wake_.NotifyOne();
  }

  bool Flush(uint32_t ms) {
    MutexLock lock(mutex_);
    return WaitIdle(lock, ms);
  }

  void Shutdown(uint32_t drainMs) {
    MutexLock lock(mutex_);
    WaitIdle(lock, drainMs);
    closed_ = true;
    stop_ = true;
    stopping_ = true;
    wake_.NotifyAll();
    if (!running_) return;
    const auto deadline = CondVar::Clock::now() + std::chrono::milliseconds(kAbandonMs);
    bool ended = true;
    while (running_) {
      if (!idle_.WaitUntil(lock, deadline)) {
        ended = !running_;
        break;
      }
    }
    if (!ended) {
      // Blocked in a write that does not return (a paused console window):
      // left behind, and its code must stay loaded.
      thread_.detach();
      abandoned_ = true;
      platform::PinLibrary();
      return;
    }
    std::thread finished = std::move(thread_);
    lock.Unlock();
    if (finished.joinable()) finished.join();
  }

  void Reopen() {
    MutexLock guard(mutex_);
    closed_ = false;
    // A writer left behind that comes back serves the buffer again.
    if (!abandoned_) stop_ = stopping_ = false;
  }

  uint64_t Dropped() {
    MutexLock guard(mutex_);
    return dropped_;
  }

 private:
  // Waits on idle_ until the buffer is empty and the writer holds nothing,
  // at most `ms`; true when it is so.
  bool WaitIdle(MutexLock& lock, uint32_t ms) LARKWAY_REQUIRES(mutex_) {
    const auto deadline = CondVar::Clock::now() + std::chrono::milliseconds(ms);
    while (!(pending_.empty() && !writing_)) {
      if (!idle_.WaitUntil(lock, deadline)) return pending_.empty() && !writing_;
    }
    return true;
  }

  bool EnsureWriter() LARKWAY_REQUIRES(mutex_) {
    if (running_) return true;
    if (thread_.joinable()) thread_.join();  // ended on an earlier stop
    LibraryThreadStarted();
    try {
      stop_ = false;
      stopping_ = false;
      thread_ = std::thread([this] { Run(); });
      running_ = true;
    } catch (...) {
      LibraryThreadEnded();
      return false;
    }
    return true;
  }

  void Run() {
    MutexLock lock(mutex_);
    for (;;) {
      while (!(stop_ || !pending_.empty() || (episodeDrops_ > 0 && !episodeReported_))) wake_.Wait(lock);
      if (episodeDrops_ > 0 && !episodeReported_) {
        episodeReported_ = true;
        lock.Unlock();
        xFileLog::Instance().Write(
            "Standard output does not take console lines; they are dropped until it does "
            "(the log file keeps every line).");
        lock.Lock();
        continue;
      }
      if (pending_.empty()) {
        if (stop_) break;
        continue;
      }
      std::string chunk;
      chunk.swap(pending_);
      writing_ = true;
      lock.Unlock();
      size_t done = 0;
      while (done < chunk.size()) {
        const size_t n = platform::ConsoleWriteSome(std::string_view(chunk).substr(done), kWriteSliceMs);
        done += n;
        if (n == 0 && stopping_.load(std::memory_order_relaxed)) break;
      }
      lock.Lock();
      writing_ = false;
      if (done < chunk.size()) {
        // Left unwritten at the stop: counted as the lines they hold.
        const auto lines = std::count(chunk.begin() + static_cast<std::ptrdiff_t>(done), chunk.end(), '\n');
        dropped_ += static_cast<uint64_t>(std::max<std::ptrdiff_t>(lines, 1));
      }
      if (pending_.empty()) {
        idle_.NotifyAll();
        if (episodeDrops_ > 0 && episodeReported_) {
          const uint64_t lost = episodeDrops_;
          episodeDrops_ = 0;
          episodeReported_ = false;
          lock.Unlock();
          xFileLog::Instance().Write("Standard output takes console lines again; %llu were dropped.",
                                     static_cast<unsigned long long>(lost));
          lock.Lock();
        }
      }
    }
    running_ = false;
    // What a spell of unread output made the buffer grow to goes back.
    std::string().swap(pending_);
    idle_.NotifyAll();
    lock.Unlock();
    LibraryThreadEnded();
  }

  Mutex mutex_;
  CondVar wake_;  // the writer waits here for work
  CondVar idle_;  // Flush and Shutdown wait here
  std::string pending_ LARKWAY_GUARDED_BY(mutex_);  // bytes waiting for the writer
  bool writing_ LARKWAY_GUARDED_BY(mutex_) = false;  // the writer holds bytes taken from pending_
  bool running_ LARKWAY_GUARDED_BY(mutex_) = false;  // a writer thread exists
  bool stop_ LARKWAY_GUARDED_BY(mutex_) = false;
  bool closed_ LARKWAY_GUARDED_BY(mutex_) = false;
  bool abandoned_ LARKWAY_GUARDED_BY(mutex_) = false;
  uint64_t dropped_ LARKWAY_GUARDED_BY(mutex_) = 0;
  uint64_t episodeDrops_ LARKWAY_GUARDED_BY(mutex_) = 0;     // since standard output last caught up
  bool episodeReported_ LARKWAY_GUARDED_BY(mutex_) = false;  // the log said so for this episode
  std::atomic<bool> stopping_{false};  // stop_, readable by the writer mid-write
  std::thread thread_ LARKWAY_GUARDED_BY(mutex_);
};

}  // namespace

std::string ConsoleTracePrefix() {
  return StringFormat("[%s][%05u] ", xDateTime().ToStringNarrow().c_str(), platform::CurrentThreadId());
}

void ConsoleTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = ConsoleTracePrefix() + StringFormatV(format, args);
  va_end(args);
  ConsoleWrite(line);
}

void ConsoleWrite(std::string_view bytes) { ConsoleOutput::Instance().Write(bytes); }
bool ConsoleFlush(uint32_t ms) { return ConsoleOutput::Instance().Flush(ms); }
void ConsoleShutdown(uint32_t drainMs) { ConsoleOutput::Instance().Shutdown(drainMs); }
void ConsoleReopen() { ConsoleOutput::Instance().Reopen(); }
uint64_t ConsoleDroppedLines() { return ConsoleOutput::Instance().Dropped(); }

}  // namespace larkway
