/*
 * Exercises xThread's life cycle, its stop-aware SleepAlive, the millisecond tick, and the lock
 * and event wrappers. Sleeper flags when its body begins and ends. WaitUntil polls such a flag
 * every 2 ms up to a limit, so tests act only once the thread is inside its sleep.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace larkway {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A thread whose body sleeps stop-aware for a given time.
class Sleeper : public xThread {
 public:
  explicit Sleeper(uint32_t ms) : ms_(ms) {}
  std::atomic<bool> began{false};
  std::atomic<bool> done{false};

 protected:
  uint32_t Execute() override {
    began = true;
    SleepAlive(ms_);
    done = true;
    return 0;
  }

 private:
  uint32_t ms_;
};

bool WaitUntil(const std::atomic<bool>& flag, int64_t limitMs) {
  auto start = Clock::now();
  while (!flag.load()) {
    if (MsSince(start) > limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A thread that never started counts as stopping and finished, so WaitStopped returns at once.
TEST(Thread, NeverStartedReportsStoppingAndWaitsNotAtAll) {
  xThread t;
  EXPECT_TRUE(t.IsStopping());
  EXPECT_TRUE(t.IsFinished());
  EXPECT_FALSE(t.HasThread());
  auto start = Clock::now();
  t.WaitStopped();
  EXPECT_LT(MsSince(start), 100);
}

TEST(Thread, RoutineRunsAndFinishedStateIsObservedAfterWait) {
  xThread t;
  static std::atomic<uint64_t> seen{0};
  t.SetRoutine([](xThread*, uint64_t arg) -> uint32_t {
    seen = arg;
    return 0;
  }, 77);
  const uint64_t before = GetTickMs();
  // Start returns the tick it started at, never earlier than a tick read before it.
  const uint64_t tick = t.Start();
  EXPECT_GE(tick, before);
  t.WaitStopped();
  EXPECT_EQ(seen.load(), 77u);
  EXPECT_TRUE(t.IsFinished());
  EXPECT_TRUE(t.IsStopping());
  // After the wait, the thread id is reset to 0 and no thread remains.
  EXPECT_EQ(t.ThreadId(), 0u);
  EXPECT_FALSE(t.HasThread());
  // A finished thread can run again.
  seen = 0;
  t.Start();
  t.WaitStopped();
  EXPECT_EQ(seen.load(), 77u);
}

TEST(Thread, AnExceptionEndsOnlyTheThread) {
  // Without the catch in the thread routine this would end the process.
  xThread t;
  t.SetRoutine([](xThread*, uint64_t) -> uint32_t { throw std::runtime_error("broken input"); }, 0);
  t.Start();
  t.WaitStopped();
  EXPECT_TRUE(t.IsFinished());
  EXPECT_FALSE(t.HasThread());
}

// Even a zero sleep waits one step; the test expects at least 19 ms from Start to the end.
TEST(Thread, SleepAliveZeroTakesOneStep) {
  Sleeper s(0);
  auto start = Clock::now();
  s.Start();
  s.WaitStopped();
  EXPECT_GE(MsSince(start), 19);
  EXPECT_TRUE(s.done);
}

TEST(Thread, SleepAliveReturnsAtOnceWhenStopIsSet) {
  xThread idle;  // never started: stop flag set
  auto start = Clock::now();
  idle.SleepAlive(60000);
  EXPECT_LT(MsSince(start), 15);
}

TEST(Thread, StopRequestEndsALongSleepPromptly) {
  Sleeper s(60000);
  s.Start();
  ASSERT_TRUE(WaitUntil(s.began, 5000));
  // The pause lets the thread get past setting began and into SleepAlive before the stop is
  // requested.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto start = Clock::now();
  s.RequestStop();
  s.WaitStopped();
  EXPECT_LT(MsSince(start), 500);
  EXPECT_TRUE(s.done);
}

TEST(Thread, MovedTickEndsASleepWithoutWaitingForIt) {
  Sleeper s(60000);
  s.Start();
  ASSERT_TRUE(WaitUntil(s.began, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(s.done);
  // Moving the tick 1 ms past the 60000 ms deadline ends the sleep as if it had run out, with no
  // stop request.
  AdvanceTickForTesting(60001);
  EXPECT_TRUE(WaitUntil(s.done, 2000));
  s.WaitStopped();
}

TEST(Thread, LivenessTickIsRefreshedDuringALongSleep) {
  Sleeper s(60000);
  s.Start();
  ASSERT_TRUE(WaitUntil(s.began, 5000));
  const uint64_t first = s.LivenessTick();
  // Waiting 1300 ms is expected to cover at least one refresh while the thread still sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_GT(s.LivenessTick(), first);
  s.RequestStop();
  s.WaitStopped();
}

TEST(Thread, TickIsMonotonicAndThirtyTwoBitTickIsItsLowPart) {
  const uint64_t a = GetTickMs();
  const uint32_t low = GetTickCount32();
  const uint64_t b = GetTickMs();
  EXPECT_LE(a, b);
  // low is read between a and b, so besides equalling either, its distance from a must not exceed
  // b - a. Unsigned wrap keeps this true across a rollover; for example, a ending 0xFFFFFFFE and
  // low 1 gives 3.
  EXPECT_TRUE(low == static_cast<uint32_t>(a) || low == static_cast<uint32_t>(b) ||
              static_cast<uint32_t>(low - static_cast<uint32_t>(a)) <= static_cast<uint32_t>(b - a));
}

TEST(Locks, AutoLockIsRecursiveAndAcceptsNull) {
  xCriticalSection cs;
  {
    xAutoLock outer(cs);
    xAutoLock inner(cs);
    xAutoLock none(nullptr);
  }
  // Released on every way out: another thread can take it now.
  std::atomic<bool> taken{false};
  // If any guard above had left cs held, this thread would block and join would never return.
  std::thread other([&] {
    xAutoLock guard(cs);
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken);
}

TEST(Locks, AutoResetEventWakesOneWaiter) {
  // The first argument picks manual reset, as the second event shows; an auto-reset event is
  // cleared by the wait that takes it.
  xEvent e(false, false);
  EXPECT_FALSE(e.WaitFor(10));
  e.Set();
  EXPECT_TRUE(e.WaitFor(10));
  EXPECT_FALSE(e.IsSet());
  xEvent manual(true, false);
  manual.Set();
  EXPECT_TRUE(manual.WaitFor(0));
  EXPECT_TRUE(manual.IsSet());
}

}  // namespace
}  // namespace larkway
