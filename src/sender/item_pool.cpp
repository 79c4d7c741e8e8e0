/*
 * Get moves one spare node into the caller's list, or makes a new one, and Put keeps returned
 * nodes for reuse up to kMaxSpare.
 */
#include "sender/item_pool.h"

#include "base/thread.h"

namespace larkway {


void QueueItemPool::Get(std::list<QueueItem>& out) {
  {
    MutexLock guard(mutex_);
    if (!spare_.empty()) {
      out.splice(out.end(), spare_, spare_.begin());
      return;
    }
  }
  out.emplace_back();
}

void QueueItemPool::Put(std::list<QueueItem>& items) {
  if (items.empty()) return;
  {
    MutexLock guard(mutex_);
    // Whole batches only: a batch that would pass kMaxSpare is freed entirely, even if part of it
    // would fit.
    if (spare_.size() + items.size() <= kMaxSpare) {
      spare_.splice(spare_.end(), items);
      return;
    }
  }
  items.clear();  // over the limit: freed outside the lock
}

size_t QueueItemPool::SpareCount() {
  MutexLock guard(mutex_);
  return spare_.size();
}

}  // namespace larkway
