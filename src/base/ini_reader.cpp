// Private-profile reader with the rules of the Windows profile functions.
//
// The rules, as the Windows functions apply them:
// - The file is decoded as a whole: UTF-8 after the bytes EF BB BF, UTF-16
//   after FF FE (little-endian) or FE FF (big-endian), otherwise the ANSI code
//   page. Invalid UTF-8 becomes U+FFFD; a sequence cut short by the end of the
//   file swallows the rest of the file.
// - Lines end at CR or LF. Blanks are tab, LF, VT, FF, CR, ^Z (0x1A) and the
//   space; lines, names and values are trimmed of them.
// - A line starting with "[" that contains a "]" opens a section; its name is
//   the text between the "[" and the LAST "]", trimmed. Anything else is a key
//   line: the name is the trimmed text before the first "=", the value the
//   trimmed text after it. A line without "=" is a key without a value (it
//   answers with the default). Comment-looking lines (";", "#") are ordinary
//   key lines. Keys before the first section belong to the section "".
// - A key line with an empty name is dropped when the key before it in the
//   same section has an empty name too.
// - Names and values end at the first NUL character.
// - Section and key names are compared after trimming, ignoring the case of
//   the letters A to Z only. The first section of a name is the only one
//   searched, and in it the first key of a name wins (even without a value).
// - A value or default that starts and ends with the same quote (' or ") of
//   at least two characters loses both quotes.
// - The default loses its trailing spaces, but keeps one when it is nothing
//   else ("   " gives " ").
// - A file that does not exist in an existing folder reads as empty. Any other
//   failure to open (missing folder, a folder, no access) gives the default as
//   it stands, without quote removal, and leaves the section-name buffer as it
//   was.
#include "base/ini_reader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/platform.h"

namespace larkway::ini {
namespace {

bool IsBlank(wchar_t c) { return (c >= 0x09 && c <= 0x0d) || c == 0x1a || c == 0x20; }

// The text up to its first NUL, as the Windows functions see a string.
std::wstring_view UpToNul(std::wstring_view text) {
  size_t nul = text.find(L'\0');
  return nul == std::wstring_view::npos ? text : text.substr(0, nul);
}

std::wstring_view TrimBlanks(std::wstring_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - (L'a' - L'A')) : c; }

bool EqualIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// ---- decoding ----------------------------------------------------------------

void AppendCodePoint(std::wstring& out, uint32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xd800 | (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xdc00 | (cp & 0x3ff)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(cp));
}

// One multi-byte sequence whose lead byte `lead` has been taken; `i` is the
// position after it. Returns the code point, or a value above 0x10FFFF for an
// invalid sequence. The bytes that belong to a broken sequence are consumed the
// way the Windows UTF-8 conversion consumes them, so that the number of U+FFFD
// characters matches.
uint32_t DecodeUtf8Sequence(unsigned char lead, std::string_view bytes, size_t& i) {
  constexpr uint32_t kInvalid = 0xffffffff;
  const unsigned trail = lead >= 0xf0 ? (lead <= 0xf4 ? 3 : 0) : lead >= 0xe0 ? 2 : lead >= 0xc2 ? 1 : 0;
  if (trail == 0) return kInvalid;
  if (bytes.size() - i < trail) {
    // Cut short by the end of the text: the rest goes with it.
    i = bytes.size();
    return kInvalid;
  }
  static constexpr unsigned char kLeadMask[4] = {0x7f, 0x1f, 0x0f, 0x07};
  uint32_t cp = lead & kLeadMask[trail];
  auto next = [&](uint32_t& bits) {
    bits = static_cast<unsigned char>(bytes[i]) ^ 0x80u;
    return bits < 0x40;
  };
  uint32_t bits = 0;
  if (trail == 3) {
    if (!next(bits)) return kInvalid;
    cp = (cp << 6) | bits;
    ++i;
    if (cp < 0x10) return kInvalid;  // overlong four-byte form
  }
  if (trail >= 2) {
    if (!next(bits)) return kInvalid;
    cp = (cp << 6) | bits;
    if (cp >= (0x110000 >> 6)) return kInvalid;  // beyond U+10FFFF; this byte is not taken
    ++i;
    if (cp < 0x20) return kInvalid;                                  // overlong three-byte form
    if (cp >= (0xd800 >> 6) && cp <= (0xdfff >> 6)) return kInvalid;  // surrogate
  }
  if (!next(bits)) return kInvalid;
  cp = (cp << 6) | bits;
  ++i;
  if (cp < 0x80) return kInvalid;
  return cp;
}

std::wstring DecodeUtf8(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i++]);
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      continue;
    }
    const uint32_t cp = DecodeUtf8Sequence(c, bytes, i);
    AppendCodePoint(out, cp <= 0x10ffff ? cp : 0xfffd);
  }
  return out;
}

// UTF-16 code units from byte pairs; an odd last byte counts as a unit of its
// own. Where wchar_t holds full code points, surrogate pairs are joined.
std::wstring DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::vector<uint16_t> units;
  units.reserve(bytes.size() / 2 + 1);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    if (i + 1 == bytes.size()) {
      units.push_back(first);
      break;
    }
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<uint16_t>(bigEndian ? (first << 8) | second : (second << 8) | first));
  }
  std::wstring out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    if (sizeof(wchar_t) > 2 && u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00)));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

std::wstring DecodeFile(std::string_view bytes) {
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && byteAt(0) == 0xef && byteAt(1) == 0xbb && byteAt(2) == 0xbf)
    return DecodeUtf8(bytes.substr(3));
  if (bytes.size() >= 2 && byteAt(0) == 0xff && byteAt(1) == 0xfe) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && byteAt(0) == 0xfe && byteAt(1) == 0xff) return DecodeUtf16(bytes.substr(2), true);
  return platform::AnsiToWideRaw(bytes);
}

}  // namespace

// ---- the profile ---------------------------------------------------------------

struct Profile {
  struct Entry {
    std::wstring name;
    std::wstring value;
    bool hasValue = false;
  };
  struct Section {
    std::wstring name;
    std::vector<Entry> entries;
  };

  // sections.front() is the unnamed part before the first section line.
  std::vector<Section> sections;
  // The first section of each name, by the name in capitals (A to Z only);
  // later sections of a name are never searched.
  std::unordered_map<std::wstring, size_t> firstOfName;
};

namespace {

using Entry = Profile::Entry;
using Section = Profile::Section;

std::wstring AsciiUpperCopy(std::wstring_view text) {
  std::wstring upper(text);
  for (wchar_t& c : upper) c = AsciiUpper(c);
  return upper;
}

enum class Opened {
  kLoaded,  // the file was read (it may be empty)
  kAbsent,  // no such file in an existing folder: an empty profile
  kFailed,  // anything else: the caller gets the default as it stands
};

void Index(Profile& profile) {
  profile.firstOfName.clear();
  profile.firstOfName.reserve(profile.sections.size());
  for (size_t i = 0; i < profile.sections.size(); ++i)
    profile.firstOfName.emplace(AsciiUpperCopy(profile.sections[i].name), i);  // keeps the first
}

void Parse(std::wstring_view text, Profile& profile) {
  profile.sections.emplace_back();
  Section* current = &profile.sections.back();
  // Index of the previous key of the current section, if any.
  size_t previousKey = 0;
  bool hasPreviousKey = false;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != L'\r' && text[end] != L'\n') ++end;
    std::wstring_view line = TrimBlanks(text.substr(pos, end - pos));
    pos = end;
    while (pos < text.size() && (text[pos] == L'\r' || text[pos] == L'\n')) ++pos;
    if (line.empty()) continue;

    if (line.front() == L'[') {
      size_t close = line.rfind(L']');
      if (close != std::wstring_view::npos) {
        profile.sections.emplace_back();
        current = &profile.sections.back();
        current->name = std::wstring(UpToNul(TrimBlanks(line.substr(1, close - 1))));
        hasPreviousKey = false;
        continue;
      }
    }

    Entry entry;
    std::wstring_view name = line;
    size_t eq = line.find(L'=');
    if (eq != std::wstring_view::npos) {
      name = TrimBlanks(line.substr(0, eq));
      entry.value = std::wstring(UpToNul(TrimBlanks(line.substr(eq + 1))));
      entry.hasValue = true;
    }
    if (name.empty() && hasPreviousKey && current->entries[previousKey].name.empty()) continue;
    entry.name = std::wstring(UpToNul(name));
    current->entries.push_back(std::move(entry));
    previousKey = current->entries.size() - 1;
    hasPreviousKey = true;
  }
}

Opened Load(const std::wstring& file, Profile& profile) {
  namespace fs = std::filesystem;
  profile.sections.clear();
  profile.firstOfName.clear();
  try {
    const fs::path path = platform::FsPath(file);
    if (path.empty()) return Opened::kFailed;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
      fs::path folder = path.parent_path();
      if (folder.empty()) folder = ".";
      return fs::is_directory(folder, ec) ? Opened::kAbsent : Opened::kFailed;
    }
    // Only plain files are read: a folder, a device or a pipe is an error.
    if (ec || status.type() != fs::file_type::regular) return Opened::kFailed;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return Opened::kFailed;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Opened::kFailed;

    // Read no more than the size seen at opening, so that a growing file
    // cannot keep the reader busy.
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    Parse(DecodeFile(bytes), profile);
    Index(profile);
    return Opened::kLoaded;
  } catch (const std::bad_alloc&) {
    // A file too large to hold reads as an empty one.
    profile.sections.clear();
    profile.firstOfName.clear();
    return Opened::kAbsent;
  } catch (const std::exception&) {
    profile.sections.clear();
    profile.firstOfName.clear();
    return Opened::kFailed;
  }
}

const Entry* Find(const Profile& profile, const std::wstring& section, const std::wstring& key) {
  const auto found = profile.firstOfName.find(AsciiUpperCopy(TrimBlanks(UpToNul(section))));
  if (found == profile.firstOfName.end()) return nullptr;
  // In the first section of the name, the first key of the name.
  const std::wstring_view keyName = TrimBlanks(UpToNul(key));
  for (const Entry& e : profile.sections[found->second].entries)
    if (EqualIgnoringAsciiCase(e.name, keyName)) return &e;
  return nullptr;
}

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
  document.failed_ = ini::Load(file, *profile) == Opened::kFailed;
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
    const Entry* entry = Find(*profile_, section, key);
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
