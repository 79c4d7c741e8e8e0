// The seven functions the host calls.
#include <cstdint>

#include "base/file_log.h"

#if defined(_WIN32)
#define LARKWAY_EXPORT extern "C" __declspec(dllexport)
#else
#define LARKWAY_EXPORT extern "C" __attribute__((visibility("default")))
#endif

LARKWAY_EXPORT uint64_t LARKWAY_Initialize() { return 0; }
LARKWAY_EXPORT void LARKWAY_UnInitialize() {}
LARKWAY_EXPORT int LARKWAY_StartWork() { return 0; }
LARKWAY_EXPORT int LARKWAY_StopWork() { return 0; }
LARKWAY_EXPORT void LARKWAY_TranVehiStatus(const void*) {}
LARKWAY_EXPORT void LARKWAY_TranVehiAlarm(const void*) {}
LARKWAY_EXPORT void LARKWAY_TransPortData(const char*, const uint32_t*, uint32_t, uint32_t, const void*) {}
