/*
 * Packing plug-ins for liblarkway_raveder: the queue item a plug-in receives
 * and the five functions it exports (undecorated names). A sender that names a
 * plug-in sends the bytes its pack functions produce instead of its own text
 * commands.
 */
#ifndef LARKWAY_PLUGIN_H
#define LARKWAY_PLUGIN_H

#include "larkway_raveder.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* One queued record (836 bytes). */
typedef struct QueueItem {
  uint32_t kind;        /* 1 vehicle status, 2 vehicle alarm, 3 transparent port data */
  char deviceId[32];    /* NUL-terminated */
  char deviceName[50];  /* the device's name when the sender's status format uses it, else empty */
  uint8_t reserved86[2];
  /* kind 1: VehicleStatusRecord; kind 2: VehicleAlarmRecord; kind 3: PortDataRecord; rest zero */
  uint8_t record[748];
} QueueItem;

#pragma pack(pop)

LARKWAY_STATIC_ASSERT(sizeof(QueueItem) == 836, "QueueItem is 836 bytes");
LARKWAY_STATIC_ASSERT(offsetof(QueueItem, deviceId) == 4, "QueueItem.deviceId");
LARKWAY_STATIC_ASSERT(offsetof(QueueItem, deviceName) == 36, "QueueItem.deviceName");
LARKWAY_STATIC_ASSERT(offsetof(QueueItem, record) == 88, "QueueItem.record");

enum { QUEUE_ITEM_STATUS = 1, QUEUE_ITEM_ALARM = 2, QUEUE_ITEM_PORT_DATA = 3 };
enum { TAGENT_BUFFER_SIZE = 1024 };

/*
 * TAGENT_Initialize runs once per sender run, TAGENT_Finalize once when the
 * sender is destroyed; their results are ignored.
 *
 * The pack functions get the sender's private copy of the item, a buffer of
 * `capacity` (1024) bytes and a length set to 0. They return 0 on success
 * with the output in the buffer and its length in *length (text without NUL
 * bytes; output is cut at the first NUL). Any other result drops the item.
 */
typedef int32_t (*TAGENT_Initialize_Fn)(void);
typedef int32_t (*TAGENT_Finalize_Fn)(void);
typedef int32_t (*TAGENT_PackGPSData_Fn)(QueueItem* item, char* buffer, int32_t capacity, int32_t* length);
typedef int32_t (*TAGENT_PackAlarmData_Fn)(QueueItem* item, char* buffer, int32_t capacity, int32_t* length);
typedef int32_t (*TAGENT_PackTransportData_Fn)(QueueItem* item, char* buffer, int32_t capacity, int32_t* length);

#ifdef __cplusplus
}
#endif

#endif /* LARKWAY_PLUGIN_H */
