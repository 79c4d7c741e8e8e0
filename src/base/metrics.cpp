/*
 * Writes metric families as text exposition. Each family needs a valid name and at least one
 * sample whose label names are all valid. Such a family gets an optional HELP line, a TYPE line,
 * then one line per writable sample with its labels and number. Help texts and label values are
 * repaired to well-formed UTF-8 and escaped on the way. MetricTextFromCodePage turns code-page
 * text into UTF-8 and leaves any bytes it cannot convert to that repair.
 */
#include "base/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/platform.h"
#include "base/utf8.h"

namespace larkway {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsMetricName(std::string_view name) {
  // "http:requests_total" passes and "9lives" fails; colons are allowed here but not in label
  // names.
  if (name.empty() || !(IsLetter(name[0]) || name[0] == ':')) return false;
  for (char c : name)
    if (!IsLetter(c) && !IsDigit(c) && c != ':') return false;
  return true;
}

bool IsLabelName(std::string_view name) {
  // Names that start with two underscores are refused, so "__name" fails while "_name" passes.
  if (name.empty() || !IsLetter(name[0]) || name.starts_with("__")) return false;
  for (char c : name)
    if (!IsLetter(c) && !IsDigit(c)) return false;
  return true;
}

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// `text` as UTF-8 (broken bytes become U+FFFD), escaped: backslash and line
// feed always, the double quote when `quote`.
void AppendEscaped(std::string_view text, bool quote, std::string& out) {
  // Decoding and encoding again leaves well-formed UTF-8 as it is.
  std::string repaired;
  if (!IsAscii(text)) {
    repaired = WideToUtf8(Utf8ToWide(text, BrokenUtf8::kEachByte));
    text = repaired;
  }
  // Escaping byte by byte is sound on UTF-8, because its multibyte sequences never contain a
  // backslash, quote or line feed.
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
}

// One bad label name drops the whole sample, not just that label.
bool SampleIsWritable(const MetricSample& sample) {
  for (const auto& [name, value] : sample.labels)
    if (!IsLabelName(name)) return false;
  return true;
}

}  // namespace

void AppendMetricNumber(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buffer[32];
  std::to_chars_result result;
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  // Integral values up to 2^53 print without a point or exponent, 3.0 as "3" and -0.0 as "0".
  // Other values take the shortest form that reads back, 0.5 as "0.5" and 1e20 as "1e+20".
  if (value == std::trunc(value) && std::fabs(value) <= kExactIntegers)
    result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<int64_t>(value));
  else
    result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

void AppendExposition(const MetricsSnapshot& snapshot, std::string& out) {
  for (const MetricFamily& family : snapshot) {
    if (!IsMetricName(family.name)) continue;
    bool any = false;
    for (const MetricSample& sample : family.samples) any = any || SampleIsWritable(sample);
    if (!any) continue;

    if (!family.help.empty()) {
      out += "# HELP ";
      out += family.name;
      out += ' ';
      AppendEscaped(family.help, false, out);
      out += '\n';
    }
    out += "# TYPE ";
    out += family.name;
    // Every type other than kCounter is written as gauge.
    out += family.type == MetricFamily::Type::kCounter ? " counter\n" : " gauge\n";
    for (const MetricSample& sample : family.samples) {
      if (!SampleIsWritable(sample)) continue;
      out += family.name;
      if (!sample.labels.empty()) {
        char separator = '{';
        for (const auto& [name, value] : sample.labels) {
          out += separator;
          out += name;
          out += "=\"";
          AppendEscaped(value, true, out);
          out += '"';
          separator = ',';
        }
        out += '}';
      }
      out += ' ';
      AppendMetricNumber(sample.value, out);
      out += '\n';
    }
  }
}

std::string MetricTextFromCodePage(std::string_view text) {
  bool ok = true;
  const std::wstring wide = platform::AnsiToWideRaw(text, &ok);
  // A converter that fails leaves the bytes to AppendExposition's repair.
  return ok ? WideToUtf8(wide) : std::string(text);
}

}  // namespace larkway
