// The seven functions the host calls.
#include <atomic>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/file_log.h"
#include "base/platform.h"
#include "api/running_library.h"
#include "larkway/larkway_raveder.h"

namespace larkway {
namespace {

// The one running library behind the exports, and what makes its start, its
// stop and the record calls safe against each other.
//
// Threads: the host calls the exports from any threads, at any time.
// - Start and stop are one state change each: lifecycle_ is held for the
//   whole of LARKWAY_Initialize and LARKWAY_UnInitialize, so a second call
//   made at the same moment waits and then finds the state the first left
//   (a second start is refused, a second stop finds nothing to stop).
// - Record calls take no lock: each counts itself in one of two counters
//   (the one `phase` names when it starts) before it looks at `library`,
//   and out after its last use of the library. The stop clears
//   `library`, turns `phase` over, and waits until the counter of the old
//   phase is 0: every call that may have seen the library has then left,
//   while calls that start meanwhile count in the other counter and cannot
//   keep the stop waiting. A call counted in the old counter after the stop
//   looked at it sees the cleared pointer (all of these operations are
//   sequentially consistent), so the library is stopped and deleted only
//   when no call can use its queue.
struct LibraryState {
  Mutex lifecycle;
  std::atomic<RunningLibrary*> library{nullptr};
  std::atomic<uint32_t> phase{0};
  std::atomic<uint32_t> callsInFlight[2] = {0, 0};
  uint64_t startTick LARKWAY_GUARDED_BY(lifecycle) = 0;
};

// How long the stop lets the console writer catch up with standard output.
constexpr uint32_t kConsoleDrainMs = 1000;

// A process object (base/thread.h): host threads may still call while the
// process exits.
LibraryState& State() {
  static LibraryState* const state = NewProcessObject<LibraryState>(ObjectTier::kService);
  return *state;
}

// Counts a record call in flight for its whole duration.
class RecordCall {
 public:
  RecordCall() : counter_(State().callsInFlight[State().phase.load() & 1u]) { counter_.fetch_add(1); }
  ~RecordCall() { counter_.fetch_sub(1); }
  RecordCall(const RecordCall&) = delete;
  RecordCall& operator=(const RecordCall&) = delete;
  RunningLibrary* Library() { return State().library.load(); }

 private:
  std::atomic<uint32_t>& counter_;
};

// Unpublishes the library and waits until every record call that may have
// seen it has left. Calls never block inside the library, so this is short.
RunningLibrary* Unpublish(LibraryState& state) {
  RunningLibrary* library = state.library.exchange(nullptr);
  const uint32_t old = state.phase.fetch_add(1) & 1u;
  for (int spins = 0; state.callsInFlight[old].load() != 0; ++spins) {
    if (spins < 64)
      std::this_thread::yield();
    else
      platform::SleepMs(1);
  }
  return library;
}

}  // namespace
}  // namespace larkway

using namespace larkway;

LARKWAY_API uint64_t LARKWAY_Initialize(void) {
  LibraryState& state = State();
  MutexLock lifecycle(state.lifecycle);
  ConsoleReopen();
  xFileLog& log = xFileLog::Instance();
  log.Open(L"", L"liblarkway_raveder.txt");
  log.Write("Enter LARKWAY_Initialize.");
  if (state.library.load() != nullptr) {
    // A second start without a stop in between would run two libraries.
    log.Write("LARKWAY_Initialize called again without LARKWAY_UnInitialize; ignored.");
    return state.startTick;
  }
  auto* library = new RunningLibrary();
  state.library = library;
  state.startTick = library->Start();
  return state.startTick;
}

LARKWAY_API void LARKWAY_UnInitialize(void) {
  LibraryState& state = State();
  MutexLock lifecycle(state.lifecycle);
  xFileLog& log = xFileLog::Instance();
  log.Write("Enter LARKWAY_UnInitialize.");
  // The library is unpublished first; it is stopped and deleted only after
  // every record call that may still use its queue has left.
  if (RunningLibrary* library = Unpublish(state)) {
    library->Stop();
    delete library;
  }
  if (const uint64_t dropped = ConsoleDroppedLines())
    log.Write("Console lines dropped in all: %llu (standard output did not take them).",
              static_cast<unsigned long long>(dropped));
  // What the queues held is free now; on Linux the heap keeps it resident
  // unless asked.
  platform::ReturnFreeHeapToSystem();
  log.Write("Leave LARKWAY_UnInitialize.");
  // The console writer goes last, after the last line it may echo.
  ConsoleShutdown(kConsoleDrainMs);
}

LARKWAY_API int32_t LARKWAY_StartWork(void) { return 0; }

LARKWAY_API int32_t LARKWAY_StopWork(void) { return 0; }

// No exception leaves the library: a record that cannot be queued (no memory
// left) is dropped like any other record that is not queued.
LARKWAY_API void LARKWAY_TranVehiStatus(const VehicleStatusRecord* record) {
  try {
    RecordCall call;
    if (RunningLibrary* library = call.Library()) library->Queue().EnqueueStatus(record);
  } catch (...) {
  }
}

LARKWAY_API void LARKWAY_TranVehiAlarm(const VehicleAlarmRecord* record) {
  try {
    RecordCall call;
    if (RunningLibrary* library = call.Library()) library->Queue().EnqueueAlarm(record);
  } catch (...) {
  }
}

LARKWAY_API void LARKWAY_TransPortData(const char* deviceId, const uint32_t* value, uint32_t dataType,
                                       uint32_t dataParam, const void* data) {
  try {
    RecordCall call;
    if (RunningLibrary* library = call.Library()) library->Queue().EnqueuePortData(deviceId, value, dataType, dataParam, data);
  } catch (...) {
  }
}
