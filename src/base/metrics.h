// Metrics as the Prometheus text exposition format (version 0.0.4) shows
// them: a snapshot of named families of samples, taken by whoever owns the
// counters, and the text of it. Nothing here counts, locks or writes a file:
// a snapshot is plain data, and AppendExposition is a pure function of it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkway {

// One value of a family, told apart from the family's other samples by its
// labels (name, value), written in this order.
struct MetricSample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  enum class Type { kCounter, kGauge } type = Type::kGauge;
  std::vector<MetricSample> samples;
};

// Families in the order they are written. A name appears once: the format
// wants all samples of a family together, under one HELP and TYPE line.
using MetricsSnapshot = std::vector<MetricFamily>;

// Appends the snapshot's text to `out`: per family "# HELP name text" (left
// out when the help is empty), "# TYPE name counter|gauge", then one line per
// sample, "name{label="value",...} number", every line ended by "\n".
// - A family without samples is left out, HELP and TYPE included.
// - Names are the program's own: a family whose name is not a metric name
//   ([a-zA-Z_:][a-zA-Z0-9_:]*), or a sample with a label name that is not a
//   label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__"), is left out
//   rather than make the whole text unreadable.
// - Help texts and label values may hold anything: the format wants UTF-8, so
//   bytes that do not form well-formed UTF-8 become U+FFFD, one per byte
//   (the library's wide strings are converted with WideToUtf8 of
//   base/utf8.h, code-page text with MetricTextFromCodePage). Then the help escapes backslash and line feed
//   (\\, \n), a label value also the double quote (\").
// - Numbers: AppendMetricNumber.
void AppendExposition(const MetricsSnapshot& snapshot, std::string& out);

// A sample's number: integral values up to 2^53 in magnitude as plain decimal
// integers (exact, never an exponent: counters stay readable and diffable),
// other finite values in the shortest form that reads back as the same double
// ("0.25", "1e+300"), and "NaN", "+Inf", "-Inf".
void AppendMetricNumber(double value, std::string& out);

// A label value or help text in the system's ANSI code page (a section name
// in GBK) as UTF-8, by way of wide text; what the code page cannot convert
// becomes U+FFFD.
std::string MetricTextFromCodePage(std::string_view text);

}  // namespace larkway
