// Private-profile reader with the rules of the Windows profile functions: the
// reads of a loaded file. The file's bytes are decoded by ini_decode and parsed
// by ini_profile, whose headers give the rules of those steps. The rules of
// the reads:
// - A value or default that starts and ends with the same quote (' or ") of
//   at least two characters loses both quotes.
// - The default loses its trailing spaces, but keeps one when it is nothing
//   else ("   " gives " ").
// - A file that could not be opened (and was not simply absent) gives the
//   default as it stands, without quote removal, and leaves the section-name
//   buffer as it was.
#include "base/ini_reader.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/ini_profile.h"
#include "base/platform.h"

namespace larkway::ini {
namespace {

using Entry = Profile::Entry;
using Section = Profile::Section;

// The default without its trailing spaces; a default of spaces only keeps one.
std::wstring_view DefaultText(const std::wstring& defaultValue) {
  std::wstring_view text = UpToNul(defaultValue);
  size_t end = text.size();
  while (end > 1 && text[end - 1] == L' ') --end;
  return text.substr(0, end);
}

// Copies at most size - 1 characters and a terminating NUL (size >= 1).
void CopyCut(wchar_t* buffer, std::wstring_view text, uint32_t size) {
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = L'\0';
}

// Copies a value or default, removing enclosing quotes. When the buffer is
// large enough for the text after the opening quote, the last character
// copied is dropped (it is the closing quote unless the buffer was exactly
// that size, in which case the text loses one more character, as on Windows).
void CopyEntry(wchar_t* buffer, std::wstring_view text, uint32_t size) {
  bool quoted = false;
  if (text.size() >= 2 && (text.front() == L'\'' || text.front() == L'"') && text.back() == text.front()) {
    quoted = true;
    text.remove_prefix(1);
  }
  CopyCut(buffer, text, size);
  if (quoted && size >= text.size()) {
    const size_t n = std::min<size_t>(text.size(), size - 1);
    if (n > 0) buffer[n - 1] = L'\0';
  }
}

uint32_t TerminatedLength(const wchar_t* buffer, uint32_t size) {
  uint32_t n = 0;
  while (n < size && buffer[n] != L'\0') ++n;
  return n;
}

// A number as the Windows profile integer read takes it: leading characters up
// to the space skipped, one sign, a prefix 0x, 0o or 0b (small letters only)
// choosing the base, then digits of that base up to the first other
// character, wrapping around at 32 bits.
uint32_t ParseProfileNumber(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<uint32_t>(text[i]) <= 0x20) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  uint32_t base = 10;
  if (text.size() - i >= 2 && text[i] == L'0') {
    if (text[i + 1] == L'b') base = 2;
    if (text[i + 1] == L'o') base = 8;
    if (text[i + 1] == L'x') base = 16;
    if (base != 10) i += 2;
  }
  uint32_t total = 0;
  for (; i < text.size(); ++i) {
    const wchar_t c = text[i];
    uint32_t digit = 99;
    if (c >= L'0' && c <= L'9') digit = static_cast<uint32_t>(c - L'0');
    if (c >= L'A' && c <= L'Z') digit = static_cast<uint32_t>(c - L'A') + 10;
    if (c >= L'a' && c <= L'z') digit = static_cast<uint32_t>(c - L'a') + 10;
    if (digit >= base) break;
    total = total * base + digit;
  }
  return negative ? 0u - total : total;
}

}  // namespace

Document::Document() : profile_(std::make_shared<const Profile>()) {}

Document Document::Load(const std::wstring& file) {
  auto profile = std::make_shared<Profile>();
  Document document;
  document.failed_ = LoadProfile(file, *profile) == Opened::kFailed;
  document.profile_ = std::move(profile);
  return document;
}

uint32_t Document::ReadString(const std::wstring& section, const std::wstring& key,
                              const std::wstring& defaultValue, wchar_t* buffer, uint32_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  const std::wstring_view fallback = DefaultText(defaultValue);
  if (failed_) {
    CopyCut(buffer, fallback, size);
  } else {
    const Entry* entry = FindEntry(*profile_, section, key);
    CopyEntry(buffer, entry && entry->hasValue ? std::wstring_view(entry->value) : fallback, size);
  }
  return TerminatedLength(buffer, size);
}

uint32_t Document::ReadStringNarrow(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, char* buffer, uint32_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  std::wstring wide(size, L'\0');
  const uint32_t n = ReadString(platform::AnsiToWideRaw(section), platform::AnsiToWideRaw(key),
                                platform::AnsiToWideRaw(defaultValue), wide.data(), size);
  const std::string narrow = platform::WideToAnsiRaw(std::wstring_view(wide.data(), n));
  const size_t copy = std::min<size_t>(narrow.size(), size - 1);
  std::copy(narrow.begin(), narrow.begin() + static_cast<std::ptrdiff_t>(copy), buffer);
  buffer[copy] = '\0';
  return static_cast<uint32_t>(copy);
}

uint32_t Document::ReadInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue) const {
  // The value is read into 30 characters, so only its first 29 count.
  wchar_t text[30] = {};
  const uint32_t n = ReadString(section, key, std::wstring(), text, 30);
  if (n == 0) return static_cast<uint32_t>(defaultValue);
  return ParseProfileNumber(std::wstring_view(text, n));
}

uint32_t Document::ReadSectionNames(wchar_t* buffer, uint32_t size) const {
  if (failed_) return 0;
  if (buffer == nullptr || size == 0) return 0;
  if (size == 1) {
    buffer[0] = L'\0';
    return 0;
  }
  // Names separated by NULs and closed by one more NUL. A name that does not
  // fit is cut so that it and the closing NULs end the buffer; the result is
  // then size - 2.
  uint32_t room = size - 1;
  uint32_t pos = 0;
  for (const Section& s : profile_->sections) {
    if (s.name.empty()) continue;
    const size_t need = s.name.size() + 1;
    if (need >= room) {
      std::copy(s.name.begin(), s.name.begin() + (room - 1), buffer + pos);
      pos += room - 1;
      buffer[pos++] = L'\0';
      buffer[pos] = L'\0';
      return size - 2;
    }
    std::copy(s.name.begin(), s.name.end(), buffer + pos);
    pos += static_cast<uint32_t>(s.name.size());
    buffer[pos++] = L'\0';
    room -= static_cast<uint32_t>(need);
  }
  buffer[pos] = L'\0';
  return pos;
}

uint32_t ReadString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    const std::wstring& defaultValue, wchar_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  return Document::Load(file).ReadString(section, key, defaultValue, buffer, size);
}

uint32_t ReadInt(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                 int32_t defaultValue) {
  return Document::Load(file).ReadInt(section, key, defaultValue);
}

uint32_t ReadSectionNames(const std::wstring& file, wchar_t* buffer, uint32_t size) {
  return Document::Load(file).ReadSectionNames(buffer, size);
}

}  // namespace larkway::ini
