/*
 * A packing plug-in for tests. What a pack function does is chosen by the
 * item's device id:
 *   ABCDE     "ABCDE" followed by other bytes, length 5
 *   EMBEDDED  "AB", a NUL byte, "CD", length 5
 *   FAIL      some output, result 7
 *   LEN5000   a buffer full of 'Q', length 5000
 *   LENNEG    a buffer full of 'Q', length -1
 *   LEN1024   a buffer full of 'Q', length 1024
 *   LEN1023   1023 times 'Q', length 1023
 *   NOWRITE   result 0, length left as it was passed
 *   ECHO      "kind=.. cap=.. len=.. name=.." with the kind, the capacity, the
 *             length as passed and the item's device name
 *   ZEROCHK   "zero" when the whole buffer was zero on entry, else "dirty"
 *   anything else: result 2
 * Built twice: with all five functions, and (PACK_GPS_ONLY) with only
 * TAGENT_PackGPSData.
 */
#include <stdio.h>
#include <string.h>

#include "larkway/larkway_plugin.h"

#if defined(_WIN32)
#define PLUGIN_EXPORT __declspec(dllexport)
#else
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

static int32_t Pack(QueueItem* item, char* buffer, int32_t capacity, int32_t* length) {
  const char* id = item->deviceId;
  if (strcmp(id, "ABCDE") == 0) {
    memcpy(buffer, "ABCDEjunkjunk", 13);
    *length = 5;
    return 0;
  }
  if (strcmp(id, "EMBEDDED") == 0) {
    memcpy(buffer, "AB\0CD", 5);
    *length = 5;
    return 0;
  }
  if (strcmp(id, "FAIL") == 0) {
    memcpy(buffer, "XYZ", 3);
    *length = 3;
    return 7;
  }
  if (strncmp(id, "LEN", 3) == 0) {
    memset(buffer, 'Q', (size_t)capacity);
    if (strcmp(id, "LEN5000") == 0) *length = 5000;
    else if (strcmp(id, "LENNEG") == 0) *length = -1;
    else if (strcmp(id, "LEN1024") == 0) *length = 1024;
    else *length = 1023;
    return 0;
  }
  if (strcmp(id, "NOWRITE") == 0) return 0;
  if (strcmp(id, "ECHO") == 0) {
    char name[51];
    memcpy(name, item->deviceName, 50);
    name[50] = '\0';
    *length = snprintf(buffer, (size_t)capacity, "kind=%u cap=%d len=%d name=%s", (unsigned)item->kind,
                       (int)capacity, (int)*length, name);
    return 0;
  }
  if (strcmp(id, "ZEROCHK") == 0) {
    int zero = 1;
    for (int32_t i = 0; i < capacity; ++i)
      if (buffer[i] != 0) zero = 0;
    strcpy(buffer, zero ? "zero" : "dirty");
    *length = (int32_t)strlen(buffer);
    return 0;
  }
  return 2;
}

PLUGIN_EXPORT int32_t TAGENT_PackGPSData(QueueItem* item, char* buffer, int32_t capacity, int32_t* length) {
  return Pack(item, buffer, capacity, length);
}

#if !defined(PACK_GPS_ONLY)

static int g_initCount;
static int g_finalizeCount;

PLUGIN_EXPORT int32_t TAGENT_Initialize(void) {
  ++g_initCount;
  return 0;
}

PLUGIN_EXPORT int32_t TAGENT_Finalize(void) {
  ++g_finalizeCount;
  return 0;
}

PLUGIN_EXPORT int32_t TAGENT_PackAlarmData(QueueItem* item, char* buffer, int32_t capacity, int32_t* length) {
  return Pack(item, buffer, capacity, length);
}

PLUGIN_EXPORT int32_t TAGENT_PackTransportData(QueueItem* item, char* buffer, int32_t capacity, int32_t* length) {
  return Pack(item, buffer, capacity, length);
}

/* For the tests: how often TAGENT_Initialize and TAGENT_Finalize ran. */
PLUGIN_EXPORT int32_t TestPlugin_InitCount(void) { return g_initCount; }
PLUGIN_EXPORT int32_t TestPlugin_FinalizeCount(void) { return g_finalizeCount; }

#endif
