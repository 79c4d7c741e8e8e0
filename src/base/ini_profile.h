// The parsed form of an ini file and the look-up of a key in it, with the
// rules of the Windows profile functions:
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
// - A file that does not exist in an existing folder reads as empty; any other
//   failure to open (missing folder, a folder, no access) is told apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkway::ini {

// Filled by LoadProfile and read-only afterwards: the copies of a Document
// share one, and may read it from any thread without a lock.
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

enum class Opened {
  kLoaded,  // the file was read (it may be empty)
  kAbsent,  // no such file in an existing folder: an empty profile
  kFailed,  // anything else: the caller gets the default as it stands
};

// Reads, decodes and parses `file` (a path of the file system) into `profile`,
// which is left empty unless the file was read.
Opened LoadProfile(const std::wstring& file, Profile& profile);

// In the first section named `section`, the first key named `key`; null when
// there is none.
const Profile::Entry* FindEntry(const Profile& profile, const std::wstring& section, const std::wstring& key);

// The text up to its first NUL, as the Windows functions see a string.
std::wstring_view UpToNul(std::wstring_view text);

}  // namespace larkway::ini
