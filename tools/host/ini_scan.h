// A plain look at an ini file for check-config: which sections and keys are
// written where, so that misspelt keys and odd lines can be reported with
// their line numbers. The values the library uses are read through its own
// ini code, not through this.
#pragma once

#include <string>
#include <vector>

namespace larkway::tools {

struct IniLine {
  std::string key;    // trimmed text before the first "="
  std::string value;  // trimmed text after it
  bool hasEquals = false;
  int line = 0;
};

struct IniSection {
  std::string name;
  int line = 0;
  std::vector<IniLine> keys;  // comment lines (";" or "#" first) left out
};

struct IniScan {
  bool exists = false;
  std::vector<IniSection> sections;  // keys before the first section go to a section named ""
};

IniScan ScanIniFile(const std::string& bytes);

// Letters A to Z compared without case, as the profile functions do.
bool SameName(const std::string& a, const std::string& b);

// The closest of `candidates` to `name` (ignoring case) when it is near
// enough to be a likely misspelling; empty otherwise.
std::string ClosestName(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace larkway::tools
