// metrics_sample FILE: writes a metrics file with every family the library
// writes, through the library's own writer (AppendExposition,
// ReplaceFileContents), for the checks with the real Prometheus tools
// (tests/metrics/check_metrics_file.sh). Three server sections: a plain one,
// one whose texts hold quotes, backslashes and line feeds, and one whose name
// is Chinese, once converted from wide text as the library does and once as
// raw GBK bytes that are not UTF-8.
#include <cstdio>
#include <string>

#include "base/file_replace.h"
#include "base/metrics.h"
#include "base/platform.h"
#include "base/utf8.h"

namespace larkway {
namespace {

using Type = MetricFamily::Type;
using Labels = std::vector<std::pair<std::string, std::string>>;

struct Server {
  std::string section, host, port;
  double base;  // scales the figures, so that the sections differ
  std::string state;
  std::string lastError;  // empty: no error sample
};

MetricsSnapshot SampleSnapshot() {
  const std::vector<Server> servers = {
      {"primary", "10.0.0.1", "6610", 1000, "connected", ""},
      {"we\"ird\\name\nwith a line feed", "backup.example", "7001", 10, "waiting",
       "connect failed: \"refused\"\nC:\\path\\"},
      {WideToUtf8(L"\u5317\u4eac\u5e73\u53f0"), "127.0.0.1", "6611", 0, "connecting", "no route"},
      {"\xb1\xb1\xbe\xa9 gbk", "127.0.0.2", "6612", 3, "connected", ""},
  };
  MetricsSnapshot s;
  // Each call appends a new family to s and returns a reference to it. A later call can move the
  // vector's storage, so every reference is used before the next family call. For example, f is
  // filled before g is made, and handed is filled before the next family.
  auto family = [&s](const char* name, const char* help, Type type) -> MetricFamily& {
    return s.emplace_back(MetricFamily{name, help, type, {}});
  };
  // The server, host and port labels come first, in that order, and any extra pairs follow them.
  // This gives each sample of a family the same leading labels.
  auto labels = [](const Server& server, Labels more = {}) {
    Labels l = {{"server", server.section}, {"host", server.host}, {"port", server.port}};
    l.insert(l.end(), more.begin(), more.end());
    return l;
  };
  // Each section gets one sample, with the value base times factor. For example, the primary
  // section's bytes written come to 1000 × 123456789 = 123456789000. The Chinese-named section has
  // base 0, so all its scaled figures are 0.
  auto perServer = [&](const char* name, const char* help, Type type, double factor) {
    MetricFamily& f = family(name, help, type);
    for (const Server& server : servers) f.samples.push_back({labels(server), server.base * factor});
  };
  // Every section gets one counter sample per listed value. The i-th value is base times i, so the
  // first value is always 0. For example, the primary section's accepted items are status 0, alarm
  // 1000 and port_data 2000.
  auto perServerBy = [&](const char* name, const char* help, const char* label, std::vector<const char*> values) {
    MetricFamily& f = family(name, help, Type::kCounter);
    for (const Server& server : servers)
      for (size_t i = 0; i < values.size(); ++i) f.samples.push_back({labels(server, {{label, values[i]}}), server.base * i});
  };

  perServerBy("larkway_server_items_accepted_total", "Items the section's queue accepted, by kind.", "kind",
              {"status", "alarm", "port_data"});
  perServer("larkway_server_commands_written_total", "Commands written to the server.", Type::kCounter, 97);
  perServer("larkway_server_bytes_written_total", "Bytes written to the server.", Type::kCounter, 123456789);
  perServer("larkway_server_batches_rewritten_total", "Batches written again after a broken link.", Type::kCounter, 2);
  perServerBy("larkway_server_items_dropped_total", "Items dropped, by reason.", "reason", {"queue_cap", "spool_cap"});
  perServer("larkway_server_items_spooled_total", "Items moved to the spool.", Type::kCounter, 5);
  perServer("larkway_server_items_replayed_total", "Items taken back from the spool.", Type::kCounter, 4);
  perServer("larkway_server_connection_attempts_total", "Connections tried.", Type::kCounter, 3);
  perServer("larkway_server_connection_failures_total", "Connections that could not be made.", Type::kCounter, 1);
  perServerBy("larkway_server_connections_ended_total", "Connections that ended, by reason.", "reason",
              {"server_closed", "write_failed", "heartbeat", "stale_cut", "stop"});
  {
    // Each section gets three samples, one per state. Only the sample that matches the section's
    // own state is 1, so each section has exactly one 1.
    MetricFamily& f = family("larkway_server_state", "1 for the section's current link state, 0 for the others.",
                             Type::kGauge);
    for (const Server& server : servers)
      for (const char* state : {"connected", "connecting", "waiting"})
        f.samples.push_back({labels(server, {{"state", state}}), server.state == state ? 1.0 : 0.0});
  }
  perServer("larkway_server_queue_items", "Items waiting in the section's queue.", Type::kGauge, 7);
  perServer("larkway_server_spool_items", "Items waiting in the section's spool.", Type::kGauge, 11);
  {
    MetricFamily& f = family("larkway_server_seconds_since_last_write",
                             "Seconds since the last write to the server; -1 when never.", Type::kGauge);
    // Only the section with base 0 takes the -1 branch. That gives the "never" case described in
    // the help text, next to the 0.25 and 12.5 figures of the other sections.
    for (const Server& server : servers) f.samples.push_back({labels(server), server.base > 0 ? 0.25 : -1});
    MetricFamily& g = family("larkway_server_seconds_since_last_read",
                             "Seconds since the last read from the server; -1 when never.", Type::kGauge);
    for (const Server& server : servers) g.samples.push_back({labels(server), server.base > 0 ? 12.5 : -1});
  }
  {
    MetricFamily& f = family("larkway_server_last_error_info", "The section's last error, in the label \"error\".",
                             Type::kGauge);
    // Sections with an empty lastError add no sample. Here only the section with quotes,
    // backslashes and line feeds and the Chinese-named section carry an error label, which puts a
    // quoted, escaped text into a label value.
    for (const Server& server : servers)
      if (!server.lastError.empty()) f.samples.push_back({labels(server, {{"error", server.lastError}}), 1});
  }

  MetricFamily& handed =
      family("larkway_records_handed_over_total", "Records the host handed over, by kind.", Type::kCounter);
  // 9007199254740992 is 2^53, the point past which a double no longer holds every integer. The
  // number test expects it written out in full.
  for (const char* kind : {"status", "alarm", "port_data"}) handed.samples.push_back({{{"kind", kind}}, 9007199254740992.0});
  // An empty label list gives a sample with no braces, as the unlabelled families below show.
  family("larkway_ingestion_dropped_total", "Records dropped before any sender saw them.", Type::kCounter)
      .samples.push_back({{}, 0});
  family("larkway_records_without_sender_total", "Records no server section wanted.", Type::kCounter)
      .samples.push_back({{}, 17});
  family("larkway_notifications_received_total", "Notifications received.", Type::kCounter).samples.push_back({{}, 40});
  family("larkway_notifications_decoded_total", "Notifications decoded.", Type::kCounter).samples.push_back({{}, 36});
  MetricFamily& dropped =
      family("larkway_notifications_dropped_total", "Notifications dropped, by reason.", Type::kCounter);
  for (const char* reason : {"malformed", "no_fix", "foreign_type", "switched_off"})
    dropped.samples.push_back({{{"reason", reason}}, 1});
  family("larkway_name_cache_hits_total", "Vehicle names found in the cache.", Type::kCounter).samples.push_back({{}, 5});
  family("larkway_name_cache_misses_total", "Vehicle names looked up in the database.", Type::kCounter)
      .samples.push_back({{}, 2});
  family("larkway_name_cache_database_errors_total", "Name look-ups the database failed.", Type::kCounter)
      .samples.push_back({{}, 0});
  family("larkway_thread_failures_total", "Threads of the library that failed.", Type::kCounter).samples.push_back({{}, 0});
  // The fractional part checks that a large time value keeps its decimals when written.
  family("larkway_start_time_seconds", "When the library started, in Unix time.", Type::kGauge)
      .samples.push_back({{}, 1714557600.5});
  family("larkway_build_info", "The library's version, in the label \"version\".", Type::kGauge)
      .samples.push_back({{{"version", "0.1.0"}}, 1});
  return s;
}

}  // namespace
}  // namespace larkway

// The exit codes are 2 for wrong usage, 1 when the file cannot be written, and 0 on success.
int main(int argc, char** argv) {
  using namespace larkway;
  if (argc != 2) {
    std::fprintf(stderr, "usage: metrics_sample FILE\n");
    return 2;
  }
  std::string text;
  // The whole text is built in memory first, so the file is replaced by a single call with the
  // complete contents.
  AppendExposition(SampleSnapshot(), text);
  platform::Error error;
  // ReplaceFileContents takes a wide path, so the narrow argument is first converted with
  // platform::AnsiToWideRaw. When the write fails, the call returns false and fills error.
  if (!ReplaceFileContents(platform::AnsiToWideRaw(argv[1]), text, error)) {
    // %ls prints the wide text that platform::Error::Text returns.
    std::fprintf(stderr, "metrics_sample: cannot write %s: %ls\n", argv[1], error.Text().c_str());
    return 1;
  }
  return 0;
}
