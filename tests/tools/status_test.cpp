// larkway-host status: the exposition-format parser, the figures and table
// built from a metrics file, and the written rate between two readings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/metrics.h"
#include "metrics_parse.h"
#include "status.h"

namespace larkway::tools {
namespace {

namespace fs = std::filesystem;
using Labels = std::vector<std::pair<std::string, std::string>>;

// Runs ParseExposition and returns whatever samples it gathered. A failed parse is a non-fatal
// failure that prints the parser's error and the input, so the calling test still runs its own
// checks.
ParsedMetrics Parse(const std::string& text) {
  ParsedMetrics metrics;
  std::string error;
  EXPECT_TRUE(ParseExposition(text, metrics, error)) << error << "\n" << text;
  return metrics;
}

// Each case is one line that must yield exactly one sample. Together they cover optional and empty
// braces, a trailing comma, free whitespace including tabs, the three label escapes, braces and
// commas kept as data inside quotes, multibyte label bytes, a trailing timestamp that is dropped,
// and colons in metric names.
TEST(MetricsParse, LinesTheFormatAllows) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string line;
    std::string name;
    Labels labels;
    double value;
  };
  // A leading plus, a bare fraction, inf in any case and an overflowing 1e999 are all accepted,
  // the last becoming infinity. 9007199254740993 is one past 2^53 and has no exact double, so it
  // reads as 9007199254740992.
  for (const Case& c : {
           Case{"m 1", "m", {}, 1},
           Case{"m{} 2", "m", {}, 2},
           Case{"m{a=\"x\"} 3", "m", {{"a", "x"}}, 3},
           Case{"m{a=\"x\",b=\"\"} 4", "m", {{"a", "x"}, {"b", ""}}, 4},
           Case{"m{a=\"x\",} 5", "m", {{"a", "x"}}, 5},  // a comma before the brace is allowed
           Case{"m { a = \"x\" , b=\"y\" }\t6", "m", {{"a", "x"}, {"b", "y"}}, 6},
           Case{"m{a=\"q\\\"uote\",b=\"back\\\\slash\",c=\"line\\nfeed\"} 7", "m",
                {{"a", "q\"uote"}, {"b", "back\\slash"}, {"c", "line\nfeed"}}, 7},
           Case{"m{a=\"}{,= #\"} 8", "m", {{"a", "}{,= #"}}, 8},
           Case{"m{a=\"\xe5\x8c\x97\xe4\xba\xac\"} 9", "m", {{"a", "\xe5\x8c\x97\xe4\xba\xac"}}, 9},
           Case{"m 10 1714557600000", "m", {}, 10},  // a timestamp after the value
           Case{"m{a=\"b\"} 11 -5", "m", {{"a", "b"}}, 11},
           Case{"ns:sub_name_total 12", "ns:sub_name_total", {}, 12},
           Case{"m -0.5", "m", {}, -0.5},
           Case{"m 1.5e+20", "m", {}, 1.5e20},
           Case{"m 1e-07", "m", {}, 1e-7},
           Case{"m +3", "m", {}, 3},
           Case{"m .5", "m", {}, 0.5},
           Case{"m 9007199254740993", "m", {}, 9007199254740992.0},
           Case{"m +Inf", "m", {}, inf},
           Case{"m -Inf", "m", {}, -inf},
           Case{"m inf", "m", {}, inf},
           Case{"m 1e999", "m", {}, inf},
           Case{"   m 13   ", "m", {}, 13},
       }) {
    const ParsedMetrics metrics = Parse(c.line);
    // ASSERT leaves the whole test at the first wrong count, so samples[0] is never read on an
    // empty result.
    ASSERT_EQ(metrics.samples.size(), 1u) << c.line;
    EXPECT_EQ(metrics.samples[0].name, c.name) << c.line;
    EXPECT_EQ(metrics.samples[0].labels, c.labels) << c.line;
    // An exact comparison is intended: each expected value is the double nearest its text, which
    // is what the parser must produce.
    EXPECT_EQ(metrics.samples[0].value, c.value) << c.line;
  }
  // NaN is checked on its own because it never compares equal, not even to itself.
  const ParsedMetrics nan = Parse("m NaN");
  ASSERT_EQ(nan.samples.size(), 1u);
  EXPECT_TRUE(std::isnan(nan.samples[0].value));
}

TEST(MetricsParse, CommentsAndEmptyLinesAreSkippedAndLineEndsMayBeWindows) {
  // Comments of every kind, empty lines and lines of blanks are skipped, and the CR of a CR LF
  // ending must not reach the value, so exactly two samples come out.
  const ParsedMetrics metrics = Parse(
      "# HELP a Help with \\\\ and \\n.\n"
      "# TYPE a counter\n"
      "\n"
      "# any other comment { \" \n"
      "a{x=\"1\"} 1\r\n"
      "   \t\n"
      "  # indented comment\n"
      "b 2");  // the last line without its line feed
  ASSERT_EQ(metrics.samples.size(), 2u);
  EXPECT_EQ(metrics.samples[0].name, "a");
  EXPECT_EQ(metrics.samples[0].Label("x"), "1");
  // Label gives an empty string for a label the sample lacks.
  EXPECT_EQ(metrics.samples[0].Label("missing"), "");
  EXPECT_EQ(metrics.samples[1].name, "b");
  // Samples selects by metric name and returns nothing for a name that is absent.
  EXPECT_EQ(metrics.Samples("a").size(), 1u);
  EXPECT_TRUE(metrics.Samples("c").empty());
}

TEST(MetricsParse, BrokenLinesAreReportedWithTheirNumber) {
  // The cases are a missing value, surplus fields, a fractional timestamp, unclosed braces or
  // quotes, unquoted or missing label values, label names that start with a digit or hold a colon,
  // labels with no comma between them, an unknown escape, bad metric names, a hexadecimal value
  // and a signed NaN.
  for (const std::string& broken : {
           std::string("m"),
           std::string("m{a=\"x\"}"),
           std::string("m twelve"),
           std::string("m 1 2 3"),
           std::string("m 1 1.5"),  // timestamps are integers
           std::string("m{a=\"x\" 1"),
           std::string("m{a=\"x} 1"),
           std::string("m{a=x} 1"),
           std::string("m{a} 1"),
           std::string("m{1a=\"x\"} 1"),
           std::string("m{a:b=\"x\"} 1"),
           std::string("m{a=\"x\"b=\"y\"} 1"),
           std::string("m{a=\"\\t\"} 1"),  // no such escape
           std::string("9m 1"),
           std::string("{a=\"x\"} 1"),
           std::string("m-n 1"),
           std::string("m 0x10"),
           std::string("m +NaN"),
       }) {
    ParsedMetrics metrics;
    std::string error;
    EXPECT_FALSE(ParseExposition("# TYPE ok gauge\nok 1\n" + broken + "\nlater 2\n", metrics, error)) << broken;
    EXPECT_TRUE(error.starts_with("line 3: ")) << broken << " -> " << error;
    // Parsing stops at the first bad line but keeps what came before it: only "ok" survives, and
    // "later" is never read.
    EXPECT_EQ(metrics.samples.size(), 1u) << broken;
  }
}

// What the library's writer writes, the parser reads back: hostile label
// values included.
TEST(MetricsParse, ReadsWhatTheWriterWrites) {
  using Type = MetricFamily::Type;
  // Quotes, backslashes, line feeds, multibyte bytes and an empty value must come back byte for
  // byte, which holds only if the parser undoes every escape the writer makes.
  const Labels hostile = {{"server", "we\"ird\\name\nline"}, {"host", "\\\\"}, {"error", "a \"b\" \\n c\n"},
                          {"utf8", "\xe5\x8c\x97\xe4\xba\xac"}, {"empty", ""}};
  std::string text;
  // The help text's backslash and line feed go into a HELP comment, which the parser skips. Only
  // Parse succeeding shows they did not spill onto a line of their own.
  AppendExposition({MetricFamily{"larkway_x_total", "Help \\ with\nline feed.", Type::kCounter,
                                 {MetricSample{hostile, 9007199254740992.0}, MetricSample{{}, 0.1}}},
                    MetricFamily{"larkway_y", "", Type::kGauge,
                                 {MetricSample{{{"v", "-"}}, -std::numeric_limits<double>::infinity()}}}},
                   text);
  const ParsedMetrics metrics = Parse(text);
  // The three samples come back in writing order: the counter family's two, then the gauge's one.
  ASSERT_EQ(metrics.samples.size(), 3u);
  EXPECT_EQ(metrics.samples[0].labels, hostile);
  // 2^53 and 0.1, which has no exact binary form, must come back as the same doubles.
  EXPECT_EQ(metrics.samples[0].value, 9007199254740992.0);
  EXPECT_EQ(metrics.samples[1].value, 0.1);
  EXPECT_EQ(metrics.samples[2].value, -std::numeric_limits<double>::infinity());
}

// A metrics file as the library writes it, with families of other programs
// (an exporter's page holds them) that the status ignores.
const char kSampleFile[] = R"(# HELP go_goroutines Number of goroutines.
# TYPE go_goroutines gauge
go_goroutines 7
# TYPE larkway_server_commands_written_total counter
larkway_server_commands_written_total{server="main",host="10.0.0.1",port="6610"} 1200
larkway_server_commands_written_total{server="backup \"b\"",host="10.0.0.2",port="7001"} 35
larkway_server_commands_written_total{server="北京",host="10.0.0.3",port="6611"} 0
# TYPE larkway_server_items_dropped_total counter
larkway_server_items_dropped_total{server="main",host="10.0.0.1",port="6610",reason="queue_cap"} 3
larkway_server_items_dropped_total{server="main",host="10.0.0.1",port="6610",reason="spool_cap"} 4
larkway_server_items_dropped_total{server="backup \"b\"",host="10.0.0.2",port="7001",reason="queue_cap"} 0
larkway_server_items_dropped_total{server="backup \"b\"",host="10.0.0.2",port="7001",reason="spool_cap"} 0
# TYPE larkway_server_connections_ended_total counter
larkway_server_connections_ended_total{server="main",host="10.0.0.1",port="6610",reason="server_closed"} 2
larkway_server_connections_ended_total{server="main",host="10.0.0.1",port="6610",reason="write_failed"} 1
larkway_server_connections_ended_total{server="main",host="10.0.0.1",port="6610",reason="stop"} 5
larkway_server_connections_ended_total{server="backup \"b\"",host="10.0.0.2",port="7001",reason="heartbeat"} 1
larkway_server_connections_ended_total{server="backup \"b\"",host="10.0.0.2",port="7001",reason="stale_cut"} 2
# TYPE larkway_server_state gauge
larkway_server_state{server="main",host="10.0.0.1",port="6610",state="connected"} 1
larkway_server_state{server="main",host="10.0.0.1",port="6610",state="connecting"} 0
larkway_server_state{server="main",host="10.0.0.1",port="6610",state="waiting"} 0
larkway_server_state{server="backup \"b\"",host="10.0.0.2",port="7001",state="connected"} 0
larkway_server_state{server="backup \"b\"",host="10.0.0.2",port="7001",state="connecting"} 0
larkway_server_state{server="backup \"b\"",host="10.0.0.2",port="7001",state="waiting"} 1
# TYPE larkway_server_queue_items gauge
larkway_server_queue_items{server="main",host="10.0.0.1",port="6610"} 12
larkway_server_queue_items{server="backup \"b\"",host="10.0.0.2",port="7001"} 250
# TYPE larkway_server_spool_items gauge
larkway_server_spool_items{server="main",host="10.0.0.1",port="6610"} 0
larkway_server_spool_items{server="backup \"b\"",host="10.0.0.2",port="7001"} 9000
# TYPE larkway_server_last_error_info gauge
larkway_server_last_error_info{server="backup \"b\"",host="10.0.0.2",port="7001",error="connect: refused\nagain"} 1
# TYPE larkway_server_future_family_total counter
larkway_server_future_family_total{server="main",host="10.0.0.1",port="6610"} 99
# TYPE larkway_records_handed_over_total counter
larkway_records_handed_over_total{kind="status"} 1000
larkway_records_handed_over_total{kind="alarm"} 230
larkway_records_handed_over_total{kind="port_data"} 5
larkway_ingestion_dropped_total 1
larkway_records_without_sender_total 2
larkway_notifications_received_total 30
larkway_notifications_decoded_total 26
larkway_notifications_dropped_total{reason="malformed"} 1
larkway_notifications_dropped_total{reason="no_fix"} 2
larkway_notifications_dropped_total{reason="foreign_type"} 0
larkway_notifications_dropped_total{reason="switched_off"} 1
larkway_name_cache_hits_total 40
larkway_name_cache_misses_total 6
larkway_name_cache_database_errors_total 1
larkway_thread_failures_total 0
larkway_start_time_seconds 1714557600
larkway_build_info{version="0.1.0"} 1
node_textfile_scrape_error 0
)";

// ReadStatus takes the parsed file and the reading's time, which is kept as `at` and used for the
// rate. Servers come from the larkway_server_ families, keyed by the server label, in order of
// first appearance.
TEST(Status, FiguresAndTableOfAMetricsFile) {
  const StatusReading reading = ReadStatus(Parse(kSampleFile), 100);
  EXPECT_TRUE(reading.anyLarkwayFamily);
  ASSERT_EQ(reading.servers.size(), 3u);
  const ServerFigures& main = reading.servers[0];
  EXPECT_EQ(main.server, "main");
  // Dropped sums one server's reasons: 3 queue_cap plus 4 spool_cap gives 7.
  EXPECT_EQ(main.dropped, 7);
  // Of main's ended connections, server_closed 2 and write_failed 1 count and stop 5 does not,
  // which gives 3.
  EXPECT_EQ(main.linksLost, 3) << "the library's own stop is not a lost link";
  EXPECT_EQ(reading.servers[1].server, "backup \"b\"");
  // The parsed value holds a real line feed; the table below shows it escaped.
  EXPECT_EQ(reading.servers[1].lastError, "connect: refused\nagain");
  // Notification drops are summed over their reasons: 1 + 2 + 0 + 1 = 4.
  EXPECT_EQ(reading.library.notificationsDropped, 4);

  // An earlier reading ten seconds before, in which main had written 1000, gives main (1200 -
  // 1000) / (100 - 90) = 20.0 per second, and the unchanged servers 0.0. A server with no state
  // sample shows "?", and its absent figures show 0. Heartbeat 1 plus stale_cut 2 gives 3 links
  // lost. Handed over is 1000 + 230 + 5 = 1235.
  StatusReading before = reading;
  before.at = 90;
  before.servers[0].written = 1000;
  EXPECT_EQ(RenderStatus(reading, &before, "metrics.prom"),
            "metrics.prom\n"
            "server      address        state      queue  spool  written  written/s  dropped  links lost  last error\n"
            "main        10.0.0.1:6610  connected     12      0     1200       20.0        7           3  -\n"
            "backup \"b\"  10.0.0.2:7001  waiting      250   9000       35        0.0        0           3  "
            "connect: refused\\nagain\n"
            "北京        10.0.0.3:6611  ?              0      0        0        0.0        0           0  -\n"
            "library 0.1.0, started 2024-05-01 10:00:00 UTC: handed over 1235 (status 1000, alarm 230, port_data 5), "
            "ingestion dropped 1, without sender 2; notifications 30 received, 26 decoded, 4 dropped; name cache 40 "
            "hits, 6 misses, 1 database errors; thread failures 0\n"
            "links lost: connections that ended (closed by the server, a failed write, no heartbeat answer, cut as "
            "stale), not counting the library's stop\n");

  // Without an earlier reading there is no rate; a file of other programs
  // holds nothing of the library.
  const std::string once = RenderStatus(reading, nullptr, "t");
  // With no earlier reading, the written/s column shows "-".
  EXPECT_NE(once.find("main        10.0.0.1:6610  connected     12      0     1200          -        7"),
            std::string::npos)
      << once;
  EXPECT_FALSE(ReadStatus(Parse("go_goroutines 7\nnode_load1 0.5\n"), 0).anyLarkwayFamily);
}

// A rate needs a later time, a count that did not fall, and the same library start time, where two
// unknown start times count as the same. When it exists, the rate is the growth divided by the
// time between readings: (350 - 100) / (20 - 10) = 25, and (101 - 100) / 0.5 = 2.
TEST(Status, WrittenRateBetweenTwoReadings) {
  auto reading = [](double at, double written, double started) {
    StatusReading r;
    r.at = at;
    r.library.startTime = started;
    ServerFigures& server = r.servers.emplace_back();
    server.server = "s";
    server.written = written;
    return r;
  };
  // NaN marks an unknown start time.
  const double unknown = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    StatusReading before, now;
    std::optional<double> rate;
  };
  // The last case shows that an unknown start time on one side with a known one on the other
  // counts as a restart.
  for (const Case& c : {
           Case{reading(10, 100, 5), reading(20, 350, 5), 25.0},
           Case{reading(10, 100, 5), reading(10.5, 101, 5), 2.0},
           Case{reading(10, 100, unknown), reading(20, 200, unknown), 10.0},
           Case{reading(10, 100, 5), reading(20, 100, 5), 0.0},
           Case{reading(20, 100, 5), reading(20, 350, 5), std::nullopt},  // the same file again
           Case{reading(30, 100, 5), reading(20, 350, 5), std::nullopt},  // an older file
           Case{reading(10, 500, 5), reading(20, 40, 5), std::nullopt},   // the count went back
           Case{reading(10, 100, 5), reading(20, 350, 15), std::nullopt},  // the library restarted
           Case{reading(10, 100, unknown), reading(20, 350, 15), std::nullopt},
       }) {
    // The server passed in comes from the newer reading; its match in the earlier one is found by
    // server name, as the check below shows.
    EXPECT_EQ(WrittenRate(c.now, c.now.servers[0], c.before), c.rate)
        << c.before.at << " " << c.before.servers[0].written << " -> " << c.now.at << " " << c.now.servers[0].written;
  }
  // A section the earlier reading does not show has no rate yet.
  StatusReading before = reading(10, 100, 5);
  // With the earlier reading's only server renamed there is no match, so there is no rate,
  // although the times and counts would give 25.
  before.servers[0].server = "other";
  const StatusReading now = reading(20, 350, 5);
  EXPECT_EQ(WrittenRate(now, now.servers[0], before), std::nullopt);
}

// Each test gets its own temporary folder, created in SetUp and removed in TearDown. Run drives
// RunStatus and keeps what it printed in lastOutput and lastError.
class StatusCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steady clock's tick count makes the folder name differ from one test to the next.
    folder_ = fs::temp_directory_path() /
              ("larkway_status_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failure in ec instead of throwing from TearDown.
    fs::remove_all(folder_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before RunStatus
    // sees the file; binary mode keeps line ends as written.
    std::ofstream(folder_ / name, std::ios::binary) << text;
    return (folder_ / name).string();
  }
  static int Run(const std::string& file, bool watch = false) {
    StatusOptions options;
    options.file = file;
    options.watch = watch;
    // A short interval and two iterations end a watch after two readings.
    options.interval = 0.01;
    options.iterations = 2;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around the call, so the messages can be checked and none reach the
    // test log.
    const int result = RunStatus(options);
    lastError = ::testing::internal::GetCapturedStderr();
    lastOutput = ::testing::internal::GetCapturedStdout();
    return result;
  }
  // These are static so that the static Run can fill them.
  static inline std::string lastOutput, lastError;
  fs::path folder_;
};

TEST_F(StatusCommand, ExitStatusAndMessages) {
  EXPECT_EQ(Run(Write("good.prom", kSampleFile)), 0);
  EXPECT_EQ(lastError, "");
  EXPECT_NE(lastOutput.find("\nmain "), std::string::npos) << lastOutput;
  // Watching a file that is not rewritten: two tables, one after the other
  // (not a terminal), without a rate.
  EXPECT_EQ(Run(Write("good.prom", kSampleFile), true), 0);
  // Captured output is not a terminal, so the watch must emit no escape byte.
  EXPECT_EQ(lastOutput.find("\x1b"), std::string::npos);
  size_t tables = 0;
  // Each table holds one row starting with "main ", so counting those rows counts tables;
  // searching from at + 1 moves past the match just found.
  for (size_t at = lastOutput.find("\nmain "); at != std::string::npos; at = lastOutput.find("\nmain ", at + 1))
    ++tables;
  EXPECT_EQ(tables, 2u) << lastOutput;

  // A missing file exits with 1, puts its message on standard error and prints nothing; a watch on
  // it fails the same way instead of waiting.
  EXPECT_EQ(Run((folder_ / "missing.prom").string()), 1);
  EXPECT_NE(lastError.find("missing.prom does not exist"), std::string::npos) << lastError;
  EXPECT_EQ(lastOutput, "");
  EXPECT_EQ(Run((folder_ / "missing.prom").string(), true), 1);

  EXPECT_EQ(Run(Write("broken.prom", "larkway_x 1\nlarkway_y{a=\"b} 2\n")), 1);
  // The parser's line number follows the file's name.
  EXPECT_NE(lastError.find("broken.prom is not a metrics file: line 2: "), std::string::npos) << lastError;

  // A valid file with no larkway_ family is an error as well.
  EXPECT_EQ(Run(Write("other.prom", "node_load1 0.5\n")), 1);
  EXPECT_NE(lastError.find("other.prom holds no larkway_ metrics"), std::string::npos) << lastError;

  // A directory exists but cannot be read as a file.
  EXPECT_EQ(Run(folder_.string()), 1) << "a folder is not a file";
  EXPECT_NE(lastError.find("cannot read"), std::string::npos) << lastError;
}

}  // namespace
}  // namespace larkway::tools
