#include "base/console.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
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
    std::lock_guard<std::mutex> guard(mutex_);
    // Nothing ahead of it: written now when standard output takes it at once.
    if (!writing_ && pending_.empty() && platform::ConsoleTryWrite(bytes)) return;
    if (closed_ || pending_.size() + bytes.size() > kConsoleBufferBytes || !EnsureWriter()) {
      ++dropped_;
      if (episodeDrops_++ == 0) wake_.notify_one();
      return;
    }
    pending_.append(bytes);
    wake_.notify_one();
  }

  bool Flush(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return pending_.empty() && !writing_; });
  }

  void Shutdown(uint32_t drainMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait_for(lock, std::chrono::milliseconds(drainMs), [this] { return pending_.empty() && !writing_; });
    closed_ = true;
    stop_ = true;
    stopping_ = true;
    wake_.notify_all();
    if (!running_) return;
    if (!idle_.wait_for(lock, std::chrono::milliseconds(kAbandonMs), [this] { return !running_; })) {
      // Blocked in a write that does not return (a paused console window):
      // left behind, and its code must stay loaded.
      thread_.detach();
      abandoned_ = true;
      platform::PinLibrary();
      return;
    }
    std::thread finished = std::move(thread_);
    lock.unlock();
    if (finished.joinable()) finished.join();
  }

  void Reopen() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = false;
    // A writer left behind that comes back serves the buffer again.
    if (!abandoned_) stop_ = stopping_ = false;
  }

  uint64_t Dropped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
  }

 private:
  // Called with the mutex held.
  bool EnsureWriter() {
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
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !pending_.empty() || (episodeDrops_ > 0 && !episodeReported_); });
      if (episodeDrops_ > 0 && !episodeReported_) {
        episodeReported_ = true;
        lock.unlock();
        xFileLog::Instance().Write(
            "Standard output does not take console lines; they are dropped until it does "
            "(the log file keeps every line).");
        lock.lock();
        continue;
      }
      if (pending_.empty()) {
        if (stop_) break;
        continue;
      }
      std::string chunk;
      chunk.swap(pending_);
      writing_ = true;
      lock.unlock();
      size_t done = 0;
      while (done < chunk.size()) {
        const size_t n = platform::ConsoleWriteSome(std::string_view(chunk).substr(done), kWriteSliceMs);
        done += n;
        if (n == 0 && stopping_.load(std::memory_order_relaxed)) break;
      }
      lock.lock();
      writing_ = false;
      if (done < chunk.size()) {
        // Left unwritten at the stop: counted as the lines they hold.
        const auto lines = std::count(chunk.begin() + static_cast<std::ptrdiff_t>(done), chunk.end(), '\n');
        dropped_ += static_cast<uint64_t>(std::max<std::ptrdiff_t>(lines, 1));
      }
      if (pending_.empty()) {
        idle_.notify_all();
        if (episodeDrops_ > 0 && episodeReported_) {
          const uint64_t lost = episodeDrops_;
          episodeDrops_ = 0;
          episodeReported_ = false;
          lock.unlock();
          xFileLog::Instance().Write("Standard output takes console lines again; %llu were dropped.",
                                     static_cast<unsigned long long>(lost));
          lock.lock();
        }
      }
    }
    running_ = false;
    // What a spell of unread output made the buffer grow to goes back.
    std::string().swap(pending_);
    idle_.notify_all();
    lock.unlock();
    LibraryThreadEnded();
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // the writer waits here for work
  std::condition_variable idle_;  // Flush and Shutdown wait here
  std::string pending_;           // bytes waiting for the writer
  bool writing_ = false;          // the writer holds bytes taken from pending_
  bool running_ = false;          // a writer thread exists
  bool stop_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  uint64_t dropped_ = 0;
  uint64_t episodeDrops_ = 0;     // since standard output last caught up
  bool episodeReported_ = false;  // the log said so for this episode
  std::atomic<bool> stopping_{false};  // stop_, readable by the writer mid-write
  std::thread thread_;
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
