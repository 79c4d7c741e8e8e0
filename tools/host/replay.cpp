// Replays records from a JSON-lines file: every line one record with named
// fields; empty lines and lines starting with "#" are skipped.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "base/platform.h"
#include "common/os.h"
#include "records.h"
#include "runs.h"

namespace larkway::tools {

namespace {
using Clock = std::chrono::steady_clock;
}

// Parses the whole file first and hands every record to the library only after that. It returns 2
// when the file cannot be read or holds no record, 1 when the library fails to start or any line
// was skipped, and 0 otherwise.
int RunReplay(const SessionOptions& sessionOptions, const ReplayOptions& o) {
  std::ifstream in(platform::FsPath(platform::AnsiToWideRaw(o.file)), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "larkway-host: cannot read %s\n", o.file.c_str());
    return 2;
  }
  // The whole file is checked before the library is started.
  std::vector<HostRecord> records;
  std::set<std::string> unknown;
  size_t bad = 0;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    // Drops the carriage return of CRLF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t text = line.find_first_not_of(" \t");
    // Skips blank or whitespace-only lines and lines whose first non-blank character is "#".
    if (text == std::string::npos || line[text] == '#') continue;
    HostRecord record;
    std::string error;
    std::vector<std::string> fields;
    // A bad line is reported and counted but does not stop the run.
    if (!ParseRecordLine(line, record, error, fields)) {
      std::fprintf(stderr, "larkway-host: %s:%zu: %s; line skipped\n", o.file.c_str(), number, error.c_str());
      ++bad;
      continue;
    }
    // Each unknown name is reported once per run, at the first line that uses it.
    for (const std::string& f : fields)
      if (unknown.insert(f).second)
        std::fprintf(stderr, "larkway-host: %s:%zu: field \"%s\" is not known and is ignored\n", o.file.c_str(),
                     number, f.c_str());
    records.push_back(record);
  }
  if (records.empty()) {
    std::fprintf(stderr, "larkway-host: %s holds no record\n", o.file.c_str());
    return 2;
  }

  LibrarySession session(sessionOptions);
  if (!session.Start()) return 1;
  uint64_t counts[4] = {0, 0, 0, 0};
  ProgressLine progress(o.progress);
  // The clock starts after Start, so waiting for the senders does not delay paced records.
  const auto start = Clock::now();
  // Set one second back so that the first record already redraws the progress line.
  auto lastShown = start - std::chrono::seconds(1);
  size_t sent = 0;
  for (const HostRecord& r : records) {
    if (StopRequested()) break;
    // The due time is "at" divided by speed: at 10 with speed 2 comes 5 s after start. A speed of
    // 0 or less counts as 1. Records without "at" go at once.
    if (o.pace && r.at) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*r.at / (o.speed > 0 ? o.speed : 1.0)));
      while (Clock::now() < due && !StopRequested()) {
        // Sleeps at most 50 ms at a time so that a stop request is noticed.
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
      }
      if (StopRequested()) break;
    }
    switch (r.kind) {
      case HostRecord::kStatus: session.SendStatus(r.status); break;
      case HostRecord::kAlarm: session.SendAlarm(r.alarm); break;
      case HostRecord::kPortData: session.SendPortData(r.port); break;
    }
    // Indexed by the kind values 1 to 3; slot 0 stays unused.
    ++counts[r.kind];
    ++sent;
    const auto now = Clock::now();
    // Redraws at most every 200 ms, and always after the last record.
    if (now - lastShown >= std::chrono::milliseconds(200) || sent == records.size()) {
      lastShown = now;
      char text[128];
      std::snprintf(text, sizeof(text), "handed over %zu of %zu records  %.1f s", sent, records.size(),
                    std::chrono::duration<double>(now - start).count());
      progress.Show(text);
    }
  }
  progress.Done();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (StopRequested()) std::fprintf(stderr, "larkway-host: interrupted\n");
  std::fprintf(stderr, "larkway-host: waiting %.1f s for the senders, then shutting the library down\n",
               sessionOptions.linger);
  // Finish lingers and shuts the library down; the metrics come after it because the library
  // writes its file a last time at the stop.
  session.Finish();
  std::fprintf(stderr,
               "larkway-host: replay: %zu records handed over in %.1f s: %llu status, %llu alarm, %llu port data; "
               "%zu line(s) skipped\n",
               sent, elapsed, static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
               static_cast<unsigned long long>(counts[3]), bad);
  session.ShowMetrics();
  return bad > 0 ? 1 : 0;
}

}  // namespace larkway::tools
