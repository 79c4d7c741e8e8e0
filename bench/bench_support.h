// Shared pieces of the benchmarks: where results go, statistics, a loopback
// sink that checks every command it receives, the folder on the disk that
// spool figures measure, and /proc readings.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkway::bench {

// ---- output ------------------------------------------------------------------

// The library prints every log line on standard output. Results go to the
// original standard output; from this call on, fd 1 goes to the file named by
// LARKWAY_BENCH_LIBRARY_OUTPUT (default /dev/null).
void SeparateLibraryOutput();
// Where results are printed (the original standard output).
FILE* Out();
// The original standard output as a descriptor (for Google Benchmark's stream).
int OutFd();

// One line of the result table: the library's figure, its baseline from the
// same run, their ratio, and the target. `higherIsBetter` decides how the
// ratio is judged against `targetRatio` (0: no ratio target).
struct Row {
  std::string figure;
  double value = 0;
  std::string unit;
  std::string baselineName;
  double baseline = 0;
  double targetRatio = 0;
  bool higherIsBetter = true;
  std::string note;
};
void PrintHeader();
void PrintRow(const Row& row);
// A figure with an absolute target only (latency, idle wake-ups, memory).
void PrintAbsolute(const std::string& figure, double value, const std::string& unit, const std::string& target,
                   bool met, const std::string& note = "");

double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double p);

// Integer setting from the environment.
long EnvInt(const char* name, long fallback);

// ---- commands with a sequence number --------------------------------------------

// The commands of one benchmark differ only in a run of digits that carries
// a sequence number: prefix + digits + suffix.
struct Expectation {
  std::string prefix;
  std::string suffix;
};
// Derives the expectation from the commands for sequence numbers 1 and 2.
Expectation ExpectationFrom(const std::string& first, const std::string& second);

// ---- a loopback upstream server ------------------------------------------------

// Listens on 127.0.0.1, reads every connection on a thread of its own, splits
// the stream at '#' and checks each command against the expectation: intact
// (prefix, digits, suffix), and in order (each sequence number one above the
// previous one on the same connection). Records when the last byte of each
// sequence number arrived, when asked to.
class Sink {
 public:
  // Listens on `port`, or on a free one when 0.
  explicit Sink(uint16_t port = 0);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  uint16_t port() const { return port_; }
  void SetExpectation(const Expectation& e);
  // Stops reading (the peers' writes back up) or reads again.
  void SetReading(bool reading) { reading_ = reading; }
  // Arrival times (steady clock, ns) of sequence numbers 0..count-1; 0 means
  // not seen. Call before traffic starts.
  void RecordArrivals(size_t count);
  int64_t Arrival(uint64_t seq) const;

  size_t Connections() const { return connections_.load(); }
  bool WaitForConnections(size_t n, int timeoutMs = 20000);
  uint64_t Commands() const { return commands_.load(); }
  uint64_t Bad() const { return bad_.load(); }
  uint64_t OutOfOrder() const { return outOfOrder_.load(); }
  // Of those, the commands whose number is not above the one before: out of
  // order even where records were lost on the way (gaps are not counted).
  uint64_t Backwards() const { return backwards_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }
  // The highest sequence number seen on any connection.
  uint64_t LastSeq() const { return lastSeq_.load(); }
  // Resets the per-connection order tracking and the counters.
  void ResetCounters();

 private:
  void AcceptLoop();
  void ReadLoop(int fd);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::atomic<size_t> connections_{0};
  std::atomic<uint64_t> commands_{0}, bad_{0}, outOfOrder_{0}, backwards_{0}, bytes_{0}, lastSeq_{0};
  std::atomic<uint64_t> generation_{0};
  std::mutex mutex_;
  std::shared_ptr<const Expectation> expect_;
  std::vector<std::atomic<int64_t>>* arrivals_ = nullptr;
  std::unique_ptr<std::vector<std::atomic<int64_t>>> arrivalStore_;
  std::vector<int> fds_;
  std::vector<std::thread> readers_;
  std::thread acceptor_;
};

// A loopback port that nothing listened on a moment ago: a server that is down.
uint16_t FreeLoopbackPort();
// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(uint16_t port);
// Writes everything; false on failure.
bool WriteAll(int fd, const char* data, size_t size);

// ---- the disk ------------------------------------------------------------------

// The folder in which the benchmarks write spools and files: on the disk they
// measure. LARKWAY_BENCH_SPOOL_DIR, else a folder in the build tree.
std::filesystem::path BenchDiskFolder();
// The kind of file system `folder` lies on, as a reader would name it
// ("ext2/3/4", "tmpfs (memory, not a disk)", ...).
std::string FileSystemKind(const std::filesystem::path& folder);

// ---- /proc ---------------------------------------------------------------------

int64_t NowNs();
// Resident set size of this process, bytes.
int64_t ResidentBytes();
std::vector<int> ThreadIds();
// Voluntary plus involuntary context switches of one thread (-1: gone).
int64_t ContextSwitches(int tid);
// CPU time of one thread in ns (-1: gone).
int64_t ThreadCpuNs(int tid);
std::string ThreadName(int tid);

}  // namespace larkway::bench
