// The seven functions the host calls.
#include <atomic>
#include <string>

#include "base/file_log.h"
#include "base/platform.h"
#include "directory/connection_pool.h"
#include "directory/device_name_cache.h"
#include "dispatch/dispatch_thread.h"
#include "format/device_name_source.h"
#include "larkway/larkway_raveder.h"

namespace larkway {
namespace {

std::atomic<xDispatchThread*> g_dispatcher{nullptr};
std::atomic<xDeviceNameCache*> g_deviceNameCache{nullptr};
uint64_t g_startTick = 0;

// The platform's database library is loaded by name, its DB_Init called once
// and the library unloaded again; a missing library or function is skipped.
void InitPlatformDatabaseLibrary() {
  const std::wstring name = std::wstring(L"libdb_qmx") + platform::kLibrarySuffixW;
  void* library = platform::LoadSharedLibrary(name);
  if (library == nullptr) return;
  using DbInitFn = int (*)();
  if (auto init = reinterpret_cast<DbInitFn>(platform::SharedLibrarySymbol(library, "DB_Init"))) init();
  platform::FreeSharedLibrary(library);
}

template <typename Thread>
void StopAndDelete(std::atomic<Thread*>& slot) {
  Thread* thread = slot.exchange(nullptr);
  if (thread == nullptr) return;
  thread->RequestStop();
  thread->WaitStopped();
  delete thread;
}

}  // namespace
}  // namespace larkway

using namespace larkway;

LARKWAY_API uint64_t LARKWAY_Initialize(void) {
  xFileLog& log = xFileLog::Instance();
  log.Open(L"", L"liblarkway_raveder.txt");
  log.Write("Enter LARKWAY_Initialize.");
  if (g_dispatcher.load() != nullptr) {
    // A second start without a stop in between would run two dispatchers.
    log.Write("LARKWAY_Initialize called again without LARKWAY_UnInitialize; ignored.");
    return g_startTick;
  }
  InitPlatformDatabaseLibrary();
  LoadDatabaseSettings();

  auto* dispatcher = new xDispatchThread();
  g_dispatcher = dispatcher;
  dispatcher->Start();
  log.Write("Leave LARKWAY_Initialize.");

  auto* cache = new xDeviceNameCache();
  g_deviceNameCache = cache;
  SetCurrentDeviceNameSource(cache);
  g_startTick = cache->Start();
  return g_startTick;
}

LARKWAY_API void LARKWAY_UnInitialize(void) {
  xFileLog& log = xFileLog::Instance();
  log.Write("Enter LARKWAY_UnInitialize.");
  // The pointers are cleared before the objects go away, so a record call
  // that comes too late finds no dispatcher instead of a deleted one.
  StopAndDelete(g_dispatcher);
  SetCurrentDeviceNameSource(nullptr);
  StopAndDelete(g_deviceNameCache);
  xMySQLConnectionPool::Instance().Shutdown();
  log.Write("Leave LARKWAY_UnInitialize.");
}

LARKWAY_API int32_t LARKWAY_StartWork(void) { return 0; }

LARKWAY_API int32_t LARKWAY_StopWork(void) { return 0; }

// No exception leaves the library: a record that cannot be queued (no memory
// left) is dropped like any other record that is not queued.
LARKWAY_API void LARKWAY_TranVehiStatus(const VehicleStatusRecord* record) {
  try {
    if (xDispatchThread* d = g_dispatcher.load()) d->Queue().EnqueueStatus(record);
  } catch (...) {
  }
}

LARKWAY_API void LARKWAY_TranVehiAlarm(const VehicleAlarmRecord* record) {
  try {
    if (xDispatchThread* d = g_dispatcher.load()) d->Queue().EnqueueAlarm(record);
  } catch (...) {
  }
}

LARKWAY_API void LARKWAY_TransPortData(const char* deviceId, const uint32_t* value, uint32_t dataType,
                                       uint32_t dataParam, const void* data) {
  try {
    if (xDispatchThread* d = g_dispatcher.load())
      d->Queue().EnqueuePortData(deviceId, value, dataType, dataParam, data);
  } catch (...) {
  }
}
