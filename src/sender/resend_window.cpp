#include "sender/resend_window.h"

#include "sender/item_pool.h"

namespace larkway {

void ResendWindow::Add(std::string&& text, std::list<QueueItem>&& items, uint64_t nowMs, QueueItemPool& pool) {
  Batch batch;
  batch.count = items.size();
  batch.text = std::move(text);
  batch.items.splice(batch.items.end(), items);
  batch.writtenMs = nowMs;
  bytes_ += batch.text.size();
  items_ += batch.count;
  batches_.push_back(std::move(batch));
  while (batches_.size() > 1) {
    const Batch& oldest = batches_.front();
    const bool old = nowMs - oldest.writtenMs >= keepMs_;
    const bool coveredByNewer = bytes_ - oldest.text.size() >= keepBytes_;
    if (!(old && coveredByNewer) && items_ <= kMaxItems) break;
    PopFront(pool);
  }
}

void ResendWindow::PopFront(QueueItemPool& pool) {
  Batch& oldest = batches_.front();
  bytes_ -= oldest.text.size();
  items_ -= oldest.count;
  pool.Put(oldest.items);
  if (oldest.text.capacity() > spare_.capacity()) spare_.swap(oldest.text);
  batches_.pop_front();
}

void ResendWindow::TakeAllBefore(std::string& text, std::list<QueueItem>& items) {
  if (batches_.empty()) return;
  std::string all;
  all.reserve(bytes_ + text.size());
  std::list<QueueItem> allItems;
  for (Batch& b : batches_) {
    all += b.text;
    allItems.splice(allItems.end(), b.items);
  }
  all += text;
  allItems.splice(allItems.end(), items);
  text.swap(all);
  items.swap(allItems);
  batches_.clear();
  bytes_ = 0;
  items_ = 0;
}

void ResendWindow::Clear(QueueItemPool& pool) {
  while (!batches_.empty()) PopFront(pool);
}

}  // namespace larkway
