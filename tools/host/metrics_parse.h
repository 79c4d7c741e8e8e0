// Reads the Prometheus text exposition format (version 0.0.4), as the
// library's metrics file and an exporter's page hold it. A parser of text
// only: reading the file is the caller's business.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkway::tools {

struct ParsedSample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // unescaped, in the order written
  double value = 0;

  // The value of the label `name`; empty when the sample has none.
  std::string Label(std::string_view name) const;
};

struct ParsedMetrics {
  std::vector<ParsedSample> samples;  // in the order written

  // The samples of the metric `name`.
  std::vector<const ParsedSample*> Samples(std::string_view name) const;
};

// Parses `text`: lines ended by "\n" (a "\r" before it is dropped), the last
// one maybe without. Empty lines and lines starting with "#" (HELP, TYPE and
// any other comment) are skipped; every other line is one sample:
//   name [{label="value",...[,]}] value [timestamp]
// with blanks or tabs between the parts. Label values unescape \\, \" and \n;
// values are decimal or exponent numbers, NaN, +Inf, -Inf (Go's spellings,
// case ignored); a timestamp (integer milliseconds) is read and dropped.
// Every sample is kept, whatever its name: callers pick the families they
// know. False with `error` ("line N: what is wrong") at the first line that
// is not one of these; `out` then holds the samples before it.
bool ParseExposition(std::string_view text, ParsedMetrics& out, std::string& error);

}  // namespace larkway::tools
