// What a connection wrote lately, kept with its items so that the next
// connection can write it again when this one breaks. A server's system
// acknowledges bytes that the server itself may never read (it closes, or
// dies, with them unread), and nothing in TCP tells the sender how many: so
// with the spool on, a broken connection costs a bounded number of commands
// written twice instead of commands lost.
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

  // A batch is kept while it is younger than `keepMs` or among the newest
  // `keepBytes` written, whichever keeps more.
  void Configure(uint64_t keepMs, uint64_t keepBytes) {
    keepMs_ = keepMs;
    keepBytes_ = keepBytes;
  }

  // Keeps a batch written at `nowMs`; batches that fall out of the window
  // give their items back to `pool`.
  void Add(std::string&& text, std::list<QueueItem>&& items, uint64_t nowMs, QueueItemPool& pool);
  // Puts every batch kept, oldest first, before `text` and `items`, and
  // empties the window.
  void TakeAllBefore(std::string& text, std::list<QueueItem>& items);
  void Clear(QueueItemPool& pool);
  // Swaps `text` with the emptied buffer of a batch that left the window (its
  // capacity kept), so that writing does not allocate a buffer per batch.
  void TakeSpareText(std::string& text) {
    spare_.clear();
    text.swap(spare_);
  }

  bool empty() const { return batches_.empty(); }
  uint64_t Bytes() const { return bytes_; }
  size_t Items() const { return items_; }

 private:
  struct Batch {
    std::string text;
    std::list<QueueItem> items;
    size_t count = 0;
    uint64_t writtenMs = 0;
  };
  void PopFront(QueueItemPool& pool);

  uint64_t keepMs_ = 0;
  uint64_t keepBytes_ = 0;
  std::deque<Batch> batches_;
  std::string spare_;  // the buffer of the last batch that left
  uint64_t bytes_ = 0;
  size_t items_ = 0;
};

}  // namespace larkway
