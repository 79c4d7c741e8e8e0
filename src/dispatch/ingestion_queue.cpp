#include "dispatch/ingestion_queue.h"

#include <cstring>

#include "base/console.h"
#include "base/text.h"

namespace larkway {

namespace {

// "加入转发队列，设备号：%s\n" in the GBK code page.
constexpr char kQueuedTrace[] =
    "\xBC\xD3\xC8\xEB\xD7\xAA\xB7\xA2\xB6\xD3\xC1\xD0\xA3\xAC\xC9\xE8\xB1\xB8\xBA\xC5\xA3\xBA%s\n";

// A list holding one zeroed item of the given kind. The node (a spare one when
// there is one) is made ready here, outside the queue lock, and later spliced
// into the queue without copying.
std::list<QueueItem> NewItem(QueueItemPool& pool, uint32_t kind) {
  std::list<QueueItem> node;
  pool.Get(node);
  std::memset(&node.front(), 0, sizeof(QueueItem));
  node.front().kind = kind;
  return node;
}

}  // namespace

IngestionQueue::IngestionQueue(QueueItemPool* pool)
    : ownPool_(pool == nullptr ? std::make_unique<QueueItemPool>() : nullptr),
      pool_(pool != nullptr ? pool : ownPool_.get()) {}

void IngestionQueue::EnqueueStatus(const VehicleStatusRecord* record) {
  if (record == nullptr) return;
  Node node = NewItem(*pool_, QUEUE_ITEM_STATUS);
  QueueItem& item = node.front();
  std::memcpy(item.record, record, sizeof(VehicleStatusRecord));
  CopyDeviceId(item.deviceId, record->deviceId);
  Append(node, true);
}

void IngestionQueue::EnqueueAlarm(const VehicleAlarmRecord* record) {
  if (record == nullptr) return;
  Node node = NewItem(*pool_, QUEUE_ITEM_ALARM);
  QueueItem& item = node.front();
  std::memcpy(item.record, record, sizeof(VehicleAlarmRecord));
  CopyDeviceId(item.deviceId, record->deviceId);
  Append(node, false);
}

void IngestionQueue::EnqueuePortData(const char* deviceId, const uint32_t* value, uint32_t dataType,
                                     uint32_t dataParam, const void* data) {
  if (deviceId == nullptr || value == nullptr || data == nullptr) return;
  Node node = NewItem(*pool_, QUEUE_ITEM_PORT_DATA);
  QueueItem& item = node.front();
  PortDataRecord port;
  std::memset(&port, 0, sizeof(port));
  CopyDeviceId(port.deviceId, deviceId);
  port.portValue = *value;
  port.dataType = dataType;
  port.dataParam = dataParam;
  std::memcpy(port.data, data, sizeof(port.data));
  std::memcpy(item.record, &port, sizeof(port));
  std::memcpy(item.deviceId, port.deviceId, sizeof(item.deviceId));
  Append(node, false);
}

void IngestionQueue::Append(Node& node, bool trace) {
  Node dropped;  // given back for reuse after the lock is released
  bool queued = false;
  // The device id is copied before the node joins the queue (the dispatcher
  // may take it at once); the trace is written after the lock is released.
  char traced[sizeof(QueueItem::deviceId)];
  traced[0] = '\0';
  if (trace && std::strlen(node.front().deviceId) >= kTraceIdLength)
    std::memcpy(traced, node.front().deviceId, sizeof(traced));
  const uint32_t kind = node.front().kind;
  {
    MutexLock guard(lock_);
    // Counted under the lock the record takes anyway: no lock, and no
    // contended line of its own, for the counters.
    if (kind >= 1 && kind <= 3)
      handedOver_[kind - 1].store(handedOver_[kind - 1].load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
    if (senderCount_ == 0) {
      dropped.splice(dropped.end(), node);
      withoutSender_.store(withoutSender_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      if (count_ > kBound && !items_.empty()) {
        dropped.splice(dropped.end(), items_, items_.begin());
        --count_;
        overflowDrops_.fetch_add(1, std::memory_order_relaxed);
      }
      items_.splice(items_.end(), node);
      ++count_;
      queued = true;
    }
  }
  if (queued && traced[0] != '\0') ConsoleTrace(kQueuedTrace, traced);
  pool_->Put(dropped);
  if (queued) itemQueued_.Set();
}

uint64_t IngestionQueue::HandedOver(uint32_t kind) const {
  if (kind < 1 || kind > 3) return 0;
  return handedOver_[kind - 1].load(std::memory_order_relaxed);
}

uint64_t IngestionQueue::WithoutSender() const { return withoutSender_.load(std::memory_order_relaxed); }

uint64_t IngestionQueue::TakeFront(QueueItem& item) {
  Node front;
  uint64_t n;
  {
    MutexLock guard(lock_);
    n = count_;
    if (n > 0 && !items_.empty()) {
      front.splice(front.end(), items_, items_.begin());
      --count_;
    }
  }
  if (!front.empty()) std::memcpy(&item, &front.front(), sizeof(QueueItem));
  return n;
}

uint64_t IngestionQueue::TakeAll(std::list<QueueItem>& out) {
  MutexLock guard(lock_);
  const uint64_t n = count_;
  out.splice(out.end(), items_);
  count_ = 0;
  return n;
}

void IngestionQueue::SetSenderCount(size_t count) {
  MutexLock guard(lock_);
  senderCount_ = count;
}

size_t IngestionQueue::SenderCount() {
  MutexLock guard(lock_);
  return senderCount_;
}

uint64_t IngestionQueue::Count() {
  MutexLock guard(lock_);
  return count_;
}

uint64_t IngestionQueue::OverflowDrops() { return overflowDrops_.load(std::memory_order_relaxed); }

}  // namespace larkway
