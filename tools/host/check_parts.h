// The parts of check-config that live in files of their own, and what they
// share: check_config.cpp walks the deployment folder and writes the report,
// check_keys.cpp finds keys the library does not read in a settings file, and
// check_server.cpp describes an enabled server section with sample commands.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"
#include "ini_scan.h"

namespace larkway::tools::check {

// The report being written: its text so far, and the warnings, which are
// listed after the text.
struct Report {
  std::ostringstream out;
  std::vector<std::string> warnings;

  void Warn(std::string text) { warnings.push_back(std::move(text)); }
};

// Text between double quotes, with the escapes of the tools.
std::string Quoted(std::string_view bytes);
// Wide text in the ANSI code page.
std::string Narrow(const std::wstring& text);
// A folder (an empty file name) or anything else that is not a regular file
// counts as missing.
std::string ReadBytes(const std::filesystem::path& path, bool& exists);
// An optional sign and at least one digit, nothing else.
bool IsInteger(const std::string& text);
std::string OnOff(bool on);
// A path as a reader would write it.
std::string Shown(const std::filesystem::path& p);
// A path built by the library's code ("bin/../x.ini") as a reader would write it.
std::string Shown(const std::wstring& p);

// The settings files whose keys CheckKeys knows.
enum class KeyFile {
  kClient,    // liblarkway_client.ini: [Settings] and server sections
  kDatabase,  // database.ini: [DATABASE] and [Redis]
  kFallback,  // liblarkway_fallback.ini: [Fallback]
};

// Warns of keys that the library does not read, switches and numbers written
// in a form that does not mean what it seems to, and repeated names. `file` is
// the name the warnings give the file.
void CheckKeys(Report& report, const std::string& file, const IniScan& scan, KeyFile which);

// Describes the enabled server section `name` of `ini` (shown as `shown`),
// warns of settings that do not do what they seem to, and shows a sample
// command of each kind. Packing plug-ins are loaded only with `loadPlugins`.
void DescribeServer(Report& report, const xIniFile& ini, const std::wstring& name, const std::string& shown,
                    bool loadPlugins);

}  // namespace larkway::tools::check
