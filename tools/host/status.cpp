// The status table: figures from parsed metrics, and their text.
#include "status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics.h"
#include "common/escape.h"

namespace larkway::tools {

namespace {

// Turns parsed metric samples into per-server and library-wide figures and renders them as an
// aligned text table. ReadStatus walks the samples once, passing larkway_server_* samples to
// AddServerSample, which finds or creates the server's entry by its server label, and the other
// larkway_* samples to AddLibrarySample. WrittenRate compares two readings for the written/s
// column. RenderStatus first builds every row as strings, then measures each column by display
// width, then pads the cells.
constexpr std::string_view kServerPrefix = "larkway_server_";

// Linear search by the server label. The first sample seen for a server fixes its host and port;
// later samples' host and port labels are ignored.
ServerFigures& ServerOf(StatusReading& reading, const ParsedSample& sample) {
  const std::string name = sample.Label("server");
  for (ServerFigures& server : reading.servers)
    if (server.server == name) return server;
  ServerFigures& added = reading.servers.emplace_back();
  added.server = name;
  added.host = sample.Label("host");
  added.port = sample.Label("port");
  return added;
}

void AddServerSample(StatusReading& reading, const ParsedSample& sample) {
  ServerFigures& server = ServerOf(reading, sample);
  // Safe to cut the prefix, because ReadStatus only passes names that start with it.
  const std::string_view family = std::string_view(sample.name).substr(kServerPrefix.size());
  if (family == "state") {
    // There is one sample per state, and the one with value 1 is current. If several are 1, the
    // last one read wins.
    if (sample.value == 1) server.state = sample.Label("state");
  } else if (family == "queue_items") {
    server.queue = sample.value;
  } else if (family == "spool_items") {
    server.spool = sample.value;
  } else if (family == "commands_written_total") {
    server.written = sample.value;
  } else if (family == "items_dropped_total") {
    // Dropped items and lost links add up over their label sets (one per reason); the other
    // families overwrite, so a repeated sample keeps the last value.
    server.dropped += sample.value;
  } else if (family == "connections_ended_total") {
    // Connections ended by the library's own stop are not counted as lost.
    if (sample.Label("reason") != "stop") server.linksLost += sample.value;
  } else if (family == "last_error_info") {
    // Only a non-zero info sample carries the current error text.
    if (sample.value != 0) server.lastError = sample.Label("error");
  }
}

void AddLibrarySample(LibraryFigures& library, const ParsedSample& sample) {
  const std::string& name = sample.name;
  // Handed-over counts are kept per kind, in file order; dropped notifications are summed over
  // their label sets, and the other families overwrite.
  if (name == "larkway_records_handed_over_total") library.handedOverByKind.emplace_back(sample.Label("kind"), sample.value);
  else if (name == "larkway_ingestion_dropped_total") library.ingestionDropped = sample.value;
  else if (name == "larkway_records_without_sender_total") library.withoutSender = sample.value;
  else if (name == "larkway_notifications_received_total") library.notificationsReceived = sample.value;
  else if (name == "larkway_notifications_decoded_total") library.notificationsDecoded = sample.value;
  else if (name == "larkway_notifications_dropped_total") library.notificationsDropped += sample.value;
  else if (name == "larkway_name_cache_hits_total") library.nameCacheHits = sample.value;
  else if (name == "larkway_name_cache_misses_total") library.nameCacheMisses = sample.value;
  else if (name == "larkway_name_cache_database_errors_total") library.nameCacheDatabaseErrors = sample.value;
  else if (name == "larkway_thread_failures_total") library.threadFailures = sample.value;
  else if (name == "larkway_start_time_seconds") library.startTime = sample.value;
  else if (name == "larkway_build_info" && sample.value != 0) library.version = sample.Label("version");
}

// Formats like the metrics file itself, via AppendMetricNumber.
std::string Number(double value) {
  std::string text;
  AppendMetricNumber(value, text);
  return text;
}

// Columns a terminal gives the UTF-8 text: East Asian wide and full-width
// characters two, others one (broken bytes one each).
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  // The lead byte sets the sequence length. A stray continuation byte (0x80–0xBF) and a sequence
  // cut short by the end of the text both count as one byte of width 1.
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = 1;
    // 0x7F >> length masks the lead byte's payload bits (0x1F, 0x0F or 0x07). For example, E4 B8
    // AD gives 0x4 << 12 | 0x38 << 6 | 0x2D = 0x4E2D, which lies in a wide range and counts 2.
    // Continuation bytes are not validated.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    width += wide ? 2 : 1;
    i += length;
  }
  return width;
}

std::string StartTimeText(double startTime) {
  // The NaN default, when the file has no start time, gives empty text, so no "started" part is
  // shown.
  if (!std::isfinite(startTime)) return "";
  const std::time_t t = static_cast<std::time_t>(startTime);
  const std::tm* utc = std::gmtime(&t);
  if (!utc) return "";
  char text[40];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", utc);
  return text;
}

std::string LibraryLine(const LibraryFigures& l) {
  std::string line = "library";
  if (!l.version.empty()) line += " " + Escape(l.version);
  if (const std::string started = StartTimeText(l.startTime); !started.empty()) line += ", started " + started;
  // The total handed over is the sum of the per-kind values, shown before its breakdown.
  double handedOver = 0;
  std::string kinds;
  for (const auto& [kind, value] : l.handedOverByKind) {
    handedOver += value;
    kinds += (kinds.empty() ? "" : ", ") + Escape(kind) + " " + Number(value);
  }
  line += ": handed over " + Number(handedOver);
  if (!kinds.empty()) line += " (" + kinds + ")";
  line += ", ingestion dropped " + Number(l.ingestionDropped) + ", without sender " + Number(l.withoutSender);
  line += "; notifications " + Number(l.notificationsReceived) + " received, " + Number(l.notificationsDecoded) +
          " decoded, " + Number(l.notificationsDropped) + " dropped";
  line += "; name cache " + Number(l.nameCacheHits) + " hits, " + Number(l.nameCacheMisses) + " misses, " +
          Number(l.nameCacheDatabaseErrors) + " database errors";
  line += "; thread failures " + Number(l.threadFailures);
  return line;
}

}  // namespace

StatusReading ReadStatus(const ParsedMetrics& metrics, double at) {
  StatusReading reading;
  reading.at = at;
  for (const ParsedSample& sample : metrics.samples) {
    // Samples of other programs are skipped; the first larkway_ sample marks the reading as
    // holding the library's figures.
    if (!sample.name.starts_with("larkway_")) continue;
    reading.anyLarkwayFamily = true;
    if (sample.name.starts_with(kServerPrefix)) AddServerSample(reading, sample);
    else AddLibrarySample(reading.library, sample);
  }
  return reading;
}

std::optional<double> WrittenRate(const StatusReading& now, const ServerFigures& server, const StatusReading& before) {
  // The negated comparison also rejects NaN times.
  if (!(now.at > before.at)) return std::nullopt;
  // A restarted library counts from zero again: no rate across the restart.
  const double started = now.library.startTime, startedBefore = before.library.startTime;
  // Two NaN start times (none known) still allow a rate, but one known and one unknown do not;
  // known times must match exactly.
  if (std::isfinite(started) != std::isfinite(startedBefore)) return std::nullopt;
  if (std::isfinite(started) && started != startedBefore) return std::nullopt;
  for (const ServerFigures& earlier : before.servers) {
    if (earlier.server != server.server) continue;
    // A counter that went backwards gives no rate.
    if (server.written < earlier.written) return std::nullopt;
    // 1500 written now against 1200 two seconds before gives 150/s.
    return (server.written - earlier.written) / (now.at - before.at);
  }
  // A server absent from the earlier reading has no rate.
  return std::nullopt;
}

std::string RenderStatus(const StatusReading& now, const StatusReading* before, const std::string& title) {
  std::vector<std::vector<std::string>> rows = {
      {"server", "address", "state", "queue", "spool", "written", "written/s", "dropped", "links lost", "last error"}};
  for (const ServerFigures& s : now.servers) {
    std::string rate = "-";
    if (before) {
      if (const std::optional<double> r = WrittenRate(now, s, *before)) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.1f", *r);
        rate = text;
      }
    }
    // Text from the file is escaped before display; a missing state shows as "?".
    rows.push_back({Escape(s.server), Escape(s.host) + ":" + Escape(s.port), s.state.empty() ? "?" : Escape(s.state),
                    Number(s.queue), Number(s.spool), Number(s.written), rate, Number(s.dropped),
                    Number(s.linksLost), s.lastError.empty() ? "-" : Escape(s.lastError)});
  }

  // Text columns to the left, figures to the right; the last column unpadded.
  constexpr bool kRightAligned[] = {false, false, false, true, true, true, true, true, true, false};
  // The header fixes the column count; every row pushed above has the same ten cells.
  const size_t columns = rows[0].size();
  std::vector<size_t> widths(columns, 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));

  std::string out = title + "\n";
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < columns; ++c) {
      // The padding comes from display width, and no cell is wider than its column's maximum, so
      // the subtraction never underflows.
      const std::string padding(widths[c] - DisplayWidth(row[c]), ' ');
      if (c > 0) line += "  ";
      // The last column is not padded; trailing spaces left by other columns are trimmed just
      // after.
      if (c + 1 == columns) line += row[c];
      else line += kRightAligned[c] ? padding + row[c] : row[c] + padding;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // Keeps the header on screen while stating that no server rows exist.
  if (now.servers.empty()) out += "(no server section)\n";
  out += LibraryLine(now.library) + "\n";
  // A footnote explaining the "links lost" column.
  out += "links lost: connections that ended (closed by the server, a failed write, no heartbeat answer, cut as stale), "
         "not counting the library's stop\n";
  return out;
}

}  // namespace larkway::tools
