// What a connection wrote lately, kept with its items so that the next
// connection can write it again when this one breaks. A server's system
// acknowledges bytes that the server itself may never read (it closes, or
// dies, with them unread), and nothing in TCP tells the sender how many: so
// with the spool on, a broken connection costs a bounded number of commands
// written twice instead of commands lost.
//
// The items are kept packed, not as queue nodes: an item's bytes up to the
// end of its kind's record (the rest of a queue item is zero), so that the
// window is a few hundred kilobytes where the nodes would be megabytes, and
// the nodes go back to the pool at once, to be reused while still in the
// processor's cache.
//
// Not thread-safe: it belongs to the sender's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "larkway/larkway_plugin.h"

namespace larkway {

class QueueItemPool;

class ResendWindow {
 public:
  // However long and big the window is set, it holds at most this many
  // items (the oldest batches go first).
  static constexpr size_t kMaxItems = 4096;
  // A batch of fewer items than this, begun less than kJoinWithinMs ago,
  // takes the next one in (they are kept, written again and let go
  // together): at high rates of small batches the window's own work is per
  // some dozens of items, and at low rates every batch keeps its own age.
  static constexpr size_t kJoinBelow = 32;
  static constexpr uint64_t kJoinWithinMs = 50;

  // A batch is kept while it is younger than `keepMs` or among the newest
  // `keepBytes` written, whichever keeps more.
  void Configure(uint64_t keepMs, uint64_t keepBytes) {
    keepMs_ = keepMs;
    keepBytes_ = keepBytes;
  }

  // Keeps a batch written at `nowMs`: its text, and its items, whose nodes
  // go back to `pool` (`items` ends empty). Batches that fall out of the
  // window go.
  void Add(std::string&& text, std::list<QueueItem>& items, uint64_t nowMs, QueueItemPool& pool);
  // Puts every batch kept, oldest first, before `text` and `items` (nodes
  // from `pool`), and empties the window.
  void TakeAllBefore(std::string& text, std::list<QueueItem>& items, QueueItemPool& pool);
  void Clear();
  // Swaps `text` with the emptied buffer of a batch that left the window (its
  // capacity kept), so that writing does not allocate a buffer per batch.
  void TakeSpareText(std::string& text) {
    spare_.clear();
    text.swap(spare_);
  }

  bool empty() const { return batches_.empty(); }
  uint64_t Bytes() const { return bytes_; }
  size_t Items() const { return items_; }

  // An item's packed bytes appended to `out`, and read back from `in` (at
  // `pos`, which moves past them); false when `in` holds no whole item there.
  static void PackItem(const QueueItem& item, std::string& out);
  static bool UnpackItem(const std::string& in, size_t& pos, QueueItem& item);

 private:
  struct Batch {
    std::string text;
    std::string items;  // packed
    size_t count = 0;
    uint64_t firstMs = 0;    // when its first part was written
    uint64_t writtenMs = 0;  // when its last part was written
  };
  void PopFront();

  uint64_t keepMs_ = 0;
  uint64_t keepBytes_ = 0;
  std::deque<Batch> batches_;
  uint64_t bytes_ = 0;
  size_t items_ = 0;
  std::string spare_;       // the text buffer of the last batch that left
  std::string spareItems_;  // its packed items' buffer
};

}  // namespace larkway
