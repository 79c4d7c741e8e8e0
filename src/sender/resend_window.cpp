#include "sender/resend_window.h"

#include <algorithm>
#include <cstring>

#include "larkway/larkway_raveder.h"
#include "sender/item_pool.h"

namespace larkway {

namespace {

constexpr size_t kHeaderBytes = offsetof(QueueItem, record);

// The bytes of an item of `kind` that may be other than zero.
size_t MeaningfulBytes(uint32_t kind) {
  switch (kind) {
    case QUEUE_ITEM_STATUS:
      return kHeaderBytes + sizeof(VehicleStatusRecord);
    case QUEUE_ITEM_ALARM:
      return kHeaderBytes + sizeof(VehicleAlarmRecord);
    case QUEUE_ITEM_PORT_DATA:
      return kHeaderBytes + sizeof(PortDataRecord);
    default:
      return sizeof(QueueItem);
  }
}

bool AllZero(const unsigned char* p, size_t n) {
  // Eight bytes a step; the tail of a queue item is zero nearly always.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    any |= v;
  }
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

}  // namespace

void ResendWindow::PackItem(const QueueItem& item, std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&item);
  size_t length = MeaningfulBytes(item.kind);
  // An item with bytes beyond its record (none that the library makes) is
  // kept whole: the window gives back exactly what it was given.
  if (length < sizeof(QueueItem) && !AllZero(bytes + length, sizeof(QueueItem) - length)) length = sizeof(QueueItem);
  const uint16_t n = static_cast<uint16_t>(length);
  out.append(reinterpret_cast<const char*>(&n), sizeof(n));
  out.append(reinterpret_cast<const char*>(bytes), length);
}

bool ResendWindow::UnpackItem(const std::string& in, size_t& pos, QueueItem& item) {
  uint16_t n = 0;
  if (in.size() - pos < sizeof(n)) return false;
  std::memcpy(&n, in.data() + pos, sizeof(n));
  if (n > sizeof(QueueItem) || in.size() - pos - sizeof(n) < n) return false;
  auto* bytes = reinterpret_cast<unsigned char*>(&item);
  std::memcpy(bytes, in.data() + pos + sizeof(n), n);
  std::memset(bytes + n, 0, sizeof(QueueItem) - n);
  pos += sizeof(n) + n;
  return true;
}

void ResendWindow::Add(std::string&& text, std::list<QueueItem>& items, uint64_t nowMs, QueueItemPool& pool) {
  bytes_ += text.size();
  items_ += items.size();
  // Small batches (a MaxPackage of 1) join the newest one kept, so that the
  // window's own work is per some dozens of items, not per item.
  if (!batches_.empty() && batches_.back().count < kJoinBelow && nowMs - batches_.back().firstMs < kJoinWithinMs) {
    Batch& newest = batches_.back();
    newest.text += text;
    text.clear();
    for (const QueueItem& item : items) PackItem(item, newest.items);
    newest.count += items.size();
    newest.writtenMs = nowMs;
  } else {
    Batch batch;
    batch.count = items.size();
    batch.text = std::move(text);
    batch.items.swap(spareItems_);
    batch.items.clear();
    for (const QueueItem& item : items) PackItem(item, batch.items);
    batch.firstMs = batch.writtenMs = nowMs;
    batches_.push_back(std::move(batch));
  }
  pool.Put(items);
  while (batches_.size() > 1) {
    const Batch& oldest = batches_.front();
    const bool old = nowMs - oldest.writtenMs >= keepMs_;
    const bool coveredByNewer = bytes_ - oldest.text.size() >= keepBytes_;
    if (!(old && coveredByNewer) && items_ <= kMaxItems) break;
    PopFront();
  }
}

void ResendWindow::PopFront() {
  Batch& oldest = batches_.front();
  bytes_ -= oldest.text.size();
  items_ -= oldest.count;
  if (oldest.text.capacity() > spare_.capacity()) spare_.swap(oldest.text);
  if (oldest.items.capacity() > spareItems_.capacity()) spareItems_.swap(oldest.items);
  batches_.pop_front();
}

void ResendWindow::TakeAllBefore(std::string& text, std::list<QueueItem>& items, QueueItemPool& pool) {
  if (batches_.empty()) return;
  std::string all;
  all.reserve(bytes_ + text.size());
  std::list<QueueItem> allItems;
  for (Batch& b : batches_) {
    all += b.text;
    size_t pos = 0;
    for (size_t i = 0; i < b.count; ++i) {
      pool.Get(allItems);
      UnpackItem(b.items, pos, allItems.back());
    }
  }
  all += text;
  allItems.splice(allItems.end(), items);
  text.swap(all);
  items.swap(allItems);
  Clear();
}

void ResendWindow::Clear() {
  while (!batches_.empty()) PopFront();
}

}  // namespace larkway
