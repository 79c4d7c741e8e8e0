// One sender's figures at one moment, for the metrics: its counters, its
// state and the sizes of its queue and spool.
#pragma once

#include <cstdint>
#include <string>

namespace larkway {

struct SenderFigures {
  std::wstring section;  // the server section's name
  std::wstring host;
  int32_t port = 0;

  uint64_t accepted[3] = {};  // by kind: status, alarm, port data
  uint64_t commandsWritten = 0;
  uint64_t bytesWritten = 0;
  uint64_t batchesRewritten = 0;
  uint64_t droppedQueueCap = 0;
  uint64_t droppedSpoolCap = 0;
  uint64_t spooled = 0;
  uint64_t replayed = 0;
  uint64_t connectionAttempts = 0;
  uint64_t connectionFailures = 0;
  // By SenderCounters::End: server closed, write failed, heartbeat, stale cut, stop.
  uint64_t ended[5] = {};
  int state = 0;  // SenderCounters::State
  uint64_t queueItems = 0;
  uint64_t spoolItems = 0;
  int64_t msSinceWrite = -1;  // -1: never
  int64_t msSinceRead = -1;
  std::wstring lastError;  // empty: none
};

}  // namespace larkway
