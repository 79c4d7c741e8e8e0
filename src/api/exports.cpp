// The seven functions the host calls.
#include "larkway/larkway_raveder.h"

LARKWAY_API uint64_t LARKWAY_Initialize(void) { return 0; }
LARKWAY_API void LARKWAY_UnInitialize(void) {}
LARKWAY_API int32_t LARKWAY_StartWork(void) { return 0; }
LARKWAY_API int32_t LARKWAY_StopWork(void) { return 0; }
LARKWAY_API void LARKWAY_TranVehiStatus(const VehicleStatusRecord*) {}
LARKWAY_API void LARKWAY_TranVehiAlarm(const VehicleAlarmRecord*) {}
LARKWAY_API void LARKWAY_TransPortData(const char*, const uint32_t*, uint32_t, uint32_t, const void*) {}
