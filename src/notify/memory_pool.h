// Pools of fixed-size records: a plain free list that grows in small steps,
// and a thread-safe wrapper that gives the memory back after a long idle spell.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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
template <typename Pool, typename Lock>
class CMTMemoryPool {
 public:
  using Item = typename Pool::Item;
  static constexpr int64_t kIdleReleaseMs = 180000;

  explicit CMTMemoryPool(size_t initialCount) : pool_(initialCount), lastAllocation_(GetTickMs()) {}
  virtual ~CMTMemoryPool() = default;
  CMTMemoryPool(const CMTMemoryPool&) = delete;
  CMTMemoryPool& operator=(const CMTMemoryPool&) = delete;

  // Never null; allocation failure raises the standard exception.
  Item* Alloc() {
    Item* item;
    {
      std::lock_guard<Lock> guard(lock_);
      item = pool_.Take();
    }
    lastAllocation_ = GetTickMs();
    return item;
  }

  void Free(Item* item) {
    if (item == nullptr) return;
    {
      std::lock_guard<Lock> guard(lock_);
      pool_.Put(item);
    }
    if (static_cast<int64_t>(GetTickMs() - lastAllocation_.load()) > kIdleReleaseMs) {
      std::lock_guard<Lock> guard(lock_);
      pool_.Clear();
    }
  }

  size_t FreeCount() {
    std::lock_guard<Lock> guard(lock_);
    return pool_.FreeCount();
  }

 private:
  Pool pool_;
  Lock lock_;
  std::atomic<uint64_t> lastAllocation_;
};

}  // namespace larkway
