// One server's spool on disk (sender/spool_log.h) against the bare sequential
// speed of the same disk, measured in the same run on the same folder:
//
//   append  records/s appended in batches of 1024 (as the spool's keeper moves
//           the memory queue), made durable once per simulated second and at
//           the end, against writes of the same total bytes in writes of the
//           same size with fdatasync at the same points
//   drain   records/s read back in batches of 1000, each batch committed (as
//           the sender takes and writes them), made durable at the same
//           points, against a sequential read of the same bytes in reads of
//           the same size
//   and, as a diagnostic, records/s of the records' checksum alone
//
// Both phases start from disk, not from the page cache: before each read
// phase the files' cached pages are dropped (posix_fadvise DONTNEED, after
// they were made durable). The folder is LARKWAY_BENCH_SPOOL_DIR (default: a
// folder in the build tree; a tmpfs folder measures memory, not a disk).
// LARKWAY_BENCH_RUNS runs, medians; LARKWAY_BENCH_SPOOL_RECORDS records per
// run; LARKWAY_BENCH_SPOOL_RATE records per simulated second.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <system_error>
#include <vector>

#include "base/crc32c.h"
#include "base/platform.h"
#include "bench_support.h"
#include "larkway/larkway_plugin.h"
#include "sender/item_pool.h"
#include "sender/spool_log.h"
#include "sender/spool_record.h"

namespace larkway::bench {
namespace {

namespace fs = std::filesystem;
using spool::kRecordSize;

constexpr size_t kAppendBatch = 1024;  // SenderSpool::kMoveChunk
constexpr size_t kDrainBatch = 1000;   // a sender's batch at MaxPackage 1000

struct Settings {
  fs::path folder;
  uint64_t records = 0;
  uint64_t perSecond = 0;  // records per simulated second: a flush after each
  int runs = 0;
};

// One timed phase of a run.
struct Phase {
  double seconds = 0;
  uint64_t records = 0;
  uint64_t flushes = 0;
  double longestFlushMs = 0;  // the spool's phases only
  bool ok = true;
  std::string error;
  double Rate() const { return seconds > 0 ? static_cast<double>(records) / seconds : 0; }
};

// The sequence number the bench writes into each item, to check the drain.
void Stamp(QueueItem& item, uint64_t seq) { std::memcpy(item.record, &seq, sizeof(seq)); }
uint64_t StampOf(const QueueItem& item) {
  uint64_t seq;
  std::memcpy(&seq, item.record, sizeof(seq));
  return seq;
}

// Drops the cached pages of `path` (a file, or every regular file in a
// folder): they were made durable, so the kernel gives them up and the next
// read comes from the disk.
void DropCache(const fs::path& path) {
  std::error_code ec;
  auto drop = [](const fs::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  };
  if (fs::is_directory(path, ec)) {
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) drop(it->path());
  } else {
    drop(path);
  }
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// ---- the spool -------------------------------------------------------------------

// The keeper's flush: while it runs, nothing moves from the memory queue to
// the log, so its length is shown too.
bool TimedFlush(SpoolLog& log, Phase& p) {
  const int64_t start = NowNs();
  const platform::Error e = log.Flush();
  p.longestFlushMs = std::max(p.longestFlushMs, (NowNs() - start) * 1e-6);
  ++p.flushes;
  if (!e) return true;
  p.ok = false;
  p.error = "flush failed: " + Narrow(e.Describe());
  return false;
}

Phase SpoolAppend(SpoolLog& log, const Settings& s) {
  Phase p;
  std::list<QueueItem> batch(kAppendBatch);
  for (QueueItem& item : batch) {
    std::memset(&item, 0, sizeof(item));
    item.kind = QUEUE_ITEM_STATUS;
    std::memcpy(item.deviceId, "BENCH01", 8);
  }
  uint64_t seq = 0;
  uint64_t nextFlush = s.perSecond;
  const int64_t start = NowNs();
  while (seq < s.records) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kAppendBatch, s.records - seq));
    if (n < batch.size()) batch.resize(n);
    for (QueueItem& item : batch) Stamp(item, seq++);
    platform::Error e;
    size_t appended = 0;
    if (!log.Append(batch, appended, e)) {
      p.ok = false;
      p.error = "append failed: " + Narrow(e.Describe());
      return p;
    }
    if (seq >= nextFlush) {
      if (!TimedFlush(log, p)) return p;
      nextFlush += s.perSecond;
    }
  }
  TimedFlush(log, p);
  p.seconds = (NowNs() - start) * 1e-9;
  p.records = seq;
  return p;
}

Phase SpoolDrain(SpoolLog& log, const Settings& s) {
  Phase p;
  QueueItemPool pool;
  std::list<QueueItem> items;
  uint64_t expected = 0;
  uint64_t nextFlush = s.perSecond;
  const int64_t start = NowNs();
  for (;;) {
    const size_t n = log.Read(kDrainBatch, items, pool);
    if (n == 0) break;
    for (const QueueItem& item : items)
      if (StampOf(item) != expected++) p.ok = false;
    log.Commit(log.ReadSeq());
    pool.Put(items);
    if (expected >= nextFlush) {
      TimedFlush(log, p);
      nextFlush += s.perSecond;
    }
  }
  TimedFlush(log, p);
  p.seconds = (NowNs() - start) * 1e-9;
  p.records = expected;
  if (!p.ok) p.error = "records came back out of order";
  if (expected != s.records) {
    p.ok = false;
    p.error = "drained " + std::to_string(expected) + " of " + std::to_string(s.records) + " records";
  }
  return p;
}

// ---- the bare disk ------------------------------------------------------------------

Phase BareWrite(const fs::path& file, const Settings& s) {
  Phase p;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    p.ok = false;
    p.error = "cannot create " + file.string();
    return p;
  }
  std::vector<unsigned char> buffer(kAppendBatch * kRecordSize, 0x5A);
  uint64_t done = 0;
  uint64_t nextFlush = s.perSecond;
  uint64_t offset = 0;
  const int64_t start = NowNs();
  while (done < s.records) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kAppendBatch, s.records - done));
    const size_t bytes = n * kRecordSize;
    for (size_t written = 0; written < bytes;) {
      const ssize_t w = pwrite(fd, buffer.data() + written, bytes - written, static_cast<off_t>(offset + written));
      if (w <= 0) {
        p.ok = false;
        p.error = std::string("write failed: ") + std::strerror(errno);
        close(fd);
        return p;
      }
      written += static_cast<size_t>(w);
    }
    offset += bytes;
    done += n;
    if (done >= nextFlush) {
      fdatasync(fd);
      ++p.flushes;
      nextFlush += s.perSecond;
    }
  }
  fdatasync(fd);
  ++p.flushes;
  p.seconds = (NowNs() - start) * 1e-9;
  p.records = done;
  close(fd);
  return p;
}

Phase BareRead(const fs::path& file, const Settings& s) {
  Phase p;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    p.ok = false;
    p.error = "cannot open " + file.string();
    return p;
  }
  std::vector<unsigned char> buffer(kDrainBatch * kRecordSize);
  uint64_t offset = 0;
  uint64_t sum = 0;
  const int64_t start = NowNs();
  for (;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n <= 0) break;
    sum += buffer[0];
    offset += static_cast<uint64_t>(n);
  }
  p.seconds = (NowNs() - start) * 1e-9;
  p.records = offset / kRecordSize;
  close(fd);
  if (p.records != s.records || sum == 0) {
    p.ok = false;
    p.error = "read " + std::to_string(p.records) + " of " + std::to_string(s.records) + " records";
  }
  return p;
}

// ---- the checksum alone ----------------------------------------------------------------

volatile uint32_t g_checksumSink = 0;

// Records/s of the checksum every record gets when it is appended and again
// when it is read back: what the processor spends on both figures.
double ChecksumRate(const Settings& s) {
  std::vector<unsigned char> records(kAppendBatch * kRecordSize);
  for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<unsigned char>(i * 131 + 7);
  uint32_t sum = 0;
  const int64_t start = NowNs();
  for (uint64_t done = 0; done < s.records; ++done) {
    const unsigned char* record = records.data() + (done % kAppendBatch) * kRecordSize;
    sum ^= Crc32c(record + 8, kRecordSize - 8);
  }
  const double seconds = (NowNs() - start) * 1e-9;
  g_checksumSink = sum;  // the loop's result is used
  return static_cast<double>(s.records) / seconds;
}

// ---- runs ------------------------------------------------------------------------

struct RunResult {
  Phase spoolAppend, spoolDrain, bareWrite, bareRead;
  bool ok() const { return spoolAppend.ok && spoolDrain.ok && bareWrite.ok && bareRead.ok; }
};

RunResult OneRun(const Settings& s, int run) {
  RunResult r;
  const fs::path folder = s.folder / ("run" + std::to_string(run));
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  const fs::path spoolFolder = folder / "spool";
  const fs::path bareFile = folder / "bare.dat";
  {
    // The cap holds every record: nothing is dropped.
    const uint64_t cap = (s.records * kRecordSize + (uint64_t{64} << 20)) & ~((uint64_t{1} << 20) - 1);
    SpoolLog log(L"bench", platform::FromFsPath(spoolFolder), cap);
    std::wstring error;
    if (!log.Open(error)) {
      r.spoolAppend.ok = false;
      r.spoolAppend.error = "cannot open the spool: " + Narrow(error);
      return r;
    }
    // The order alternates between runs, so that neither always finds the
    // disk just after the other's writes.
    if (run % 2 == 0) {
      r.spoolAppend = SpoolAppend(log, s);
      r.bareWrite = BareWrite(bareFile, s);
    } else {
      r.bareWrite = BareWrite(bareFile, s);
      r.spoolAppend = SpoolAppend(log, s);
    }
    if (!r.spoolAppend.ok || !r.bareWrite.ok) {
      fs::remove_all(folder, ec);
      return r;
    }
    DropCache(spoolFolder);
    DropCache(bareFile);
    if (run % 2 == 0) {
      r.spoolDrain = SpoolDrain(log, s);
      r.bareRead = BareRead(bareFile, s);
    } else {
      r.bareRead = BareRead(bareFile, s);
      r.spoolDrain = SpoolDrain(log, s);
    }
  }
  fs::remove_all(folder, ec);
  return r;
}

std::string Mb(const Phase& p) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.0f MB/s", p.Rate() * kRecordSize / 1e6);
  return text;
}

int Run() {
  Settings s;
  s.folder = BenchDiskFolder();
  s.records = static_cast<uint64_t>(EnvInt("LARKWAY_BENCH_SPOOL_RECORDS", 400000));
  s.perSecond = static_cast<uint64_t>(EnvInt("LARKWAY_BENCH_SPOOL_RATE", 100000));
  s.runs = static_cast<int>(EnvInt("LARKWAY_BENCH_RUNS", 3));
  if (s.records < 1 || s.perSecond < 1 || s.runs < 1) {
    std::fprintf(Out(), "LARKWAY_BENCH_SPOOL_RECORDS, _RATE and LARKWAY_BENCH_RUNS must be at least 1\n");
    return 2;
  }
  std::error_code ec;
  const fs::path given = s.folder;
  const bool made = fs::create_directories(given, ec);
  // A folder of this run's own: nothing else in the given folder is touched.
  s.folder = given / ("spool-bench-" + std::to_string(getpid()));
  fs::create_directories(s.folder, ec);
  if (!fs::is_directory(s.folder, ec)) {
    std::fprintf(Out(), "cannot make the folder %s\n", s.folder.c_str());
    return 1;
  }
  auto cleanUp = [&] {
    fs::remove_all(s.folder, ec);
    if (made) fs::remove(given, ec);  // only when empty
  };
  const uint64_t bytes = s.records * kRecordSize;
  const fs::space_info space = fs::space(s.folder, ec);
  std::fprintf(Out(),
               "== spool: %d runs of %llu records (%.0f MB) of %zu bytes, a flush every %llu records (a simulated "
               "second)\n  folder %s on %s, %.1f GB free\n",
               s.runs, static_cast<unsigned long long>(s.records), bytes / 1e6, kRecordSize,
               static_cast<unsigned long long>(s.perSecond), s.folder.c_str(), FileSystemKind(s.folder).c_str(),
               ec ? 0.0 : space.available / 1e9);
  if (!ec && space.available < 3 * bytes) {
    std::fprintf(Out(), "not enough free space: a run needs %.0f MB\n", 2 * bytes / 1e6);
    cleanUp();
    return 1;
  }
  std::vector<double> append, write, drain, read, checksum;
  for (int run = 0; run < s.runs; ++run) {
    const RunResult r = OneRun(s, run);
    if (!r.ok()) {
      for (const Phase* p : {&r.spoolAppend, &r.bareWrite, &r.spoolDrain, &r.bareRead})
        if (!p->ok) std::fprintf(Out(), "  run %d failed: %s\n", run + 1, p->error.c_str());
      cleanUp();
      return 1;
    }
    std::fprintf(Out(),
                 "  run %d: append %.0f rec/s (%s, %llu flushes, longest %.0f ms), bare write %.0f rec/s (%s); drain "
                 "%.0f rec/s (%s), bare read %.0f rec/s (%s)\n",
                 run + 1, r.spoolAppend.Rate(), Mb(r.spoolAppend).c_str(),
                 static_cast<unsigned long long>(r.spoolAppend.flushes), r.spoolAppend.longestFlushMs,
                 r.bareWrite.Rate(), Mb(r.bareWrite).c_str(), r.spoolDrain.Rate(), Mb(r.spoolDrain).c_str(),
                 r.bareRead.Rate(), Mb(r.bareRead).c_str());
    append.push_back(r.spoolAppend.Rate());
    write.push_back(r.bareWrite.Rate());
    drain.push_back(r.spoolDrain.Rate());
    read.push_back(r.bareRead.Rate());
    checksum.push_back(ChecksumRate(s));
  }
  cleanUp();
  PrintHeader();
  Row row;
  row.figure = "spool append, batches of 1024, flush each simulated s";
  row.value = Median(append);
  row.unit = "rec/s";
  row.baselineName = "bare write+fdatasync, same sizes";
  row.baseline = Median(write);
  row.targetRatio = 0.5;
  row.note = "records of " + std::to_string(kRecordSize) + " bytes; medians of " + std::to_string(s.runs) + " runs";
  PrintRow(row);
  row.figure = "spool drain, Read 1000 + Commit, from disk";
  row.value = Median(drain);
  row.baselineName = "bare sequential read, same bytes";
  row.baseline = Median(read);
  row.note = "page cache dropped before reading; " + row.note;
  PrintRow(row);
  PrintAbsolute("diagnostic: CRC-32C of 844 bytes alone, no I/O", Median(checksum), "rec/s", "-", true,
                "the check of every record on append and on drain (base/crc32c.cpp)");
  return 0;
}

}  // namespace
}  // namespace larkway::bench

int main() {
  larkway::bench::SeparateLibraryOutput();
  return larkway::bench::Run();
}
