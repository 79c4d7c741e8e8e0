// Host call cost: LARKWAY_TranVehiStatus per call, from one and from two host
// threads, with the library loaded by path, one sender connected to a
// loopback sink that reads everything. Baseline: the floor of what a call has
// to do, a push of an 836-byte item into a locked list (lock, one node
// allocation, a copy), under the same bound of 3001 items.
//
// The same call with the metrics file on (MetricsFile, written every second):
// a second copy of the library, configured so, runs instead of the first one
// (never both at once), in rounds that alternate with rounds of the first
// one so that a drift of the machine between them shows in neither alone.
#include <array>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <ostream>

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

namespace larkway::bench {
namespace {

// Starts `host`'s library and waits until its sender has connected to `sink`.
bool StartLibrary(LibraryHost& host, Sink& sink) {
  const size_t before = sink.Connections();
  host.Initialize();
  if (sink.WaitForConnections(before + 1)) return true;
  std::fprintf(Out(), "the sender did not connect\n");
  return false;
}

// One round of the library's call and the floor, with `host`'s library
// running; the medians go to `collector`.
bool RunRound(LibraryHost& host, Sink& sink, MedianCollector& collector) {
  static __gnu_cxx::stdio_filebuf<char> buf(OutFd(), std::ios::out);
  static std::ostream os(&buf);
  if (!StartLibrary(host, sink)) return false;
  g_host = &host;
  collector.SetOutputStream(&os);
  collector.SetErrorStream(&os);
  benchmark::RunSpecifiedBenchmarks(&collector, "^(LibraryTranVehiStatus|FloorLockedListPush)/");
  os.flush();
  host.UnInitialize();
  return true;
}

// The status records the library's metrics file in `folder` counts as
// handed over (its last writing, at the stop); empty when there is no file.
std::string StatusHandedOverInFile(const std::filesystem::path& folder) {
  std::ifstream in(folder / "larkway.prom");
  const std::string prefix = "larkway_records_handed_over_total{kind=\"status\"} ";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return {};
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

}  // namespace
}  // namespace larkway::bench

int main(int argc, char** argv) {
  using namespace larkway::bench;
  SeparateLibraryOutput();
  Sink sink;
  const std::string section = "[Up]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::to_string(sink.port()) +
                              "\r\nDeviceIDs=<all>\r\nMaxPackage=1000\r\n";
  LibraryHost host(LARKWAY_LIBRARY_PATH);
  host.WriteConfiguration("[Settings]\r\n" + section);
  // The copy with the metrics file on, rewritten every second (the shortest
  // interval) in its deployment folder.
  LibraryHost metricsHost(LARKWAY_LIBRARY_PATH);
  metricsHost.WriteConfiguration("[Settings]\r\nMetricsFile=larkway.prom\r\nMetricsIntervalSeconds=1\r\n" + section);
  if (!host.Load() || !metricsHost.Load()) {
    std::fprintf(Out(), "cannot load the library\n");
    return 1;
  }
  if (!StartLibrary(host, sink)) return 1;
  g_host = &host;

  std::fprintf(Out(), "== 1. host call cost (ns per call, median of repetitions)\n");
  MedianCollector collector;
  RunGoogleBenchmarks(argc, argv, collector);
  host.UnInitialize();

  // Two rounds with the metrics file on, between them one more without it
  // (the first round without it is the run above).
  std::vector<MedianCollector> on(2), off(1);
  std::fprintf(Out(), "== 1b. host call with the metrics file on (first round)\n");
  if (!RunRound(metricsHost, sink, on[0])) return 1;
  std::fprintf(Out(), "== 1b. host call without the metrics file (second round)\n");
  if (!RunRound(host, sink, off[0])) return 1;
  std::fprintf(Out(), "== 1b. host call with the metrics file on (second round)\n");
  if (!RunRound(metricsHost, sink, on[1])) return 1;
  const std::string counted = StatusHandedOverInFile(metricsHost.root());
  if (counted.empty()) {
    std::fprintf(Out(), "the library with the metrics file on wrote no metrics file\n");
    return 1;
  }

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
    // Means over the rounds of the medians of each round.
    std::vector<double> onWall, offWall{collector.Median("LibraryTranVehiStatus", threads)};
    std::vector<double> onCpu, offCpu{collector.CpuMedian("LibraryTranVehiStatus", threads)};
    std::vector<double> onFloor, offFloor{collector.Median("FloorLockedListPush", threads)};
    for (const MedianCollector& c : on) {
      onWall.push_back(c.Median("LibraryTranVehiStatus", threads));
      onCpu.push_back(c.CpuMedian("LibraryTranVehiStatus", threads));
      onFloor.push_back(c.Median("FloorLockedListPush", threads));
    }
    for (const MedianCollector& c : off) {
      offWall.push_back(c.Median("LibraryTranVehiStatus", threads));
      offCpu.push_back(c.CpuMedian("LibraryTranVehiStatus", threads));
      offFloor.push_back(c.Median("FloorLockedListPush", threads));
    }
    char drift[96];
    std::snprintf(drift, sizeof(drift), "floor in the rounds on / off: %.3f", Mean(onFloor) / Mean(offFloor));
    Row row;
    row.figure = "host call, " + std::to_string(threads) + " host thread(s), metrics file on, wall";
    row.value = Mean(onWall);
    row.unit = "ns/call";
    row.baselineName = "host call, no metrics file, wall";
    row.baseline = Mean(offWall);
    row.targetRatio = 1.1;
    row.higherIsBetter = false;
    row.note = std::string("file rewritten every 1 s; ") + drift;
    PrintRow(row);
    row.figure = "host call, " + std::to_string(threads) + " host thread(s), metrics file on, CPU";
    row.value = Mean(onCpu);
    row.baselineName = "host call, no metrics file, CPU";
    row.baseline = Mean(offCpu);
    row.note = "means of the medians of two rounds on and two off, alternating; the file's last round counted " +
               counted + " records";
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
