/*
 * Parses Prometheus text-format metrics into ParsedMetrics, one ParsedSample per sample line.
 * ParseExposition splits the text into lines, skips blank and "#" lines, and gives each remaining
 * line to a fresh LineParser. That parser reads the name, the optional {labels}, the value and an
 * optional timestamp. The first bad line stops parsing with an error naming its line number.
 * Samples and Label then search the parsed samples linearly.
 */
#include "metrics_parse.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace larkway::tools {

namespace {

// ':' is allowed in metric names; Labels rejects it in label names afterwards.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
// Only space and tab separate fields here, unlike the wider set used for ini files.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A sample's value as Go's ParseFloat reads it (what Prometheus uses).
bool ParseValue(std::string_view text, double& value) {
  // The sign is taken off first, so "+Inf", "-inf" and "infinity" in any case all read as
  // infinities.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (EqualsIgnoringCase(digits, "inf") || EqualsIgnoringCase(digits, "infinity")) {
    value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // NaN is compared against the whole text, sign included, so only an unsigned NaN is accepted.
  if (EqualsIgnoringCase(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // The first character must be a digit or ".", so a second sign or a word left after the sign
  // fails here before from_chars sees it.
  if (digits.empty() || !((digits[0] >= '0' && digits[0] <= '9') || digits[0] == '.')) return false;
  double magnitude = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The whole word must be consumed: "1x" stops at x and is refused.
  if (result.ptr != digits.data() + digits.size()) return false;
  if (result.ec == std::errc::result_out_of_range) {
    // Beyond the doubles: infinity or (nearly) zero, as Go reads it too.
    magnitude = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (result.ec != std::errc()) {
    return false;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

// Accepts an optional "-" followed by an integer filling the rest of the text; the value itself is
// not kept.
bool ParseTimestamp(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  int64_t ignored = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), ignored);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Reads a sample line; `what` says what is wrong when it is not one.
class LineParser {
 public:
  explicit LineParser(std::string_view line) : line_(line) {}

  bool Parse(ParsedSample& sample, std::string& what) {
    if (!Name(sample.name)) return Fail(what, "a metric name was expected");
    SkipBlanks();
    // Blanks between the name and "{" are allowed, since they are skipped before the brace is
    // looked for.
    if (Peek() == '{' && !Labels(sample, what)) return false;
    SkipBlanks();
    // Word stops at the next blank, so neither the value nor the timestamp can contain spaces.
    const std::string_view value = Word();
    if (value.empty()) return Fail(what, "the value is missing");
    if (!ParseValue(value, sample.value)) return Fail(what, "\"" + std::string(value) + "\" is not a number");
    SkipBlanks();
    const std::string_view timestamp = Word();
    if (!timestamp.empty() && !ParseTimestamp(timestamp))
      return Fail(what, "\"" + std::string(timestamp) + "\" is not a timestamp");
    SkipBlanks();
    if (at_ != line_.size()) return Fail(what, "unexpected text after the value");
    return true;
  }

 private:
  // Returns '\0' past the end so that every character test simply fails there.
  char Peek() const { return at_ < line_.size() ? line_[at_] : '\0'; }
  void SkipBlanks() {
    while (at_ < line_.size() && IsBlank(line_[at_])) ++at_;
  }
  std::string_view Word() {
    const size_t start = at_;
    while (at_ < line_.size() && !IsBlank(line_[at_])) ++at_;
    return line_.substr(start, at_ - start);
  }
  bool Name(std::string& name) {
    const size_t start = at_;
    // On failure at_ has not moved, so the caller's error points at the offending character.
    if (!IsNameStart(Peek())) return false;
    while (IsNameChar(Peek())) ++at_;
    name.assign(line_.substr(start, at_ - start));
    return true;
  }
  static bool Fail(std::string& what, std::string text) {
    what = std::move(text);
    return false;
  }

  // Accepts "{}" and a trailing comma before "}". Columns count from the first non-blank
  // character, because ParseExposition hands over the line with its leading blanks removed.
  bool Labels(ParsedSample& sample, std::string& what) {
    ++at_;  // '{'
    for (;;) {
      SkipBlanks();
      if (Peek() == '}') break;
      std::string name;
      if (!Name(name) || name.find(':') != std::string::npos)
        return Fail(what, "a label name was expected at column " + std::to_string(at_ + 1));
      SkipBlanks();
      if (Peek() != '=') return Fail(what, "\"=\" was expected after the label " + name);
      ++at_;
      SkipBlanks();
      if (Peek() != '"') return Fail(what, "the value of the label " + name + " does not start with \"");
      ++at_;
      std::string value;
      if (!QuotedRest(value)) return Fail(what, "the value of the label " + name + " is broken");
      sample.labels.emplace_back(std::move(name), std::move(value));
      SkipBlanks();
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      if (Peek() != '}') return Fail(what, "\",\" or \"}\" was expected at column " + std::to_string(at_ + 1));
      break;
    }
    ++at_;  // '}'
    return true;
  }

  // The rest of a quoted label value, unescaped; false at an unknown escape
  // or a missing closing quote.
  bool QuotedRest(std::string& value) {
    while (at_ < line_.size()) {
      const char c = line_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        value += c;
        continue;
      }
      // A backslash at the very end makes Peek give '\0', which falls to the unknown-escape case
      // and fails.
      const char e = Peek();
      ++at_;
      if (e == '\\') value += '\\';
      else if (e == '"') value += '"';
      else if (e == 'n') value += '\n';
      else return false;
    }
    return false;
  }

  std::string_view line_;
  size_t at_ = 0;
};

}  // namespace

// Returns the first label with this name; a missing label and an empty value both give an empty
// string.
std::string ParsedSample::Label(std::string_view labelName) const {
  for (const auto& [key, value] : labels)
    if (key == labelName) return value;
  return {};
}

// The pointers point into samples and stay valid only while that vector is not changed.
std::vector<const ParsedSample*> ParsedMetrics::Samples(std::string_view metric) const {
  std::vector<const ParsedSample*> found;
  for (const ParsedSample& sample : samples)
    if (sample.name == metric) found.push_back(&sample);
  return found;
}

// out is appended to, not cleared, and samples read before a bad line stay in it. Line numbers
// count every line, blank and comment lines included.
bool ParseExposition(std::string_view text, ParsedMetrics& out, std::string& error) {
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A CR before the LF is dropped, so CR LF files parse the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;

    ParsedSample sample;
    std::string what;
    if (!LineParser(line.substr(first)).Parse(sample, what)) {
      error = "line " + std::to_string(lineNumber) + ": " + what;
      return false;
    }
    out.samples.push_back(std::move(sample));
  }
  return true;
}

}  // namespace larkway::tools
