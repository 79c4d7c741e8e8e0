/*
 * Wraps the platform text conversions so that a failed or empty result becomes a single space. It
 * provides narrow and wide versions of splitting, trimming, ASCII lower-casing and replace-all
 * through one template each. ParseInt reads a base-10 integer and keeps its low 32 bits.
 * StringFormat formats printf-style into a std::string or std::wstring and grows the buffer when
 * the first attempt does not fit. CopyDeviceId fills a fixed 32-byte field with a NUL-terminated
 * copy.
 */
#include "base/text.h"

#include <cstring>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "base/platform.h"

namespace larkway {

std::string ToAnsi(std::wstring_view text) {
  bool ok = false;
  std::string out = platform::WideToAnsiRaw(text, &ok);
  // Empty input also ends here, so ToAnsi(L"") returns " " and never an empty string.
  if (!ok || out.empty()) return " ";
  return out;
}

std::wstring ToWide(std::string_view text) {
  bool ok = false;
  std::wstring out = platform::AnsiToWideRaw(text, &ok);
  if (!ok || out.empty()) return L" ";
  return out;
}

namespace {

template <typename Char>
std::vector<std::basic_string<Char>> SplitImpl(std::basic_string_view<Char> text,
                                               std::basic_string_view<Char> sep) {
  std::vector<std::basic_string<Char>> parts;
  // Empty text gives no parts, and an empty separator gives the whole text as one part. Otherwise
  // adjacent or trailing separators produce empty parts, so "a,,b," split on "," gives "a", "",
  // "b", "".
  if (text.empty()) return parts;
  if (sep.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::basic_string_view<Char>::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

template <typename Char>
bool IsTrimmed(Char c) {
  // Only space, newline and carriage return are trimmed; tabs and other whitespace stay.
  return c == Char(' ') || c == Char('\n') || c == Char('\r');
}

template <typename Char>
std::basic_string<Char> TrimImpl(std::basic_string_view<Char> text) {
  size_t b = 0, e = text.size();
  while (b < e && IsTrimmed(text[b])) ++b;
  while (e > b && IsTrimmed(text[e - 1])) --e;
  return std::basic_string<Char>(text.substr(b, e - b));
}

template <typename Char>
std::basic_string<Char> ToLowerImpl(std::basic_string_view<Char> text) {
  std::basic_string<Char> out(text);
  for (Char& c : out)
    if (c >= Char('A') && c <= Char('Z')) c = static_cast<Char>(c - Char('A') + Char('a'));
  return out;
}

template <typename Char>
std::basic_string<Char>& ReplaceAllImpl(std::basic_string<Char>& text, std::basic_string_view<Char> key,
                                        std::basic_string_view<Char> value) {
  if (key.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::basic_string<Char>::npos) {
    text.replace(pos, key.size(), value);
    // Resuming after the inserted value keeps it from being searched again, so replacing "a" with
    // "aa" in "aa" ends as "aaaa" instead of looping.
    pos += value.size();
  }
  return text;
}

// Keeps the low 32 bits: 4294967297 becomes 1 and 3000000000 becomes -1294967296.
int32_t Low32(long long v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v))); }

}  // namespace

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  return SplitImpl<char>(text, separator);
}
std::vector<std::wstring> Split(std::wstring_view text, std::wstring_view separator) {
  return SplitImpl<wchar_t>(text, separator);
}

std::string Trim(std::string_view text) { return TrimImpl<char>(text); }
std::wstring Trim(std::wstring_view text) { return TrimImpl<wchar_t>(text); }

std::string ToLower(std::string_view text) { return ToLowerImpl<char>(text); }
std::wstring ToLower(std::wstring_view text) { return ToLowerImpl<wchar_t>(text); }

int32_t ParseInt(std::string_view text, int32_t defaultValue) {
  // The copy gives strtoll a NUL-terminated string. Leading whitespace is skipped and trailing
  // text ignored, so "12abc" gives 12. No digits, or a value outside long long, returns
  // defaultValue.
  std::string copy(text);
  const char* begin = copy.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return defaultValue;
  return Low32(v);
}

int32_t ParseInt(std::wstring_view text, int32_t defaultValue) {
  std::wstring copy(text);
  const wchar_t* begin = copy.c_str();
  wchar_t* end = nullptr;
  errno = 0;
  long long v = std::wcstoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return defaultValue;
  return Low32(v);
}

std::string StringFormatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  char small[1024];
  va_list copy;
  // Each vsnprintf pass gets its own va_copy because using a va_list consumes it. An output of
  // 1500 characters reports n=1500, so a 1501-character string is formatted and cut back to 1500.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  int m = std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  if (m < 0) return {};
  big.resize(static_cast<size_t>(m));
  return big;
}

std::string StringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = StringFormatV(format, args);
  va_end(args);
  return out;
}

std::wstring StringFormatV(const wchar_t* format, va_list args) {
  if (format == nullptr) return {};
  // vswprintf reports only failure when the buffer is too small, so grow it.
  size_t size = 1024;
  std::wstring buffer;
  // Sizes grow as 1024, 4096, 16384 and so on up to 2^26 wide characters; a result still too long
  // after that returns empty. An encoding error (EILSEQ) returns empty at once, since a larger
  // buffer cannot help.
  while (size <= (size_t{1} << 26)) {
    buffer.assign(size, L'\0');
    va_list copy;
    va_copy(copy, args);
    errno = 0;
    int n = std::vswprintf(buffer.data(), size, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < size) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (errno == EILSEQ) return {};
    size *= 4;
  }
  return {};
}

std::wstring StringFormat(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = StringFormatV(format, args);
  va_end(args);
  return out;
}

std::string& ReplaceAll(std::string& text, std::string_view key, std::string_view value) {
  return ReplaceAllImpl<char>(text, key, value);
}
std::wstring& ReplaceAll(std::wstring& text, std::wstring_view key, std::wstring_view value) {
  return ReplaceAllImpl<wchar_t>(text, key, value);
}

void CopyDeviceId(char (&target)[32], const char* source) {
  // The field is zeroed and at most 31 bytes are copied, so it always ends in a NUL. A null source
  // leaves all zeros, and a 40-character source keeps its first 31.
  std::memset(target, 0, sizeof(target));
  if (source == nullptr) return;
  size_t n = 0;
  while (n < sizeof(target) - 1 && source[n] != '\0') ++n;
  std::memcpy(target, source, n);
}

}  // namespace larkway
