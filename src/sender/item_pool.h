// Spare queue nodes. Every record the library accepts lives in one list node
// from the ingestion queue to the end of its sender's batch; the threads that
// free nodes (senders, the dispatcher) are not the ones that allocate them
// (host threads, notification decoders), which makes the allocator pass them
// between threads under its arena locks. Finished nodes come back here and
// the next enqueue reuses them instead.
#pragma once

#include <cstddef>
#include <list>

#include "base/thread.h"
#include "larkway/larkway_plugin.h"

namespace larkway {

// The running library has one pool (RunningLibrary owns it); a queue made on
// its own (tests, tools) has a pool of its own. Nodes may move between lists
// of different pools: a node is a plain list node.
//
// Threads: host threads and notification decoders get nodes (through the
// ingestion queue), senders and the dispatcher put them back; mutex_ guards
// spare_.
class QueueItemPool {
 public:
  // Spare nodes kept at most (about 3.5 MB); what comes back beyond this is
  // freed.
  static constexpr size_t kMaxSpare = 4096;

  // Appends one node to `out`: a spare one when there is one, else a new one.
  // The item's bytes are left as they were: the caller writes all of them.
  void Get(std::list<QueueItem>& out);
  // Takes every node of `items` for reuse (`items` ends empty).
  void Put(std::list<QueueItem>& items);

  size_t SpareCount();

 private:
  Mutex mutex_;
  std::list<QueueItem> spare_ LARKWAY_GUARDED_BY(mutex_);
};

}  // namespace larkway
