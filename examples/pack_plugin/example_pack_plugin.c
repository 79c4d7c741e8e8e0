/*
 * A sample packing plug-in for liblarkway_raveder.
 *
 * A server section that names this library in PackPlugin sends, instead of
 * the built-in text commands, one line per record:
 *
 *   $POS,<device>,<yyyymmddhhmmss>,<longitude>,<latitude>,<km/h>,<heading>,<A|V>\r\n
 *   $ALM,<device>,<yyyymmddhhmmss>,<alarm code>,<alarm text>\r\n
 *   $DAT,<device>,<data type>,<data parameter>,<data as text>\r\n
 *
 * Build it with the project (target example_pack_plugin) or on its own:
 *   cc -shared -fPIC -I include -o example_pack_plugin.so example_pack_plugin.c
 *   x86_64-w64-mingw32-gcc -shared -I include -o example_pack_plugin.dll example_pack_plugin.c
 *
 * The rules a plug-in must keep:
 * - export the five functions below under these plain C names;
 * - never write more than `capacity` bytes (1024) into the buffer, and set
 *   *length to the number of bytes written;
 * - produce text without NUL bytes (the output ends at the first NUL);
 * - return 0 for success; any other value drops the record (nothing is sent);
 * - expect calls from several threads at once: each server has its own
 *   thread, and several servers may name the same plug-in. Keep no shared
 *   state without a lock (this one keeps none).
 * The record inside the queue item is packed and unaligned: copy it out with
 * memcpy before reading its fields.
 */
#include <stdio.h>
#include <string.h>

#include "larkway/larkway_plugin.h"

#if defined(_WIN32)
#define PLUGIN_EXPORT __declspec(dllexport)
#else
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* The packed position time as yyyymmddhhmmss. */
static void FormatTime(uint32_t t, char out[15]) {
  snprintf(out, 15, "%04u%02u%02u%02u%02u%02u", 2000u + (t & 0x3Fu), (t >> 6) & 0xFu, (t >> 10) & 0x1Fu,
           (t >> 15) & 0x1Fu, (t >> 20) & 0x3Fu, (t >> 26) & 0x3Fu);
}

/* Copies a NUL-terminated field of `size` bytes into `out` (at least size + 1
   bytes), replacing commas and line ends so that the line stays one line. */
static void CleanText(const char* field, size_t size, char* out) {
  size_t i = 0;
  for (; i < size && field[i] != '\0'; ++i) {
    char c = field[i];
    out[i] = (c == ',' || c == '\r' || c == '\n') ? ' ' : c;
  }
  out[i] = '\0';
}

/* Stores a snprintf result as the output length; 1 (drop) when it did not fit. */
static int32_t Finish(int n, int32_t capacity, int32_t* length) {
  if (n < 0 || n >= capacity) return 1;
  *length = n;
  return 0;
}

PLUGIN_EXPORT int32_t TAGENT_Initialize(void) { return 0; }

PLUGIN_EXPORT int32_t TAGENT_Finalize(void) { return 0; }

PLUGIN_EXPORT int32_t TAGENT_PackGPSData(QueueItem* item, char* buffer, int32_t capacity, int32_t* length) {
  VehicleStatusRecord r;
  char time[15];
  int valid;
  memcpy(&r, item->record, sizeof(r));
  FormatTime(r.status.gpsTime, time);
  valid = (r.status.statusFlags & 1u) && r.status.longitude != 0 && r.status.latitude != 0 &&
          !(r.status.statusFlags2 & (1u << 18));
  return Finish(snprintf(buffer, (size_t)capacity, "$POS,%s,%s,%.6f,%.6f,%.1f,%u,%c\r\n", item->deviceId, time,
                         r.status.longitude / 1000000.0, r.status.latitude / 1000000.0,
                         (r.status.speedFuel & 0x3FFFu) / 10.0, r.status.directionWord & 0x1FFu, valid ? 'A' : 'V'),
                capacity, length);
}

PLUGIN_EXPORT int32_t TAGENT_PackAlarmData(QueueItem* item, char* buffer, int32_t capacity, int32_t* length) {
  VehicleAlarmRecord r;
  char time[15];
  char text[sizeof(r.alarmText) + 1];
  int code;
  memcpy(&r, item->record, sizeof(r));
  FormatTime(r.status.gpsTime, time);
  CleanText(r.alarmText, sizeof(r.alarmText), text);
  code = r.alarmType == 113 ? 11300 + r.alarmInfo : r.alarmType;
  return Finish(snprintf(buffer, (size_t)capacity, "$ALM,%s,%s,%d,%s\r\n", item->deviceId, time, code, text),
                capacity, length);
}

PLUGIN_EXPORT int32_t TAGENT_PackTransportData(QueueItem* item, char* buffer, int32_t capacity, int32_t* length) {
  PortDataRecord r;
  char data[sizeof(r.data) + 1];
  memcpy(&r, item->record, sizeof(r));
  CleanText(r.data, sizeof(r.data), data);
  return Finish(snprintf(buffer, (size_t)capacity, "$DAT,%s,%u,%u,%s\r\n", item->deviceId, (unsigned)r.dataType,
                         (unsigned)r.dataParam, data),
                capacity, length);
}
