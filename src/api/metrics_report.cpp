/*
 * Turns the library's counters and each sender's figures into a snapshot of metric families, each
 * with a name, help text, type and labelled samples. Builder groups samples by family name: the
 * first Add of a name creates the family and fixes its help and type, and later Adds only append
 * samples. Families stay in the order they were first added. Library families come first, then one
 * set of samples per sender in the shared server families.
 */
#include "api/metrics_report.h"

#include <utility>

#include "base/utf8.h"

namespace larkway {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;
using Type = MetricFamily::Type;

// Positions in these tables match the positions of the counter arrays in the figures, so kKinds[k]
// labels handedOver[k] and accepted[k]. Each loop bound below equals its table's size.
const char* const kKinds[3] = {"status", "alarm", "port_data"};
const char* const kEnds[5] = {"server_closed", "write_failed", "heartbeat", "stale_cut", "stop"};
const char* const kStates[3] = {"waiting", "connecting", "connected"};
const char* const kNotificationDrops[4] = {"malformed", "no_fix", "foreign_type", "switched_off"};

class Builder {
 public:
  // Linear search by name. When the family exists, the type and help passed here are ignored. The
  // returned reference is used at once, because a later push_back may move the families.
  MetricFamily& Family(const char* name, Type type, const char* help) {
    for (MetricFamily& f : snapshot_)
      if (f.name == name) return f;
    snapshot_.push_back(MetricFamily{name, help, type, {}});
    return snapshot_.back();
  }
  void Add(const char* name, Type type, const char* help, Labels labels, double value) {
    Family(name, type, help).samples.push_back(MetricSample{std::move(labels), value});
  }
  // Moves the families out, so the builder is meant to be used for one snapshot.
  MetricsSnapshot Take() { return std::move(snapshot_); }

 private:
  MetricsSnapshot snapshot_;
};

// Takes the labels by value, so the caller's base set (such as a sender's server labels) stays
// unchanged and each sample gets its own extended copy.
Labels With(Labels labels, const char* name, std::string value) {
  labels.emplace_back(name, std::move(value));
  return labels;
}

// Any negative count of milliseconds means "never" and becomes -1. Otherwise the value is in
// seconds: 1500 ms gives 1.5.
double Seconds(int64_t ms) { return ms < 0 ? -1.0 : static_cast<double>(ms) / 1000.0; }

void AddSender(Builder& b, const SenderFigures& f) {
  // Every sample of this sender carries these three labels, which keeps the senders apart within
  // the shared families.
  const Labels server{{"server", WideToUtf8(f.section)}, {"host", WideToUtf8(f.host)}, {"port", std::to_string(f.port)}};
  for (int k = 0; k < 3; ++k)
    b.Add("larkway_server_items_accepted_total", Type::kCounter, "Items the server's queue accepted, by kind.",
          With(server, "kind", kKinds[k]), static_cast<double>(f.accepted[k]));
  b.Add("larkway_server_commands_written_total", Type::kCounter,
        "Commands written to the server the first time (a batch written again is not counted again).", server,
        static_cast<double>(f.commandsWritten));
  b.Add("larkway_server_bytes_written_total", Type::kCounter, "Bytes written to the server, batches written again included.",
        server, static_cast<double>(f.bytesWritten));
  b.Add("larkway_server_batches_rewritten_total", Type::kCounter,
        "Batches written again, first on a new connection, after a broken link.", server,
        static_cast<double>(f.batchesRewritten));
  b.Add("larkway_server_items_dropped_total", Type::kCounter,
        "Items dropped, the oldest first: beyond the memory queue's cap or the spool's size cap.",
        With(server, "reason", "queue_cap"), static_cast<double>(f.droppedQueueCap));
  // The empty help text is harmless because the family already exists from the add above, which
  // keeps its help.
  b.Add("larkway_server_items_dropped_total", Type::kCounter, "", With(server, "reason", "spool_cap"),
        static_cast<double>(f.droppedSpoolCap));
  b.Add("larkway_server_items_spooled_total", Type::kCounter, "Items written to the server's spool on disk.", server,
        static_cast<double>(f.spooled));
  b.Add("larkway_server_items_replayed_total", Type::kCounter, "Items taken back from the spool to be written.", server,
        static_cast<double>(f.replayed));
  b.Add("larkway_server_connection_attempts_total", Type::kCounter, "Connections tried.", server,
        static_cast<double>(f.connectionAttempts));
  b.Add("larkway_server_connection_failures_total", Type::kCounter, "Connections tried that failed.", server,
        static_cast<double>(f.connectionFailures));
  for (int e = 0; e < 5; ++e)
    b.Add("larkway_server_connections_ended_total", Type::kCounter, "Connections ended, by why.",
          With(server, "reason", kEnds[e]), static_cast<double>(f.ended[e]));
  // One-hot gauge. With state 2, "connected" gets 1 while "waiting" and "connecting" get 0. A
  // state outside 0 to 2 gives 0 to all three.
  for (int s = 0; s < 3; ++s)
    b.Add("larkway_server_state", Type::kGauge, "1 for the link's current state, 0 for the others.",
          With(server, "state", kStates[s]), f.state == s ? 1.0 : 0.0);
  b.Add("larkway_server_queue_items", Type::kGauge, "Items in the server's memory queue.", server,
        static_cast<double>(f.queueItems));
  b.Add("larkway_server_spool_items", Type::kGauge, "Items in the server's spool not yet written.", server,
        static_cast<double>(f.spoolItems));
  b.Add("larkway_server_seconds_since_last_write", Type::kGauge, "Seconds since a byte was last written; -1: never.",
        server, Seconds(f.msSinceWrite));
  b.Add("larkway_server_seconds_since_last_read", Type::kGauge, "Seconds since a byte was last received; -1: never.",
        server, Seconds(f.msSinceRead));
  // The family appears only while the sender has an error. The error text is the label, and the
  // value is always 1.
  if (!f.lastError.empty())
    b.Add("larkway_server_last_error_info", Type::kGauge, "The last error of the server's link, as a label.",
          With(server, "error", WideToUtf8(f.lastError)), 1.0);
}

}  // namespace

MetricsSnapshot BuildMetricsSnapshot(const LibraryFigures& l, const std::vector<SenderFigures>& senders) {
  Builder b;
  // The kind labels hold no server label, so each of these families holds exactly one sample per
  // kind.
  for (int k = 0; k < 3; ++k)
    b.Add("larkway_records_handed_over_total", Type::kCounter, "Records the host and the notifications handed over, by kind.",
          {{"kind", kKinds[k]}}, static_cast<double>(l.handedOver[k]));
  b.Add("larkway_ingestion_dropped_total", Type::kCounter, "Records dropped, the oldest first, beyond the ingestion queue's bound.",
        {}, static_cast<double>(l.ingestionDropped));
  b.Add("larkway_records_without_sender_total", Type::kCounter, "Records dropped because no sender was running.", {},
        static_cast<double>(l.withoutSender));
  b.Add("larkway_notifications_received_total", Type::kCounter, "Messages found in the notification channel.", {},
        static_cast<double>(l.notificationsReceived));
  b.Add("larkway_notifications_decoded_total", Type::kCounter, "Notifications decoded into records.", {},
        static_cast<double>(l.notificationsDecoded));
  for (int d = 0; d < 4; ++d)
    b.Add("larkway_notifications_dropped_total", Type::kCounter, "Notifications dropped, by why.",
          {{"reason", kNotificationDrops[d]}}, static_cast<double>(l.notificationsDropped[d]));
  b.Add("larkway_name_cache_hits_total", Type::kCounter, "Device name lookups answered from the cache.", {},
        static_cast<double>(l.nameHits));
  b.Add("larkway_name_cache_misses_total", Type::kCounter, "Device name lookups that found no name in the cache.", {},
        static_cast<double>(l.nameMisses));
  b.Add("larkway_name_cache_database_errors_total", Type::kCounter, "Name reads that failed (no connection, or the server failed).",
        {}, static_cast<double>(l.nameDatabaseErrors));
  b.Add("larkway_thread_failures_total", Type::kCounter, "Threads of the library ended on an unexpected error.", {},
        static_cast<double>(l.threadFailures));
  b.Add("larkway_start_time_seconds", Type::kGauge, "When LARKWAY_Initialize ran (Unix time).", {}, l.startTimeSeconds);
  b.Add("larkway_build_info", Type::kGauge, "The library's version, as a label.", {{"version", l.version}}, 1.0);
  // Server families are created by the first sender; later senders add samples to them. With no
  // senders, no server family appears at all.
  for (const SenderFigures& f : senders) AddSender(b, f);
  return b.Take();
}

}  // namespace larkway
