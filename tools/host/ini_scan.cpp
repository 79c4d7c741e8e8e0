/*
 * Reads ini text into sections and key lines, each tagged with its 1-based line number, so
 * problems can be reported where they are written. ScanIniFile drops a leading UTF-8 byte order
 * mark, splits on LF, CR or CR LF, trims each line and skips blank and comment lines. SameName and
 * ClosestName let callers match key names without case and suggest the nearest known name.
 */
#include "ini_scan.h"

#include <algorithm>

namespace larkway::tools {

namespace {

// ASCII whitespace from tab to carriage return, space, and also 0x1a.
bool IsBlank(char c) { return (c >= 0x09 && c <= 0x0d) || c == 0x1a || c == 0x20; }

std::string TrimBlanks(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Edit distance kept in one row: row[j] is the cost from the first i letters of a to the first j
// of b, and diagonal carries the previous row's row[j-1]. Letters match without case, so "Port"
// against "prot" costs 2.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (Upper(a[i - 1]) == Upper(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

std::string ClosestName(const std::string& name, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = 0;
  for (const std::string& c : candidates) {
    const size_t d = Distance(name, c);
    if (best.empty() || d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  // The allowed distance grows with the name: 12 letters allow 3, anything shorter allows 2. With
  // no candidates best stays empty, and on a tie the earliest candidate is kept.
  const size_t limit = std::max<size_t>(2, name.size() / 4);
  return bestDistance <= limit ? best : std::string();
}

IniScan ScanIniFile(const std::string& bytesIn) {
  IniScan scan;
  scan.exists = true;
  std::string bytes = bytesIn;
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  int number = 0;
  size_t pos = 0;
  // Runs up to pos == size so that the text after a final line end, or an empty input, still
  // counts as one empty line.
  while (pos <= bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    ++number;
    const std::string line = TrimBlanks(bytes.substr(pos, end - pos));
    // CR LF counts as one line end.
    pos = end + 1;
    if (end < bytes.size() && bytes[end] == '\r' && pos < bytes.size() && bytes[pos] == '\n') ++pos;
    // After the last line, pos goes past the end, which stops the loop.
    if (end == bytes.size()) pos = bytes.size() + 1;

    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // A header needs only a leading [ and some ]; its name is the trimmed text between [ and the
    // last ], and anything after that ] is ignored.
    const size_t close = line.rfind(']');
    if (line[0] == '[' && close != std::string::npos) {
      scan.sections.push_back(IniSection{TrimBlanks(line.substr(1, close - 1)), number, {}});
      continue;
    }
    if (scan.sections.empty()) scan.sections.push_back(IniSection{"", 0, {}});
    IniLine key;
    key.line = number;
    const size_t equals = line.find('=');
    key.hasEquals = equals != std::string::npos;
    // Without "=", substr takes the whole line as the key, and value stays empty.
    key.key = TrimBlanks(line.substr(0, equals));
    if (key.hasEquals) key.value = TrimBlanks(line.substr(equals + 1));
    scan.sections.back().keys.push_back(key);
  }
  return scan;
}

}  // namespace larkway::tools
