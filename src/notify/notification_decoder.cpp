#include "notify/notification_decoder.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "base/console.h"
#include "base/text.h"

namespace larkway {

namespace {

// "部标平台报警分发,设备号：%s\n" in the GBK code page.
constexpr char kAlarmNoticeTrace[] =
    "\xB2\xBF\xB1\xEA\xC6\xBD\xCC\xA8\xB1\xA8\xBE\xAF\xB7\xD6\xB7\xA2,\xC9\xE8\xB1\xB8\xBA\xC5\xA3\xBA%s\n";

// ---- little-endian fields at any alignment ----------------------------------

template <typename T>
T Load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}
uint16_t U16(const char* p) { return Load<uint16_t>(p); }
uint32_t U32(const char* p) { return Load<uint32_t>(p); }
uint16_t U16(const uint8_t* p) { return Load<uint16_t>(reinterpret_cast<const char*>(p)); }
uint32_t U32(const uint8_t* p) { return Load<uint32_t>(reinterpret_cast<const char*>(p)); }

// Conversions toward zero with the results an x86-64 conversion instruction
// gives, without undefined behaviour: a NaN or a value outside the target
// range gives the lowest value of the target type.
int32_t TruncateToInt32(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}
int64_t TruncateToInt64(float value) {
  if (!(value >= -9223372036854775808.0f && value < 9223372036854775808.0f)) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// ---- message layout -----------------------------------------------------------

struct HandlerRow {
  uint32_t type;
  NotificationHandler handler;
};
constexpr HandlerRow kHandlers[] = {
    {kNotifyPositionReport, &HandlePositionReport},
    {kNotifyAlarmNotice, &HandleAlarmNotice},
};

// Position body offsets.
constexpr size_t kAlarmWord = 0;
constexpr size_t kStatusWord = 4;
constexpr size_t kLatitude = 8;
constexpr size_t kLongitude = 16;
constexpr size_t kAltitude = 24;
constexpr size_t kSpeed = 26;
constexpr size_t kDirection = 30;
constexpr size_t kTime = 32;  // year, month, day of week, day, hour, minute, second, ms
constexpr size_t kMustBeZero = 48;

// Where each additional item goes in the extra item block.
struct ExtraItemPlace {
  uint8_t id;
  uint16_t offset;
};
constexpr ExtraItemPlace kExtraItemPlaces[] = {
    {0x01, 0},  {0x02, 4},  {0x03, 6},  {0x04, 8},  {0x11, 10}, {0x12, 15}, {0x13, 21}, {0x14, 28}, {0x15, 32},
    {0x16, 36}, {0x17, 40}, {0x18, 42}, {0x25, 45}, {0x2A, 49}, {0x2B, 51}, {0x30, 55}, {0x31, 56},
};
static_assert(56 + 255 <= kExtraItemBlockSize, "the largest item at the last place fits the block");

// Block fields the record builder reads.
constexpr size_t kBlockMileage = 0;
constexpr size_t kBlockFuel = 4;
constexpr size_t kBlockTachographSpeed = 6;
constexpr size_t kBlockAreaDirection = 20;

constexpr uint32_t Bit(uint32_t word, unsigned bit) { return (word >> bit) & 1u; }

// statusFlags2 from the status word, the alarm word and the direction byte of
// the area/route item.
uint32_t MapStatusFlags2(uint32_t status, uint32_t alarm, uint8_t areaDirection) {
  uint32_t flags = 0;
  const bool overspeed = Bit(alarm, 1) != 0;
  if (areaDirection == 0) {
    flags |= 1u << 0;
    if (overspeed) flags |= 1u << 2;
  } else {
    flags |= 1u << 1;
    if (overspeed) flags |= 1u << 4;
  }
  if (status & ((1u << 13) | (1u << 14) | (1u << 15) | (1u << 16))) flags |= 1u << 13;
  if (Bit(status, 8) && Bit(status, 9)) flags |= 1u << 19;
  flags |= Bit(status, 4) << 20;
  flags |= Bit(status, 5) << 21;
  flags |= Bit(status, 10) << 22;
  flags |= Bit(status, 11) << 23;
  flags |= Bit(status, 12) << 24;
  return flags;
}

// alarmFlags from the alarm word: record bit <- alarm word bit.
constexpr struct {
  unsigned recordBit;
  unsigned alarmBit;
} kAlarmBits[] = {
    {3, 0},   {4, 1},   {5, 2},   {6, 3},   {7, 4},   {8, 5},   {9, 6},   {10, 9},  {11, 10}, {12, 11}, {13, 18},
    {14, 19}, {15, 20}, {16, 21}, {17, 22}, {18, 23}, {19, 24}, {20, 25}, {21, 26}, {22, 27}, {23, 28},
};

uint32_t MapAlarmFlags(uint32_t alarm) {
  uint32_t flags = 0;
  for (const auto& row : kAlarmBits) flags |= Bit(alarm, row.alarmBit) << row.recordBit;
  if (Bit(alarm, 29) || Bit(alarm, 30)) flags |= 1u << 24;
  return flags;
}

}  // namespace

// ---- batches and buffers ----------------------------------------------------

int ProcessPending(CRedisSubscribeChannel& channel, xThread* waiter) {
  MessageBuffer* buffer = channel.TakePending();
  if (buffer == nullptr) {
    if (waiter == nullptr || waiter == &channel)
      channel.SleepAlive(kProcessPendingWaitMs);
    else
      channel.WaitForPending(kWorkerIdleWaitMs, *waiter);
    return 0;
  }
  bool failed = false;
  while (buffer != nullptr) {
    MessageBuffer* next = buffer->next;
    if (!failed) {
      try {
        DecodeBuffer(*buffer, channel.Road());
      } catch (...) {
        // No memory for a queue item: the rest of the batch is not decoded,
        // but its buffers still go back to the pool.
        failed = true;
      }
    }
    channel.GiveBack(buffer);
    buffer = next;
  }
  return 1;
}

void DecodeBuffer(const MessageBuffer& buffer, const NotificationRoad& road) {
  int32_t n = buffer.length;
  if (n < 1) return;
  if (n > MessageBuffer::kDataSize) n = MessageBuffer::kDataSize;
  const size_t end = static_cast<size_t>(n);
  size_t offset = 0;
  while (offset < end) {
    const size_t rest = end - offset;
    NotificationCounters::Count(road.counters, &NotificationCounters::received);
    if (rest < kNotifyHeaderSize) {
      NotificationCounters::CountDrop(road.counters, NotificationCounters::Drop::kMalformed);
      return;
    }
    const char* message = buffer.data + offset;
    const uint32_t length = U32(message + kNotifyLengthOffset);
    // A length below the header would never move the walk on.
    if (length < kNotifyHeaderSize || rest < length) {
      NotificationCounters::CountDrop(road.counters, NotificationCounters::Drop::kMalformed);
      return;
    }
    const uint32_t type = U32(message + kNotifyTypeOffset);
    bool handled = false;
    for (const HandlerRow& row : kHandlers) {
      if (row.type != type) continue;
      const char* body = length >= kNotifyBodyOffset ? message + kNotifyBodyOffset : nullptr;
      row.handler(road, message + kNotifyDeviceIdOffset, message, type, body,
                  static_cast<int32_t>(length) - static_cast<int32_t>(kNotifyBodyOffset));
      handled = true;
      break;
    }
    if (!handled) NotificationCounters::CountDrop(road.counters, NotificationCounters::Drop::kForeignType);
    offset += length;
  }
}

// ---- position reports -------------------------------------------------------

void CopyExtraItem(uint8_t (&block)[kExtraItemBlockSize], uint8_t id, const char* value, uint8_t length) {
  for (const ExtraItemPlace& place : kExtraItemPlaces) {
    if (place.id != id) continue;
    if (length > 0) std::memcpy(block + place.offset, value, length);
    return;
  }
}

void BuildStatusRecord(const char* body, const uint8_t (&block)[kExtraItemBlockSize], VehicleStatusRecord& record,
                       uint32_t historyFlag) {
  const uint32_t alarm = U32(body + kAlarmWord);
  const uint32_t status = U32(body + kStatusWord);
  const double latitude = Load<double>(body + kLatitude);
  const double longitude = Load<double>(body + kLongitude);
  const uint16_t altitude = U16(body + kAltitude);
  const float speed = Load<float>(body + kSpeed);
  const uint16_t direction = U16(body + kDirection);
  const uint32_t year = U16(body + kTime + 0);
  const uint32_t month = U16(body + kTime + 2);
  const uint32_t day = U16(body + kTime + 6);
  const uint32_t hour = U16(body + kTime + 8);
  const uint32_t minute = U16(body + kTime + 10);
  const uint32_t second = U16(body + kTime + 12);

  const uint32_t mileage = U32(block + kBlockMileage);
  const uint32_t fuel = U16(block + kBlockFuel);
  const uint16_t tachographSpeed = U16(block + kBlockTachographSpeed);
  const uint8_t areaDirection = block[kBlockAreaDirection];

  StatusBlock& s = record.status;
  s.gpsTime = ((year - 16) & 63) | (month & 15) << 6 | (day & 31) << 10 | (hour & 31) << 15 | (minute & 63) << 20 |
              (second & 63) << 26;
  const float speedTenths = speed * 10.0f;
  s.speedFuel = (static_cast<uint32_t>(TruncateToInt64(speedTenths)) & 0x3FFF) | fuel << 14;
  s.mileage = (mileage / 10) * 1000;
  s.directionWord = (direction & 0x1FFu) | 0xF000u | (static_cast<uint32_t>(tachographSpeed) & 0x3FFF) << 16;
  s.statusFlags = Bit(status, 1) | Bit(status, 0) << 1 | (historyFlag & 1u) << 15;
  s.statusFlags2 = MapStatusFlags2(status, alarm, areaDirection);
  s.alarmFlags = MapAlarmFlags(alarm);
  s.longitude = s.longitude2 = TruncateToInt32(longitude * 1000000.0);
  s.latitude = s.latitude2 = TruncateToInt32(latitude * 1000000.0);
  s.altitude = altitude;
  s.extraValue = tachographSpeed;
  s.recordFlags = 1;
}

int HandlePositionReport(const NotificationRoad& road, const char* deviceIdArea, const char* message, uint32_t type,
                         const char* body, int32_t bodyLength) {
  using Drop = NotificationCounters::Drop;
  if (!road.SwitchedOn()) return NotificationCounters::CountDrop(road.counters, Drop::kSwitchedOff), 1;
  if (body == nullptr || bodyLength < kPositionFixedSize)
    return NotificationCounters::CountDrop(road.counters, Drop::kMalformed), 1;
  // Reports without a position fix, or with a non-zero word at 48, are not positions.
  if (Bit(U32(body + kStatusWord), 1) == 0 || U32(body + kMustBeZero) != 0)
    return NotificationCounters::CountDrop(road.counters, Drop::kNoFix), 1;

  uint8_t block[kExtraItemBlockSize] = {};
  int32_t offset = kPositionFixedSize;
  while (offset < bodyLength) {
    // An item whose id, length or value bytes run past the body ends the walk
    // and is not copied: a partial value would be a wrong value.
    if (bodyLength - offset < 2) break;
    const uint8_t id = static_cast<uint8_t>(body[offset]);
    const uint8_t length = static_cast<uint8_t>(body[offset + 1]);
    if (bodyLength - offset - 2 < length) break;
    CopyExtraItem(block, id, body + offset + 2, length);
    offset += 2 + length;
  }

  VehicleStatusRecord record;
  std::memset(&record, 0, sizeof(record));
  // The id with its NUL must fit the 32-byte field; a longer one could name
  // another device once cut, so the report is dropped.
  const void* nul = std::memchr(deviceIdArea, '\0', sizeof(record.deviceId));
  if (nul == nullptr) return NotificationCounters::CountDrop(road.counters, Drop::kMalformed), 1;
  std::memcpy(record.deviceId, deviceIdArea, static_cast<size_t>(static_cast<const char*>(nul) - deviceIdArea) + 1);

  BuildStatusRecord(body, block, record, 0);
  if (road.sink != nullptr) road.sink->DeliverStatus(record);
  NotificationCounters::Count(road.counters, &NotificationCounters::decoded);
  return 1;
}

// ---- alarm notices ----------------------------------------------------------

int HandleAlarmNotice(const NotificationRoad& road, const char* deviceIdArea, const char* message, uint32_t type,
                      const char* body, int32_t bodyLength) {
  using Drop = NotificationCounters::Drop;
  if (!road.SwitchedOn()) return NotificationCounters::CountDrop(road.counters, Drop::kSwitchedOff), 1;
  // A body shorter than a whole alarm record is dropped.
  if (body == nullptr || bodyLength < static_cast<int32_t>(sizeof(VehicleAlarmRecord)))
    return NotificationCounters::CountDrop(road.counters, Drop::kMalformed), 1;
  VehicleAlarmRecord record;
  std::memcpy(&record, body, sizeof(record));
  char deviceId[32];
  CopyDeviceId(deviceId, record.deviceId);
  ConsoleTrace(kAlarmNoticeTrace, deviceId);
  if (road.sink != nullptr) road.sink->DeliverAlarm(record);
  NotificationCounters::Count(road.counters, &NotificationCounters::decoded);
  return 1;
}

// ---- workers ----------------------------------------------------------------

uint32_t CProcessDataThread::Execute() {
  while (!IsStopping()) ProcessPending(channel_, this);
  return 0;
}

}  // namespace larkway
