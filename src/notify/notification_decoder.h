// Decoding of the notification channel's messages into host records: JT/T 808
// position reports become status records, alarm notices carry an alarm
// record. Both are queued like the host's own records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/thread.h"
#include "larkway/larkway_raveder.h"
#include "notify/notification_sink.h"
#include "notify/redis_subscribe_channel.h"

namespace larkway {

// Message types handled.
inline constexpr uint32_t kNotifyPositionReport = 0x00000200;
inline constexpr uint32_t kNotifyAlarmNotice = 0x04000001;

// Layout of a notification message (little-endian, packed): type at 4, whole
// length (header included) at 12, the device id text from 16, the body from 98.
inline constexpr size_t kNotifyHeaderSize = 16;
inline constexpr size_t kNotifyTypeOffset = 4;
inline constexpr size_t kNotifyLengthOffset = 12;
inline constexpr size_t kNotifyDeviceIdOffset = 16;
inline constexpr size_t kNotifyBodyOffset = 98;

// A position report body: the fixed part, then additional items.
inline constexpr int32_t kPositionFixedSize = 88;
// The scratch block the additional items are copied into.
inline constexpr size_t kExtraItemBlockSize = 765;

// Handler arguments: where the records go, the device id area (message offset 16), the message, its
// type, its body (null when the message is shorter than its 98-byte header)
// and the body length (message length - 98, negative for short messages).
using NotificationHandler = int (*)(const NotificationRoad& road, const char* deviceIdArea, const char* message, uint32_t type, const char* body,
                                    int32_t bodyLength);

// Decodes every pending buffer of `channel` and gives it back (GiveBack);
// 1 when a batch was taken. With nothing pending it waits up to 1000 ms: a
// worker (`waiter` other than the channel) until a buffer is pending or its
// own stop is requested, the channel thread in its own stop-aware sleep.
int ProcessPending(CRedisSubscribeChannel& channel, xThread* waiter = nullptr);
inline constexpr uint32_t kProcessPendingWaitMs = 1000;
// A worker's wait when nothing is pending. Workers are woken when a buffer
// arrives and when they are told to stop, so the wait only bounds how long an
// idle worker sleeps; a long one keeps twenty idle workers from waking twenty
// times a second.
inline constexpr uint32_t kWorkerIdleWaitMs = 10000;

// Walks the messages of one buffer and hands each known type to its handler.
// The walk ends at a message that does not fit in the rest of the buffer or
// whose length is below its 16-byte header.
// Decoded records go to the road's sink while its switch is on.
void DecodeBuffer(const MessageBuffer& buffer, const NotificationRoad& road);

int HandlePositionReport(const NotificationRoad& road, const char* deviceIdArea, const char* message, uint32_t type,
                         const char* body, int32_t bodyLength);
int HandleAlarmNotice(const NotificationRoad& road, const char* deviceIdArea, const char* message, uint32_t type,
                      const char* body, int32_t bodyLength);

// Copies an additional item's value to its place in the extra item block;
// items of ids without a place are ignored. `length` is at most 255.
void CopyExtraItem(uint8_t (&block)[kExtraItemBlockSize], uint8_t id, const char* value, uint8_t length);

// Fills the zeroed `record` (its device id aside) from a position body of at
// least 88 bytes and the extra item block.
void BuildStatusRecord(const char* body, const uint8_t (&block)[kExtraItemBlockSize], VehicleStatusRecord& record,
                       uint32_t historyFlag);

// A decoding worker: decodes pending buffers of its channel until stopped.
class CProcessDataThread : public xThread {
 public:
  explicit CProcessDataThread(CRedisSubscribeChannel& channel) : channel_(channel) {}
  ~CProcessDataThread() override = default;

 protected:
  uint32_t Execute() override;

 private:
  CRedisSubscribeChannel& channel_;
};

}  // namespace larkway
