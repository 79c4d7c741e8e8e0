// The library's metrics: its figures at one moment as the families of the
// Prometheus text format (names and meanings: README, "Metrics"). Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "sender/sender_figures.h"

namespace larkway {

// The library-wide figures, monotonic from LARKWAY_Initialize.
struct LibraryFigures {
  uint64_t handedOver[3] = {};  // by kind: status, alarm, port data
  uint64_t ingestionDropped = 0;
  uint64_t withoutSender = 0;
  uint64_t notificationsReceived = 0;
  uint64_t notificationsDecoded = 0;
  uint64_t notificationsDropped[4] = {};  // malformed, no fix, foreign type, switched off
  uint64_t nameHits = 0;
  uint64_t nameMisses = 0;
  uint64_t nameDatabaseErrors = 0;
  uint64_t threadFailures = 0;
  double startTimeSeconds = 0;  // Unix time of LARKWAY_Initialize
  std::string version;
};

MetricsSnapshot BuildMetricsSnapshot(const LibraryFigures& library, const std::vector<SenderFigures>& senders);

}  // namespace larkway
