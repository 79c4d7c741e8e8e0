// Pools of fixed-size records: a plain free list that grows in small steps,
// and a thread-safe wrapper that gives idle records back: the surplus of a
// burst on a timer, the whole free list after a long idle spell.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/thread.h"

namespace larkway {

// A free list of T. T carries the link itself (a member `next`, a T*), so a
// record on the free list costs nothing extra. Records handed out are not
// tracked: whoever takes one gives it back or deletes it.
template <typename T>
class CMemoryPool {
 public:
  using Item = T;
  static constexpr size_t kGrowthCount = 8;

  explicit CMemoryPool(size_t initialCount = 0) { Grow(initialCount); }
  virtual ~CMemoryPool() { Clear(); }
  CMemoryPool(const CMemoryPool&) = delete;
  CMemoryPool& operator=(const CMemoryPool&) = delete;

  // The first free record; the list grows by the growth count when it is
  // empty. Allocation failure raises the standard exception.
  T* Take() {
    if (freeList_ == nullptr) Grow(growthCount_);
    T* item = freeList_;
    freeList_ = item->next;
    item->next = nullptr;
    --freeCount_;
    return item;
  }

  // Puts the record at the front of the free list.
  void Put(T* item) {
    item->next = freeList_;
    freeList_ = item;
    ++freeCount_;
  }

  // Destroys up to `count` records from the front of the free list; returns
  // how many went.
  size_t Release(size_t count) {
    size_t released = 0;
    while (released < count && freeList_ != nullptr) {
      T* next = freeList_->next;
      delete freeList_;
      freeList_ = next;
      --freeCount_;
      ++released;
    }
    return released;
  }

  // Destroys every record on the free list.
  void Clear() {
    while (freeList_ != nullptr) {
      T* next = freeList_->next;
      delete freeList_;
      freeList_ = next;
    }
    freeCount_ = 0;
  }

  size_t FreeCount() const { return freeCount_; }

 private:
  void Grow(size_t count) {
    for (size_t i = 0; i < count; ++i) Put(new T);
  }

  T* freeList_ = nullptr;
  size_t growthCount_ = kGrowthCount;
  size_t freeCount_ = 0;
};

// A Pool shared by many threads under one lock. Once no record has been
// allocated for kIdleReleaseMs, the next Free destroys the whole free list;
// the next Alloc grows it again.
//
// A burst leaves the free list as long as the burst was deep, and nothing
// frees after it, so the rule above never fires for it. ReleaseIdle, called
// on a timer by the pool's user, gives back the records that stayed on the
// free list through a whole kTrimIntervalMs: the fewest free records seen
// since the last trim were not needed by anybody, and those beyond the
// initial count are destroyed.
//
// Threads: any thread allocates, frees and trims; lock_ guards pool_ and
// lowWater_ (a Mutex or an xCriticalSection; nothing done under it takes it
// again). The two ticks are atomics, read and written without it.
template <typename Pool, typename Lock>
class CMTMemoryPool {
 public:
  using Item = typename Pool::Item;
  static constexpr int64_t kIdleReleaseMs = 180000;
  static constexpr int64_t kTrimIntervalMs = 10000;

  explicit CMTMemoryPool(size_t initialCount)
      : pool_(initialCount), keep_(initialCount), lowWater_(initialCount), lastAllocation_(GetTickMs()),
        lastTrim_(GetTickMs()) {}
  virtual ~CMTMemoryPool() = default;
  CMTMemoryPool(const CMTMemoryPool&) = delete;
  CMTMemoryPool& operator=(const CMTMemoryPool&) = delete;

  // Never null; allocation failure raises the standard exception.
  Item* Alloc() {
    Item* item;
    {
      ScopedLock<Lock> guard(lock_);
      item = pool_.Take();
      if (pool_.FreeCount() < lowWater_) lowWater_ = pool_.FreeCount();
    }
    lastAllocation_ = GetTickMs();
    return item;
  }

  void Free(Item* item) {
    if (item == nullptr) return;
    {
      ScopedLock<Lock> guard(lock_);
      pool_.Put(item);
    }
    if (static_cast<int64_t>(GetTickMs() - lastAllocation_.load()) > kIdleReleaseMs) {
      ScopedLock<Lock> guard(lock_);
      pool_.Clear();
      lowWater_ = 0;
    }
  }

  // At most once per kTrimIntervalMs: destroys the free records beyond the
  // initial count that no Alloc needed since the last trim. Returns how many
  // went (0 also when the interval has not passed yet).
  size_t ReleaseIdle() {
    const uint64_t now = GetTickMs();
    if (static_cast<int64_t>(now - lastTrim_.load()) < kTrimIntervalMs) return 0;
    ScopedLock<Lock> guard(lock_);
    if (static_cast<int64_t>(now - lastTrim_.load()) < kTrimIntervalMs) return 0;  // another caller was first
    lastTrim_ = now;
    const size_t free = pool_.FreeCount();
    size_t surplus = free > keep_ ? free - keep_ : 0;
    if (surplus > lowWater_) surplus = lowWater_;
    const size_t released = pool_.Release(surplus);
    lowWater_ = pool_.FreeCount();
    return released;
  }

  // Destroys the whole free list now; returns how many went. The next Alloc
  // grows it again.
  size_t ReleaseAll() {
    ScopedLock<Lock> guard(lock_);
    const size_t released = pool_.FreeCount();
    pool_.Clear();
    lowWater_ = 0;
    return released;
  }

  size_t FreeCount() {
    ScopedLock<Lock> guard(lock_);
    return pool_.FreeCount();
  }

 private:
  Pool pool_ LARKWAY_GUARDED_BY(lock_);
  Lock lock_;
  const size_t keep_;                           // free records a trim leaves in place
  size_t lowWater_ LARKWAY_GUARDED_BY(lock_);  // fewest free records since the last trim
  std::atomic<uint64_t> lastAllocation_;
  std::atomic<uint64_t> lastTrim_;
};

}  // namespace larkway
