/*
 * Filters the records offered to one sender and holds the accepted ones until its thread takes
 * them. An offer checks the device table, then the kind's switch and its type table. Append
 * readies the item's node outside lock_, either the caller's own node or a copy in a pool node.
 * Under lock_ it stores the item's position, then splices the node onto queue_. Nodes dropped by
 * the cap go back to the pool only after lock_ is released. The sender's thread splices batches
 * off the front and may splice them back with ReturnToFront.
 */
#include "sender/sender_queue.h"

#include <cstring>
#include <iterator>

#include "base/console.h"
#include "base/text.h"
#include "format/port_alarm_command.h"

namespace larkway {

namespace {

// "部标设备数据转发，设备号：%s\n" in the GBK code page.
constexpr char kPushTrace[] =
    "\xB2\xBF\xB1\xEA\xC9\xE8\xB1\xB8\xCA\xFD\xBE\xDD\xD7\xAA\xB7\xA2\xA3\xAC\xC9\xE8\xB1\xB8\xBA\xC5\xA3\xBA%s\n";

std::string_view DeviceIdOf(const QueueItem& item) { return FieldText(item.deviceId, sizeof(item.deviceId)); }

}  // namespace

SenderQueue::~SenderQueue() = default;

// A given pool replaces the queue's own, which is then freed; without one, pool_ keeps pointing at
// ownPool_.
void SenderQueue::Configure(const ServerSettings& settings, LastPositions* positions, QueueItemPool* pool) {
  if (pool != nullptr) {
    pool_ = pool;
    ownPool_.reset();
  }
  sendStatus_ = settings.SendStatus;
  sendAlarm_ = settings.SendAlarm;
  sendPortData_ = settings.SendTransparentPortData;
  positions_ = positions;
  ParseDeviceList(ToAnsi(settings.DeviceIDs), deviceRanges_, allDevices_);
  ParseTypeList(settings.AlarmTypes, alarmTypes_, allAlarmTypes_);
  ParseTypeList(settings.TransparentPortDataTypes, dataTypes_, allDataTypes_);
}

// The queued flag is discarded: the result tells only whether the device matched.
bool SenderQueue::Offer(const QueueItem& item) {
  bool queued = false;
  return OfferFrom(item, NodeSource{}, queued);
}

bool SenderQueue::Offer(std::list<QueueItem>& source, std::list<QueueItem>::iterator at, bool& taken) {
  return OfferFrom(*at, NodeSource{&source, at}, taken);
}

bool SenderQueue::OfferFrom(const QueueItem& item, NodeSource from, bool& queued) {
  queued = false;
  // The device filter comes first, so an unserved device's item returns false whatever its kind;
  // allDevices_ skips the match.
  if (!allDevices_ && !MatchDevice(deviceRanges_, DeviceIdOf(item))) return false;
  switch (item.kind) {
    case QUEUE_ITEM_STATUS:
      queued = PushStatus(item, from);
      break;
    case QUEUE_ITEM_ALARM:
      queued = PushAlarm(item, from);
      break;
    case QUEUE_ITEM_PORT_DATA:
      queued = PushPortData(item, from);
      break;
    // Unknown kinds are not queued, yet the call still returns true because the device matched.
    default:
      break;
  }
  return true;
}

template <typename UnderLock>
void SenderQueue::Append(const QueueItem& item, NodeSource from, UnderLock&& underLock) {
  // Read before the node moves: once queued, the item belongs to the sender.
  const uint32_t kind = item.kind;
  // The node is made ready before the lock is taken: the source's own node,
  // or a copy of the item.
  std::list<QueueItem> copy;
  // Get leaves the node's bytes as they were, so the whole item is assigned over them; from then
  // points into the local list, so AppendLocked always splices.
  if (from.source == nullptr) {
    pool_->Get(copy);
    copy.back() = item;
    from = NodeSource{&copy, copy.begin()};
  }
  std::list<QueueItem> dropped;  // given back after the lock is released
  {
    MutexLock guard(lock_);
    // underLock runs before the splice under the same lock, so positions are stored in the same
    // order as the items are queued.
    underLock();
    AppendLocked(from, dropped);
  }
  // Returning nodes after unlocking keeps the pool's mutex from being taken while lock_ is held.
  pool_->Put(dropped);
  // Kinds outside 1 to 3 are queued but not counted.
  if (kind >= 1 && kind <= 3) accepted_[kind - 1].fetch_add(1, std::memory_order_relaxed);
  itemQueued_.Set();
}

void SenderQueue::StorePosition(std::string_view deviceId, const StatusBlock& block) {
  if (positions_ != nullptr) positions_->StorePosition(deviceId, block);
}

bool SenderQueue::PushStatus(const QueueItem& item, NodeSource from) {
  if (!sendStatus_) return false;
  const std::string_view id = DeviceIdOf(item);
  StatusBlock block;
  // The block is copied out before Append: once queued, the node belongs to the sender's thread.
  std::memcpy(&block, item.record + offsetof(VehicleStatusRecord, status), sizeof(block));
  Append(item, from, [&] {
    // The std::string copy gives %s a NUL-terminated id.
    if (id.size() >= kTraceIdLength) ConsoleTrace(kPushTrace, std::string(id).c_str());
    StorePosition(id, block);
  });
  return true;
}

bool SenderQueue::PushAlarm(const QueueItem& item, NodeSource from) {
  if (!sendAlarm_) return false;
  VehicleAlarmRecord record;
  std::memcpy(&record, item.record, sizeof(record));
  if (!allAlarmTypes_ && !MatchType(alarmTypes_, static_cast<uint32_t>(AlarmCode(record)))) return false;
  const std::string_view id = DeviceIdOf(item);
  Append(item, from, [&] { StorePosition(id, record.status); });
  return true;
}

bool SenderQueue::PushPortData(const QueueItem& item, NodeSource from) {
  if (!sendPortData_) return false;
  uint32_t dataType = 0;
  std::memcpy(&dataType, item.record + offsetof(PortDataRecord, dataType), sizeof(dataType));
  if (!allDataTypes_ && !MatchType(dataTypes_, dataType)) return false;
  Append(item, from, [] {});
  return true;
}

void SenderQueue::AppendLocked(NodeSource node, std::list<QueueItem>& dropped) {
  // The check precedes the append: at 30000 nothing is dropped and the count becomes 30001; the
  // next push drops the front, returning to 30000, then appends, back to 30001.
  if (queueCount_ > kCap && !queue_.empty()) {
    const uint32_t kind = queue_.front().kind;
    dropped.splice(dropped.end(), queue_, queue_.begin());
    --queueCount_;
    if (kind >= 1 && kind <= 3) overflowDrops_[kind - 1].fetch_add(1, std::memory_order_relaxed);
  }
  queue_.splice(queue_.end(), *node.source, node.at);
  ++queueCount_;
}

size_t SenderQueue::TakeBatch(int32_t maxItems, std::list<QueueItem>& out) {
  // A maxItems of 0 or less is treated as 1.
  const size_t limit = maxItems < 1 ? 1 : static_cast<size_t>(maxItems);
  MutexLock guard(lock_);
  // The nodes move as one range: the whole queue when it fits.
  const size_t taken = queueCount_ < limit ? queueCount_ : limit;
  // When everything fits, the whole list moves, so there is no walk to the range's end; e.g. 5
  // queued with a limit of 64 moves all 5, while 100 queued moves the first 64.
  if (taken == queueCount_)
    out.splice(out.end(), queue_);
  else
    out.splice(out.end(), queue_, queue_.begin(), std::next(queue_.begin(), static_cast<std::ptrdiff_t>(taken)));
  queueCount_ -= taken;
  return taken;
}

void SenderQueue::ReturnToFront(std::list<QueueItem>& items) {
  std::list<QueueItem> dropped;
  {
    MutexLock guard(lock_);
    queueCount_ += items.size();
    queue_.splice(queue_.begin(), items);
    // Returned items sit at the front, so they are the first dropped: 30000 queued plus 10
    // returned gives 30010, and the 9 oldest returned ones go.
    while (queueCount_ > kCap + 1) {
      const uint32_t kind = queue_.front().kind;
      dropped.splice(dropped.end(), queue_, queue_.begin());
      --queueCount_;
      if (kind >= 1 && kind <= 3) overflowDrops_[kind - 1].fetch_add(1, std::memory_order_relaxed);
    }
  }
  pool_->Put(dropped);
}

size_t SenderQueue::QueuedCount() {
  MutexLock guard(lock_);
  return queueCount_;
}

// Kinds 1 to 3 map to indexes 0 to 2; any other kind reads as 0.
uint64_t SenderQueue::Accepted(uint32_t kind) const {
  if (kind < 1 || kind > 3) return 0;
  return accepted_[kind - 1].load(std::memory_order_relaxed);
}

uint64_t SenderQueue::OverflowDrops(uint32_t kind) const {
  if (kind < 1 || kind > 3) return 0;
  return overflowDrops_[kind - 1].load(std::memory_order_relaxed);
}

}  // namespace larkway
