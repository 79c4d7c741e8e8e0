/*
 * liblarkway_raveder: the records a host hands over and the seven functions
 * it calls. Usable from C and C++.
 *
 * All records are little-endian and packed; text fields are single-byte
 * strings terminated by a NUL byte.
 */
#ifndef LARKWAY_RAVEDER_H
#define LARKWAY_RAVEDER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define LARKWAY_API __declspec(dllimport)
#else
#define LARKWAY_API
#endif
#if defined(LARKWAY_BUILDING_LIBRARY)
#undef LARKWAY_API
#if defined(_WIN32)
#define LARKWAY_API __declspec(dllexport)
#else
#define LARKWAY_API __attribute__((visibility("default")))
#endif
#endif

#ifdef __cplusplus
#define LARKWAY_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define LARKWAY_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#pragma pack(push, 1)

/* Vehicle state: bytes 32-103 of a status record, bytes 68-139 of an alarm record. */
typedef struct StatusBlock {
  /* bits 0-5 year - 2000, 6-9 month, 10-14 day, 15-19 hour, 20-25 minute, 26-31 second */
  uint32_t gpsTime;
  /* bits 0-13 speed in 0.1 km/h; bits 14-31 fuel in 0.01 units */
  uint32_t speedFuel;
  uint32_t mileage;       /* odometer in metres */
  uint32_t directionWord; /* bits 0-8 heading in degrees */
  uint32_t statusFlags;   /* bit 0 located, bit 1 ACC on, bit 15 history record */
  uint32_t statusFlags2;  /* bit 18 set: position not valid */
  uint32_t reserved24;
  uint32_t alarmFlags;
  int16_t sensorValues[4]; /* tenths */
  int32_t longitude;       /* degrees x 1 000 000, east positive */
  int32_t latitude;        /* degrees x 1 000 000, north positive */
  int32_t altitude;        /* metres */
  uint32_t reserved52;
  int32_t longitude2;
  int32_t latitude2;
  uint16_t reserved64;
  uint16_t extraValue;
  uint32_t recordFlags;
} StatusBlock;

/* Argument of LARKWAY_TranVehiStatus (104 bytes). */
typedef struct VehicleStatusRecord {
  char deviceId[32]; /* at most 31 characters */
  StatusBlock status;
} VehicleStatusRecord;

/* Argument of LARKWAY_TranVehiAlarm (748 bytes). */
typedef struct VehicleAlarmRecord {
  char deviceId[32];
  uint8_t opaque32[36]; /* carried unchanged */
  StatusBlock status;
  uint8_t opaque140[4]; /* carried unchanged */
  int16_t alarmType;
  int16_t alarmInfo; /* for alarm type 113 the alarm code is 11300 + alarmInfo */
  int32_t alarmParams[4];
  char alarmText[584];
} VehicleAlarmRecord;

/* Built from the arguments of LARKWAY_TransPortData (300 bytes). */
typedef struct PortDataRecord {
  char deviceId[32];
  uint32_t portValue;
  uint32_t dataType;
  uint32_t dataParam;
  char data[256];
} PortDataRecord;

#pragma pack(pop)

LARKWAY_STATIC_ASSERT(sizeof(StatusBlock) == 72, "StatusBlock is 72 bytes");
LARKWAY_STATIC_ASSERT(offsetof(StatusBlock, statusFlags2) == 20, "StatusBlock.statusFlags2");
LARKWAY_STATIC_ASSERT(offsetof(StatusBlock, alarmFlags) == 28, "StatusBlock.alarmFlags");
LARKWAY_STATIC_ASSERT(offsetof(StatusBlock, sensorValues) == 32, "StatusBlock.sensorValues");
LARKWAY_STATIC_ASSERT(offsetof(StatusBlock, longitude) == 40, "StatusBlock.longitude");
LARKWAY_STATIC_ASSERT(offsetof(StatusBlock, altitude) == 48, "StatusBlock.altitude");
LARKWAY_STATIC_ASSERT(offsetof(StatusBlock, longitude2) == 56, "StatusBlock.longitude2");
LARKWAY_STATIC_ASSERT(offsetof(StatusBlock, extraValue) == 66, "StatusBlock.extraValue");
LARKWAY_STATIC_ASSERT(offsetof(StatusBlock, recordFlags) == 68, "StatusBlock.recordFlags");
LARKWAY_STATIC_ASSERT(sizeof(VehicleStatusRecord) == 104, "VehicleStatusRecord is 104 bytes");
LARKWAY_STATIC_ASSERT(offsetof(VehicleStatusRecord, status) == 32, "VehicleStatusRecord.status");
LARKWAY_STATIC_ASSERT(sizeof(VehicleAlarmRecord) == 748, "VehicleAlarmRecord is 748 bytes");
LARKWAY_STATIC_ASSERT(offsetof(VehicleAlarmRecord, status) == 68, "VehicleAlarmRecord.status");
LARKWAY_STATIC_ASSERT(offsetof(VehicleAlarmRecord, alarmType) == 144, "VehicleAlarmRecord.alarmType");
LARKWAY_STATIC_ASSERT(offsetof(VehicleAlarmRecord, alarmInfo) == 146, "VehicleAlarmRecord.alarmInfo");
LARKWAY_STATIC_ASSERT(offsetof(VehicleAlarmRecord, alarmParams) == 148, "VehicleAlarmRecord.alarmParams");
LARKWAY_STATIC_ASSERT(offsetof(VehicleAlarmRecord, alarmText) == 164, "VehicleAlarmRecord.alarmText");
LARKWAY_STATIC_ASSERT(sizeof(PortDataRecord) == 300, "PortDataRecord is 300 bytes");
LARKWAY_STATIC_ASSERT(offsetof(PortDataRecord, portValue) == 32, "PortDataRecord.portValue");
LARKWAY_STATIC_ASSERT(offsetof(PortDataRecord, dataType) == 36, "PortDataRecord.dataType");
LARKWAY_STATIC_ASSERT(offsetof(PortDataRecord, dataParam) == 40, "PortDataRecord.dataParam");
LARKWAY_STATIC_ASSERT(offsetof(PortDataRecord, data) == 44, "PortDataRecord.data");

/* Brings the library up; returns the start tick of the device name cache thread. Call once after loading. */
LARKWAY_API uint64_t LARKWAY_Initialize(void);
/* Shuts the library down; call once before unloading, after the last record call has returned. */
LARKWAY_API void LARKWAY_UnInitialize(void);
/* Placeholders: return 0 and change nothing. */
LARKWAY_API int32_t LARKWAY_StartWork(void);
LARKWAY_API int32_t LARKWAY_StopWork(void);
/* Queue a copy of the record and return at once; callable from any thread. */
LARKWAY_API void LARKWAY_TranVehiStatus(const VehicleStatusRecord* record);
LARKWAY_API void LARKWAY_TranVehiAlarm(const VehicleAlarmRecord* record);
/* Reads the device id, the one u32 behind `value`, and exactly 256 bytes of `data`. */
LARKWAY_API void LARKWAY_TransPortData(const char* deviceId, const uint32_t* value, uint32_t dataType,
                                       uint32_t dataParam, const void* data);

#ifdef __cplusplus
}
#endif

#endif /* LARKWAY_RAVEDER_H */
