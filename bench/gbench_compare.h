// Runs the registered Google Benchmark cases (repeated, interleaved at random)
// and collects the median real time per call of each, so that the library's
// cases can be printed next to their baselines.
#pragma once

#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace larkway::bench {

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  MedianCollector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
      {
        medians[Key(run.run_name.function_name, run.threads)] = run.GetAdjustedRealTime();
        cpuMedians[Key(run.run_name.function_name, run.threads)] = run.GetAdjustedCPUTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
  static std::string Key(const std::string& name, int threads) { return name + "#" + std::to_string(threads); }
  double Median(const std::string& name, int threads = 1) const {
    auto it = medians.find(Key(name, threads));
    return it == medians.end() ? 0 : it->second;
  }
  // CPU time of the calling thread(s) per call.
  double CpuMedian(const std::string& name, int threads = 1) const {
    auto it = cpuMedians.find(Key(name, threads));
    return it == cpuMedians.end() ? 0 : it->second;
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> cpuMedians;
};

// Google Benchmark with this program's defaults (repetitions from
// LARKWAY_BENCH_REPETITIONS, default 10; random interleaving; aggregates
// only), its console output on the result stream. Command-line flags of
// Google Benchmark still override the defaults.
inline void RunGoogleBenchmarks(int argc, char** argv, MedianCollector& collector) {
  static std::string reps =
      "--benchmark_repetitions=" + std::to_string(EnvInt("LARKWAY_BENCH_REPETITIONS", 10));
  static std::string minTime = "--benchmark_min_time=" + std::to_string(EnvInt("LARKWAY_BENCH_MIN_TIME_MS", 200) / 1000.0);
  std::vector<char*> args{argv[0], reps.data(), minTime.data(),
                          const_cast<char*>("--benchmark_enable_random_interleaving=true"),
                          const_cast<char*>("--benchmark_report_aggregates_only=true"),
                          const_cast<char*>("--benchmark_color=false")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  static __gnu_cxx::stdio_filebuf<char> buf(OutFd(), std::ios::out);
  static std::ostream os(&buf);
  collector.SetOutputStream(&os);
  collector.SetErrorStream(&os);
  benchmark::RunSpecifiedBenchmarks(&collector);
  os.flush();
}

}  // namespace larkway::bench
