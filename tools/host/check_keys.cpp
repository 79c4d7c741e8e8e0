// check-config: the keys of the settings files. Which keys the library reads
// in which section, and the warnings about keys it does not read or that do
// not mean what they seem to.
#include <map>
#include <utility>

#include "base/text.h"
#include "check_config.h"
#include "check_parts.h"

namespace larkway::tools {
namespace check {
namespace {

// Keys of [Settings] in liblarkway_client.ini. Also used to hint that a key written in a server
// section belongs in [Settings].
const std::vector<std::string> kSettingsKeys = {"CacheSize",           "SubscribeJT808", "SendToAllSubscribedServers",
                                                "SpoolFolder",         "SpoolMaxMB",     "SpoolFlushIntervalMs",
                                                "ResendWindowSeconds", "ResendWindowKB", "MetricsFile",
                                                "MetricsIntervalSeconds"};
// Applies to every section of liblarkway_client.ini other than [Settings], whatever its name.
const std::vector<std::string> kServerKeys = {
    "Enabled",         "Server",          "Port",           "DeviceIDFromFile", "DeviceIDs",
    "DeviceIDFile",    "RawFuel",         "SendAlarm",      "AlarmTypes",       "SendTransparentPortData",
    "TransparentPortDataTypes",           "SendStatus",     "StatusCmdHeader",  "StatusCmdEndFlag",
    "StatusCmdFormat", "VenderID",        "AlarmCmdHeader", "TransparentPortDataCmdHeader",
    "NeedHeartBeat",   "MaxPackage",      "PackPlugin",     "SpeedUnit"};
const std::vector<std::string> kDatabaseKeys = {"DBIP", "DBPORT", "DBUSR", "DBPWD", "DBNAME"};
const std::vector<std::string> kRedisKeys = {"IP", "Port", "Pwd", "DB"};
const std::vector<std::string> kFallbackKeys = {"DBPWD", "RedisPwd"};

// Switches: on only when the value is exactly the integer 1.
const std::vector<std::string> kBoolKeys = {"Enabled",       "DeviceIDFromFile",       "RawFuel",
                                            "SendAlarm",     "SendTransparentPortData", "SendStatus",
                                            "NeedHeartBeat", "SendToAllSubscribedServers"};
// Values must be whole numbers. The names are shared across files, so Port and DB here cover
// server sections and [Redis] alike.
const std::vector<std::string> kIntKeys = {"CacheSize",  "SubscribeJT808", "Port",
                                           "MaxPackage", "SpeedUnit",      "DBPORT",
                                           "DB",         "SpoolMaxMB",     "SpoolFlushIntervalMs",
                                           "ResendWindowSeconds",          "ResendWindowKB",
                                           "MetricsIntervalSeconds"};
// Integer keys whose values below a least one the library raises to it, and
// says nothing (config/spool_settings.cpp, config/metrics_settings.cpp).
const std::vector<std::pair<std::string, int32_t>> kLeastValues = {{"SpoolMaxMB", 1},
                                                                   {"SpoolFlushIntervalMs", 10},
                                                                   {"ResendWindowSeconds", 0},
                                                                   {"ResendWindowKB", 0},
                                                                   {"MetricsIntervalSeconds", 1}};

using SectionKeys = std::vector<std::pair<std::string, const std::vector<std::string>*>>;

// Compares with SameName, the rule every key and section lookup in this file uses.
bool Contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (SameName(n, name)) return true;
  return false;
}

// "below the least value N: the library uses N" when the library raises
// `value` of `key`, else empty.
std::string RaisedTo(const std::string& key, int32_t value) {
  // Example: SpoolFlushIntervalMs with 5 gives "below the least value 10: the library uses 10",
  // and ResendWindowKB with -1 gives "...uses 0". Keys not in kLeastValues always give an empty
  // result.
  for (const auto& [name, least] : kLeastValues)
    if (SameName(name, key) && value < least)
      return "below the least value " + std::to_string(least) + ": the library uses " + std::to_string(least);
  return {};
}

// `sections` names the sections whose keys are known; other sections are
// reported as unknown when `otherSectionsAreServers` is false.
void CheckSections(Report& report, const std::string& file, const IniScan& scan, const SectionKeys& sections,
                   bool otherSectionsAreServers) {
  // Counts section names after lowering, so repeats that differ only in case are caught. The
  // warning fires once per name, at its second occurrence.
  std::map<std::string, int> seen;
  for (const IniSection& section : scan.sections) {
    const std::string where = file + " line ";
    if (section.name.empty() && section.line == 0) {
      for (const IniLine& k : section.keys)
        report.Warn(where + std::to_string(k.line) + ": \"" + k.key +
                    "\" stands before the first section and is ignored");
      continue;
    }
    std::string upper = ToLower(section.name);
    if (++seen[upper] == 2)
      report.Warn(where + std::to_string(section.line) + ": section [" + section.name +
                  "] appears more than once; only the first one is read: give every section a name of its own");
    const std::vector<std::string>* known = nullptr;
    bool isSettings = false;
    // If several table entries match, the last one decides. isSettings compares the table's own
    // name exactly.
    for (const auto& [name, keys] : sections) {
      if (SameName(name, section.name)) {
        known = keys;
        isSettings = name == "Settings";
      }
    }
    if (known == nullptr) {
      // In database.ini and the fallback file, sections the library does not read are passed over
      // without a warning.
      if (!otherSectionsAreServers) continue;
      known = &kServerKeys;
    }
    std::map<std::string, int> keysSeen;
    // Each key gets at most one of these: a missing "=", an unknown name, or one of the exclusive
    // value checks below. A duplicate warning can come with a value warning.
    for (const IniLine& k : section.keys) {
      const std::string at = where + std::to_string(k.line) + " [" + section.name + "]: ";
      if (!k.hasEquals) {
        report.Warn(at + "\"" + k.key + "\" has no \"=\" and is ignored");
        continue;
      }
      if (!Contains(*known, k.key)) {
        std::string hint;
        // Hints are tried in order: first a key misplaced between [Settings] and a server section
        // (client file only), then the closest known name.
        if (otherSectionsAreServers && !isSettings && Contains(kSettingsKeys, k.key)) {
          hint = " (it belongs in [Settings])";
        } else if (otherSectionsAreServers && isSettings && Contains(kServerKeys, k.key)) {
          hint = " (it is a key of a server section)";
        } else if (std::string close = ClosestName(k.key, *known); !close.empty()) {
          hint = " (did you mean " + close + "?)";
        }
        report.Warn(at + "unknown key \"" + k.key + "\"" + hint + "; the library does not read it");
        continue;
      }
      // Repeats are counted only among known keys, by lowered name, and warned about once, at the
      // second occurrence.
      if (++keysSeen[ToLower(k.key)] == 2)
        report.Warn(at + "key " + k.key + " appears more than once; only the first one counts");
      // Example: SendAlarm=yes or SendAlarm=01 is neither exactly "0" nor "1". It is warned about
      // with what ParseInt makes of it.
      if (Contains(kBoolKeys, k.key) && k.value != "0" && k.value != "1") {
        const bool on = ParseInt(k.value, 0) == 1;
        report.Warn(at + k.key + "=" + k.value + " counts as " + (on ? "1 (on)" : "0 (off)") +
                    ": a switch is on only when it is exactly 1");
      } else if (Contains(kIntKeys, k.key) && !k.value.empty() && !IsInteger(k.value)) {
        const int32_t read = ParseInt(k.value, 0);
        const std::string raised = RaisedTo(k.key, read);
        report.Warn(at + k.key + "=" + k.value + " is not a whole number; it is read as " + std::to_string(read) +
                    (raised.empty() ? "" : ", " + raised));
      } else if (const std::string raised = Contains(kIntKeys, k.key) && !k.value.empty()
                                                ? RaisedTo(k.key, ParseInt(k.value, 0))
                                                : std::string();
                 !raised.empty()) {
        // A number beyond 32 bits is cut to them: say what it became.
        const std::string read = std::to_string(ParseInt(k.value, 0));
        report.Warn(at + k.key + "=" + k.value + (read == k.value ? " is " : " is read as " + read + ", ") + raised);
      } else if (!Contains(kIntKeys, k.key) && !Contains(kBoolKeys, k.key) &&
                 k.value.find(" ;") != std::string::npos) {
        report.Warn(at + "the value of " + k.key + " holds \" ;\": text after the \"=\" is all value, comments go on "
                         "lines of their own");
      }
    }
  }
}

}  // namespace

void CheckKeys(Report& report, const std::string& file, const IniScan& scan, KeyFile which) {
  // Each file has its own table, and only the client file treats other sections as servers.
  switch (which) {
    case KeyFile::kClient:
      CheckSections(report, file, scan, {{"Settings", &kSettingsKeys}}, true);
      break;
    case KeyFile::kDatabase:
      CheckSections(report, file, scan, {{"DATABASE", &kDatabaseKeys}, {"Redis", &kRedisKeys}}, false);
      break;
    case KeyFile::kFallback:
      CheckSections(report, file, scan, {{"Fallback", &kFallbackKeys}}, false);
      break;
  }
}

}  // namespace check

// Flattens the tables in a fixed order. Server keys are listed once under the general label
// "[server]", whatever the sections are called.
std::vector<std::pair<std::string, std::string>> KnownKeys() {
  std::vector<std::pair<std::string, std::string>> keys;
  auto add = [&keys](const char* where, const std::vector<std::string>& names) {
    for (const std::string& n : names) keys.emplace_back(where, n);
  };
  add("liblarkway_client.ini [Settings]", check::kSettingsKeys);
  add("liblarkway_client.ini [server]", check::kServerKeys);
  add("database.ini [DATABASE]", check::kDatabaseKeys);
  add("database.ini [Redis]", check::kRedisKeys);
  add("liblarkway_fallback.ini [Fallback]", check::kFallbackKeys);
  return keys;
}

}  // namespace larkway::tools
