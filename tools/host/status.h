// larkway-host status: the library's metrics file (Prometheus text format)
// as a table with one row per upstream server and a line of library-wide
// figures, once or refreshed like top. status.cpp turns parsed metrics into
// figures and figures into text, without any I/O; status_watch.cpp reads the
// file, draws and refreshes.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics_parse.h"

namespace larkway::tools {

// One server section's figures, from the larkway_server_* families (labels
// server, host, port).
struct ServerFigures {
  std::string server;
  std::string host;
  std::string port;
  std::string state;  // the state whose larkway_server_state sample is 1; empty when none is
  double queue = 0;
  double spool = 0;
  double written = 0;    // commands written
  double dropped = 0;    // items dropped, all reasons
  double linksLost = 0;  // connections that ended, every reason but the library's own stop
  std::string lastError;  // empty: no error
};

// The library-wide families. A figure the file does not hold stays 0 (the
// start time NaN), a kind not written is missing from its list.
struct LibraryFigures {
  std::vector<std::pair<std::string, double>> handedOverByKind;  // in the order written
  double ingestionDropped = 0;
  double withoutSender = 0;
  double notificationsReceived = 0;
  double notificationsDecoded = 0;
  double notificationsDropped = 0;  // all reasons
  double nameCacheHits = 0;
  double nameCacheMisses = 0;
  double nameCacheDatabaseErrors = 0;
  double threadFailures = 0;
  double startTime = std::numeric_limits<double>::quiet_NaN();  // Unix time
  std::string version;
};

struct StatusReading {
  // When the file was written, in seconds on a clock of the caller's choice
  // (its modification time): rates are taken between two such times.
  double at = 0;
  std::vector<ServerFigures> servers;  // in the order the file first names them
  LibraryFigures library;
  bool anyLarkwayFamily = false;  // false: the file holds nothing of the library
};

// The figures of a parsed metrics file written at `at`; families of other
// programs are ignored.
StatusReading ReadStatus(const ParsedMetrics& metrics, double at);

// Commands per second that `server` (a section of `now`) wrote since the
// reading `before`: known only when `before` is older, of the same run of the
// library (same start time) and shows the section with no more commands
// written.
std::optional<double> WrittenRate(const StatusReading& now, const ServerFigures& server, const StatusReading& before);

// The table: `title` on the first line, then a header, one row per server
// (state, queue, spool, commands written, written/s against `before` when
// given, items dropped, links lost, last error), then the library's line.
// Texts from the file are shown with control bytes escaped; columns are as
// wide as their widest cell, East Asian wide characters counting twice.
std::string RenderStatus(const StatusReading& now, const StatusReading* before, const std::string& title);

// The table of the metrics file `file` as `status` shows it once (no rate),
// under the title `title`: false with `error` when the file cannot be read
// or holds no figures of the library.
bool StatusTableOfFile(const std::string& file, const std::string& title, std::string& table, std::string& error);

struct StatusOptions {
  std::string file;
  bool watch = false;
  double interval = 2;  // seconds between refreshes with watch
  int iterations = 0;   // with watch: stop after this many refreshes; 0: at Ctrl-C
};

// Shows the file once, or refreshes it every interval (clearing the screen
// when standard output is a terminal, tables one after another otherwise).
// 0 when the file (the last time, with watch) could be read and holds the
// library's figures; 1 with a message on standard error otherwise.
int RunStatus(const StatusOptions& options);

}  // namespace larkway::tools
