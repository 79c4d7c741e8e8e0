/*
 * Loads an ini file into a Profile and finds keys in it. LoadProfile sorts out missing, odd or
 * unreadable paths and reads the bytes. It decodes them with DecodeFile, lets Parse split the text
 * into sections of entries, and then lets Index map each capitalised section name to its first
 * position. FindEntry uses that map and then scans the entries of that one section. Index must
 * follow Parse, because the map holds positions into sections.
 */
#include "base/ini_profile.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "base/ini_decode.h"
#include "base/platform.h"

namespace larkway::ini {
namespace {

using Entry = Profile::Entry;
using Section = Profile::Section;

bool IsBlank(wchar_t c) { return (c >= 0x09 && c <= 0x0d) || c == 0x1a || c == 0x20; }

std::wstring_view TrimBlanks(std::wstring_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Only a to z change, so two non-ASCII letters that differ only in case compare unequal.
wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - (L'a' - L'A')) : c; }

bool EqualIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

std::wstring AsciiUpperCopy(std::wstring_view text) {
  std::wstring upper(text);
  for (wchar_t& c : upper) c = AsciiUpper(c);
  return upper;
}

void Index(Profile& profile) {
  profile.firstOfName.clear();
  profile.firstOfName.reserve(profile.sections.size());
  for (size_t i = 0; i < profile.sections.size(); ++i)
    profile.firstOfName.emplace(AsciiUpperCopy(profile.sections[i].name), i);  // keeps the first
}

void Parse(std::wstring_view text, Profile& profile) {
  // The unnamed section comes first so that keys before any header land in sections.front().
  // current is taken again after each emplace_back because growing the vector moves the sections.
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
      // The last ] closes the name, so "[a]b]" names the section "a]b"; a [ line without any ]
      // falls through and becomes a key line.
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
    // Of the lines "a=1", "=2" and "=3", only "=3" is dropped. The test runs before the NUL cut,
    // so a name that starts with NUL is kept.
    if (name.empty() && hasPreviousKey && current->entries[previousKey].name.empty()) continue;
    entry.name = std::wstring(UpToNul(name));
    current->entries.push_back(std::move(entry));
    previousKey = current->entries.size() - 1;
    hasPreviousKey = true;
  }
}

}  // namespace

std::wstring_view UpToNul(std::wstring_view text) {
  size_t nul = text.find(L'\0');
  return nul == std::wstring_view::npos ? text : text.substr(0, nul);
}

Opened LoadProfile(const std::wstring& file, Profile& profile) {
  namespace fs = std::filesystem;
  profile.sections.clear();
  profile.firstOfName.clear();
  try {
    const fs::path path = platform::FsPath(file);
    if (path.empty()) return Opened::kFailed;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing file counts as absent only when its folder exists; for a bare name, the current
    // folder "." is checked.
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
    // gcount trims the buffer when the file shrank after its size was taken.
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

const Profile::Entry* FindEntry(const Profile& profile, const std::wstring& section, const std::wstring& key) {
  // The section name is cut at NUL, trimmed and put in capitals exactly as Index stored it, so "
  // General " finds a section named GENERAL.
  const auto found = profile.firstOfName.find(AsciiUpperCopy(TrimBlanks(UpToNul(section))));
  if (found == profile.firstOfName.end()) return nullptr;
  // In the first section of the name, the first key of the name.
  const std::wstring_view keyName = TrimBlanks(UpToNul(key));
  // The entry is returned even when it has no value, so callers check hasValue.
  for (const Entry& e : profile.sections[found->second].entries)
    if (EqualIgnoringAsciiCase(e.name, keyName)) return &e;
  return nullptr;
}

}  // namespace larkway::ini
