#include "base/thread.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/file_log.h"

namespace larkway {

// ---- xEvent -----------------------------------------------------------------

void xEvent::Set() {
  // Already set: nobody can be waiting for this signal (a waiter that takes
  // the earlier one returns and sees whatever was done before this call).
  if (set_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = true;
  }
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void xEvent::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = false;
}

bool xEvent::IsSet() { return set_.load(); }

void xEvent::Wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  cv_.wait(guard, [this] { return set_.load(); });
  if (!manual_) set_ = false;
}

bool xEvent::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!cv_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return set_.load(); })) return false;
  if (!manual_) set_ = false;
  return true;
}

// ---- tick -------------------------------------------------------------------

namespace {

// Stop-aware sleeps wait here; a stop request or a moved test clock wakes them
// (a clock moved by a host that loads the library is seen within a second).
struct SleepBoard {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t generation = 0;

  void WakeAll() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ++generation;
    }
    cv.notify_all();
  }
};

SleepBoard& Board() {
  static SleepBoard* const board = NewProcessObject<SleepBoard>(ObjectTier::kBase);
  return *board;
}

}  // namespace

uint64_t GetTickMs() {
  return platform::BootTickMs() + static_cast<uint64_t>(CurrentEnvironment().tickSkewMs.load());
}

uint32_t GetTickCount32() { return static_cast<uint32_t>(GetTickMs()); }

void AdvanceTickForTesting(int64_t ms) {
  CurrentEnvironment().tickSkewMs.fetch_add(ms);
  Board().WakeAll();
}

// ---- process-wide objects ---------------------------------------------------

namespace {

std::atomic<int> g_libraryThreads{0};
// Threads whose body ended on an exception (a count, never reset).
std::atomic<uint64_t> g_threadFailures{0};

struct ProcessObjects {
  std::mutex mutex;
  std::vector<std::pair<void*, void (*)(void*)>> tiers[2];
};

// Null once the objects were destroyed: later registrations are let go.
std::atomic<ProcessObjects*> g_processObjects{new ProcessObjects()};

// Destroys the registered objects when the library is unloaded or the process
// ends, provided no library thread is left to use them.
struct ProcessObjectReaper {
  ~ProcessObjectReaper() {
    if (g_libraryThreads.load() != 0) return;
    ProcessObjects* objects = g_processObjects.exchange(nullptr);
    if (objects == nullptr) return;
    for (int tier : {static_cast<int>(ObjectTier::kService), static_cast<int>(ObjectTier::kBase)}) {
      // Newest first; a destructor that registers something meanwhile is
      // not expected (and would find the registry gone: it leaks).
      auto& list = objects->tiers[tier];
      for (auto it = list.rbegin(); it != list.rend(); ++it) it->second(it->first);
    }
    delete objects;
  }
} g_reaper;

}  // namespace

void RegisterProcessObject(void* object, void (*destroy)(void*), ObjectTier tier) {
  ProcessObjects* objects = g_processObjects.load();
  if (objects == nullptr) return;
  std::lock_guard<std::mutex> guard(objects->mutex);
  objects->tiers[static_cast<int>(tier)].emplace_back(object, destroy);
}

void LibraryThreadStarted() { g_libraryThreads.fetch_add(1); }
void LibraryThreadEnded() { g_libraryThreads.fetch_sub(1); }
uint64_t ThreadFailureCount() { return g_threadFailures.load(std::memory_order_relaxed); }

// ---- xThread ----------------------------------------------------------------

xThread::xThread() { livenessTick_ = GetTickMs(); }

xThread::~xThread() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id() || !finished_.IsSet())
      thread_.detach();
    else
      thread_.join();
  }
  handleValid_ = false;
  threadId_ = 0;
}

uint64_t xThread::Start() {
  finished_.Reset();
  stop_ = false;
  if (thread_.joinable()) {
    // A previous run: it has finished (its event was set) or it was abandoned.
    thread_.detach();
  }
  handleValid_ = false;
  threadId_ = 0;
  uint64_t tick;
  {
    xAutoLock guard(lock_);
    livenessTick_ = tick = GetTickMs();
  }
  handleValid_ = true;
  LibraryThreadStarted();
  try {
    thread_ = std::thread(&xThread::ThreadRoutine, this);
  } catch (...) {
    LibraryThreadEnded();
    handleValid_ = false;
    finished_.Set();
    throw;
  }
  return tick;
}

void xThread::RequestStop() {
  {
    xAutoLock guard(lock_);
    stop_ = true;
  }
  Board().WakeAll();
}

bool xThread::IsStopping() {
  xAutoLock guard(lock_);
  livenessTick_ = GetTickMs();
  return stop_.load();
}

uint64_t xThread::LivenessTick() {
  xAutoLock guard(lock_);
  return livenessTick_;
}

void xThread::SetLivenessTick(uint64_t tick) {
  xAutoLock guard(lock_);
  livenessTick_ = tick;
}

void xThread::SleepAlive(uint32_t ms) {
  const uint64_t start = GetTickMs();
  if (IsStopping()) return;
  SleepBoard& board = Board();
  for (;;) {
    int64_t remaining = static_cast<int64_t>(ms) - static_cast<int64_t>(GetTickMs() - start);
    // Never less than 20 ms; at least one liveness refresh a second.
    int64_t step = remaining < 20 ? 20 : (remaining > 1000 ? 1000 : remaining);
    {
      std::unique_lock<std::mutex> guard(board.mutex);
      const uint64_t seen = board.generation;
      board.cv.wait_for(guard, std::chrono::milliseconds(step),
                        [&] { return stop_.load() || board.generation != seen; });
    }
    if (static_cast<int64_t>(GetTickMs() - start) >= static_cast<int64_t>(ms)) return;
    if (IsStopping()) return;
  }
}

void xThread::WaitStopped() {
  finished_.Wait();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint32_t xThread::Execute() { return routine_ ? routine_(this, routineArgument_) : 0; }

void xThread::ThreadRoutine(xThread* self) {
  if (self == nullptr) return;
  self->threadId_ = platform::CurrentThreadId();
  // An exception must not leave a thread of the library: it would end the
  // host process. The thread ends as if its body had returned, and says why.
  try {
    self->Execute();
  } catch (const std::exception& e) {
    g_threadFailures.fetch_add(1, std::memory_order_relaxed);
    xFileLog::Instance().Write("Thread %u ended on an unexpected error: %s", self->threadId_.load(), e.what());
  } catch (...) {
    g_threadFailures.fetch_add(1, std::memory_order_relaxed);
    xFileLog::Instance().Write("Thread %u ended on an unexpected error.", self->threadId_.load());
  }
  {
    xAutoLock guard(self->lock_);
    self->stop_ = true;
  }
  // Everything that reads the object happens before the finished event: an
  // owner may delete the object as soon as it sees the event.
  self->handleValid_ = false;
  self->threadId_ = 0;
  self->finished_.Set();
  LibraryThreadEnded();
}

}  // namespace larkway
