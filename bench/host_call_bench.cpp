// Host call cost: LARKWAY_TranVehiStatus per call, from one and from two host
// threads, with the library loaded by path, one sender connected to a
// loopback sink that reads everything. Baseline: the floor of what a call has
// to do, a push of an 836-byte item into a locked list (lock, one node
// allocation, a copy), under the same bound of 3001 items.
#include <array>
#include <cstring>
#include <list>
#include <mutex>

#include "bench_support.h"
#include "dispatch/ingestion_queue.h"
#include "gbench_compare.h"
#include "library_host.h"

namespace larkway::bench {
namespace {

using larkway::testing::LibraryHost;

LibraryHost* g_host = nullptr;

void LibraryTranVehiStatus(benchmark::State& state) {
  const VehicleStatusRecord record = larkway::testing::MakeStatus("BENCH0" + std::to_string(state.thread_index()));
  for (auto _ : state) g_host->SendStatus(record);
  state.SetItemsProcessed(state.iterations());
}

// The floor: the same item size, the same bound, a std::mutex.
struct Floor {
  using Item = std::array<char, 836>;
  std::mutex mutex;
  std::list<Item> items;
  size_t count = 0;
};
Floor g_floor;

void FloorLockedListPush(benchmark::State& state) {
  Floor::Item item{};
  std::memcpy(item.data() + 4, "BENCH00", 8);
  for (auto _ : state) {
    std::list<Floor::Item> node;
    node.push_back(item);  // the node allocation and the copy
    std::list<Floor::Item> dropped;
    {
      std::lock_guard<std::mutex> guard(g_floor.mutex);
      if (g_floor.count > 3000) {
        dropped.splice(dropped.end(), g_floor.items, g_floor.items.begin());
        --g_floor.count;
      }
      g_floor.items.splice(g_floor.items.end(), node);
      ++g_floor.count;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same enqueue inside this process on the library's own queue with no
// dispatcher and no sender running (it drops its oldest item past the bound,
// as the floor does): what the call costs when no thread of the library
// competes for the processors and the caches.
void QueueAloneEnqueueStatus(benchmark::State& state) {
  static IngestionQueue* queue = [] {
    auto* q = new IngestionQueue();
    q->SetSenderCount(1);
    return q;
  }();
  const VehicleStatusRecord record = larkway::testing::MakeStatus("BENCH0" + std::to_string(state.thread_index()));
  for (auto _ : state) queue->EnqueueStatus(&record);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(LibraryTranVehiStatus)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(QueueAloneEnqueueStatus)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(FloorLockedListPush)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace
}  // namespace larkway::bench

int main(int argc, char** argv) {
  using namespace larkway::bench;
  SeparateLibraryOutput();
  Sink sink;
  LibraryHost host(LARKWAY_LIBRARY_PATH);
  host.WriteConfiguration("[Settings]\r\n[Up]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::to_string(sink.port()) +
                          "\r\nDeviceIDs=<all>\r\nMaxPackage=1000\r\n");
  if (!host.Load()) {
    std::fprintf(Out(), "cannot load the library\n");
    return 1;
  }
  host.Initialize();
  if (!sink.WaitForConnections(1)) {
    std::fprintf(Out(), "the sender did not connect\n");
    return 1;
  }
  g_host = &host;

  std::fprintf(Out(), "== 1. host call cost (ns per call, median of repetitions)\n");
  MedianCollector collector;
  RunGoogleBenchmarks(argc, argv, collector);
  host.UnInitialize();

  PrintHeader();
  for (int threads : {1, 2}) {
    Row row;
    row.figure = "host call, " + std::to_string(threads) + " host thread(s), wall time";
    row.value = collector.Median("LibraryTranVehiStatus", threads);
    row.unit = "ns/call";
    row.baselineName = "locked list push 836 B, wall";
    row.baseline = collector.Median("FloorLockedListPush", threads);
    row.targetRatio = 1.5;
    row.higherIsBetter = false;
    row.note = "includes time the caller waits for the processor while the library's threads run";
    PrintRow(row);
    row.figure = "host call, " + std::to_string(threads) + " host thread(s), CPU time of the caller";
    row.value = collector.CpuMedian("LibraryTranVehiStatus", threads);
    row.baselineName = "locked list push 836 B, CPU";
    row.baseline = collector.CpuMedian("FloorLockedListPush", threads);
    row.note = "sink received " + std::to_string(sink.Commands()) + " commands";
    PrintRow(row);
  }
  for (int threads : {1, 2}) {
    Row row;
    row.figure = "(diagnostic) the library's enqueue alone, " + std::to_string(threads) + " thread(s), CPU";
    row.value = collector.CpuMedian("QueueAloneEnqueueStatus", threads);
    row.unit = "ns/call";
    row.baselineName = "locked list push 836 B, CPU";
    row.baseline = collector.CpuMedian("FloorLockedListPush", threads);
    row.higherIsBetter = false;
    row.note = "no dispatcher or sender running: the call's own cost";
    PrintRow(row);
  }
  return 0;
}
