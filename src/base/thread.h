// Threads, locks, events and the millisecond tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "base/environment.h"
#include "base/platform.h"
#include "base/thread_annotations.h"

namespace larkway {

// Root of the plain object classes.
class xObject {
 public:
  virtual ~xObject() = default;
};

// Recursive lock that spins before blocking. Also usable with std::lock_guard.
// For state that may be locked again by the thread that holds it; state that
// never is takes a Mutex (below).
class LARKWAY_CAPABILITY("mutex") xCriticalSection : public xObject {
 public:
  xCriticalSection() = default;
  void Enter() LARKWAY_ACQUIRE() { lock_.Enter(); }
  // Takes the lock only when that needs no wait; true when taken.
  bool TryEnter() LARKWAY_TRY_ACQUIRE(true) { return lock_.TryEnter(); }
  void Leave() LARKWAY_RELEASE() { lock_.Leave(); }
  void lock() LARKWAY_ACQUIRE() { Enter(); }
  void unlock() LARKWAY_RELEASE() { Leave(); }

 private:
  platform::RecursiveLock lock_;
};

// Scoped lock; a null lock holds nothing. Unlock and Relock let the lock go
// for a stretch of the scope (a round trip, a wait) and take it back.
class LARKWAY_SCOPED_CAPABILITY xAutoLock {
 public:
  explicit xAutoLock(xCriticalSection* lock) LARKWAY_ACQUIRE(lock) : lock_(lock) {
    if (lock_) {
      lock_->Enter();
      locked_ = true;
    }
  }
  explicit xAutoLock(xCriticalSection& lock) LARKWAY_ACQUIRE(lock) : xAutoLock(&lock) {}
  ~xAutoLock() LARKWAY_RELEASE() {
    if (locked_ && lock_) lock_->Leave();
    locked_ = false;
    lock_ = nullptr;
  }
  xAutoLock(const xAutoLock&) = delete;
  xAutoLock& operator=(const xAutoLock&) = delete;

  void Unlock() LARKWAY_RELEASE() {
    if (locked_ && lock_) lock_->Leave();
    locked_ = false;
  }
  void Relock() LARKWAY_ACQUIRE() {
    if (!locked_ && lock_) {
      lock_->Enter();
      locked_ = true;
    }
  }

 private:
  xCriticalSection* lock_ = nullptr;
  bool locked_ = false;
};

// Non-recursive lock: a thread that takes it twice deadlocks. Also usable with
// std::lock_guard (and ScopedLock).
class LARKWAY_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() LARKWAY_ACQUIRE() { mutex_.lock(); }
  void Unlock() LARKWAY_RELEASE() { mutex_.unlock(); }
  void lock() LARKWAY_ACQUIRE() { mutex_.lock(); }
  void unlock() LARKWAY_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let it go for a stretch and
// take it back. A CondVar waits with it.
class LARKWAY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) LARKWAY_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() LARKWAY_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void Unlock() LARKWAY_RELEASE() { lock_.unlock(); }
  void Lock() LARKWAY_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex held by a MutexLock. The waits let the
// mutex go while they sleep and hold it again when they return; they may
// return without a notification, so the callers wait in a loop that checks
// their condition (written out there, where the analysis sees the lock held).
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False once `deadline` has passed.
  bool WaitUntil(MutexLock& lock, Clock::time_point deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

// Holds any lock of the two kinds above for its scope (for templates that
// take the lock type).
template <typename Lock>
class LARKWAY_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Lock& lock) LARKWAY_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ScopedLock() LARKWAY_RELEASE() { lock_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock& lock_;
};

// An event object: manual reset (stays set until Reset) or auto reset (one
// waiter consumes it).
class xEvent {
 public:
  explicit xEvent(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}
  void Set();
  void Reset();
  bool IsSet();
  void Wait();
  // Waits at most `ms` milliseconds of real time; true when the event was set.
  bool WaitFor(uint32_t ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_;
  // Written under mutex_; read without it by Set's fast path.
  std::atomic<bool> set_;
};

// Milliseconds since boot, as every time-out and liveness check measures
// them, plus the tick skew of the environment (base/environment.h: tests move
// it forward with AdvanceTickForTesting).
uint64_t GetTickMs();
// The 32-bit tick: the low 32 bits of GetTickMs.
uint32_t GetTickCount32();

// Base of every worker thread: a stop flag that the body polls, a liveness tick
// refreshed by every poll, and a finished event that owners wait on.
class xThread : public xObject {
 public:
  using Routine = uint32_t (*)(xThread* self, uint64_t argument);

  xThread();
  ~xThread() override;
  xThread(const xThread&) = delete;
  xThread& operator=(const xThread&) = delete;

  // Starts the thread; returns the liveness tick set at the start.
  uint64_t Start();
  void RequestStop();
  // Reads the stop flag and refreshes the liveness tick.
  bool IsStopping();
  // Stop-aware sleep that keeps the liveness tick fresh: returns as soon as a
  // stop is requested, otherwise once `ms` of GetTickMs have passed, and never
  // sleeps less than 20 ms when not stopping.
  void SleepAlive(uint32_t ms);
  // Waits until the thread body has returned (at once when never started).
  void WaitStopped();
  // Waits at most `ms` milliseconds of real time for the body to return; true
  // when it has (the thread is not joined: WaitStopped still does that).
  bool WaitFinishedFor(uint32_t ms) { return finished_.WaitFor(ms); }

  bool HasThread() const { return handleValid_.load(); }
  uint32_t ThreadId() const { return threadId_.load(); }
  uint64_t LivenessTick();
  void SetLivenessTick(uint64_t tick);
  bool IsFinished() { return finished_.IsSet(); }

  void SetRoutine(Routine routine, uint64_t argument) {
    routine_ = routine;
    routineArgument_ = argument;
  }

 protected:
  // The thread body. The base calls the routine when one is set.
  virtual uint32_t Execute();

 private:
  static void ThreadRoutine(xThread* self);

  std::thread thread_;
  std::atomic<bool> handleValid_{false};
  std::atomic<bool> stop_{true};
  xCriticalSection lock_;
  std::atomic<uint32_t> threadId_{0};
  xEvent finished_{true, true};
  Routine routine_ = nullptr;
  uint64_t routineArgument_ = 0;
  uint64_t livenessTick_ LARKWAY_GUARDED_BY(lock_) = 0;
};

// ---- process-wide objects -----------------------------------------------------
//
// The library's process-wide objects are made on first use and are never
// destroyed under a running thread of the library: a host may end its process
// without stopping the library, and the library's threads still wait on these
// objects while static destructors run (a condition variable destroyed with
// waiters hangs the exit for good). When the library is unloaded, or the
// process ends, with no thread of the library left, they are destroyed, newest
// first and the base objects after all others, so that a host that loads and
// unloads the library leaks nothing. With threads left they are let go with
// the process.
//
// Threads: any thread registers; the destruction runs in the static
// destructors of the library (unload or exit), when no other library thread
// exists.
enum class ObjectTier {
  kBase,     // used by the destructors of other objects: the clock, the console, the sleep board, ...
  kService,  // everything else
};
void RegisterProcessObject(void* object, void (*destroy)(void*), ObjectTier tier);

template <typename T, typename... Args>
T* NewProcessObject(ObjectTier tier, Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  RegisterProcessObject(object, [](void* p) { delete static_cast<T*>(p); }, tier);
  return object;
}

// Every thread that runs library code counts itself here for its whole life
// (xThread does it; so must any other thread the library starts).
void LibraryThreadStarted();
void LibraryThreadEnded();
// Threads of the library whose body ended on an unexpected error (an
// exception), since the process started.
uint64_t ThreadFailureCount();

// Base of the process-wide singletons: one instance, created on first use, a
// process object of the service tier (see above).
template <typename T>
class xSingleInstance {
 public:
  static T& Instance() {
    static T* const instance = [] {
      T* created = new T();
      created_.store(created);
      RegisterProcessObject(
          created,
          [](void* p) {
            created_.store(nullptr);
            delete static_cast<T*>(p);
          },
          ObjectTier::kService);
      return created;
    }();
    return *instance;
  }
  // The instance when it has been created, else null (creates nothing).
  static T* IfCreated() { return created_.load(); }

 protected:
  xSingleInstance() = default;
  ~xSingleInstance() = default;

 private:
  inline static std::atomic<T*> created_{nullptr};
};

}  // namespace larkway
