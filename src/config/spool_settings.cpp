/*
 * Reads the spool keys of the Settings section, resolving the folder and raising each number to
 * its floor, and builds a per-section folder name that escapes every character outside a plain
 * set.
 */
#include "config/spool_settings.h"

#include <cwchar>

#include "base/ini_file.h"
#include "base/platform.h"

namespace larkway {

namespace {
constexpr wchar_t kSettings[] = L"Settings";

int32_t AtLeast(int32_t value, int32_t least) { return value < least ? least : value; }

bool PlainNameCharacter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
         c == L'_' || c == L'.';
}
}  // namespace

SpoolSettings ReadSpoolSettings(const xIniFile& ini) {
  SpoolSettings s;
  s.folder = ini.GetText(kSettings, L"SpoolFolder", L"");
  if (!s.folder.empty()) {
    const std::wstring native = platform::ToNativeSeparators(s.folder);
    s.path = platform::IsAbsolutePath(native) ? native : DirectoryOf(ini.Path()) + native;
    // The stored path never ends in a separator, whether or not SpoolFolder was written with one.
    if (!s.path.empty() && platform::IsPathSeparator(s.path.back())) s.path.pop_back();
  }
  // Values below the floor are raised, not rejected: SpoolMaxMB=0 gives 1, and
  // SpoolFlushIntervalMs=5 gives 10.
  s.maxMB = AtLeast(ini.GetInt(kSettings, L"SpoolMaxMB", 1024), 1);
  s.flushIntervalMs = AtLeast(ini.GetInt(kSettings, L"SpoolFlushIntervalMs", 1000), 10);
  s.resendWindowSeconds = AtLeast(ini.GetInt(kSettings, L"ResendWindowSeconds", 5), 0);
  s.resendWindowKB = AtLeast(ini.GetInt(kSettings, L"ResendWindowKB", 256), 0);
  return s;
}

std::wstring SpoolFolderName(const std::wstring& section) {
  bool onlyDots = true;
  // For a name made only of dots every dot is escaped, so ".." becomes "%002E%002E"; an empty name
  // gives an empty result.
  for (wchar_t c : section) onlyDots = onlyDots && c == L'.';
  std::wstring name;
  for (wchar_t c : section) {
    if (PlainNameCharacter(c) && !(onlyDots && c == L'.')) {
      name += c;
    } else {
      wchar_t code[8];
      // The buffer holds '%', four hex digits and the terminator; masking to 16 bits keeps the
      // code at four digits, so a space becomes "%0020".
      std::swprintf(code, 8, L"%%%04X", static_cast<unsigned>(c) & 0xFFFFu);
      name += code;
    }
  }
  return name;
}

}  // namespace larkway
