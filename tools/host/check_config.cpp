#include "check_config.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/housekeeping.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "common/escape.h"
#include "directory/connection_pool.h"
#include "config/fallback_secret.h"
#include "config/configuration.h"
#include "format/port_alarm_command.h"
#include "format/status_command.h"
#include "ini_scan.h"
#include "records.h"
#include "config/subscription_lists.h"
#include "sender/command_builder.h"
#include "sender/last_positions.h"
#include "sender/pack_plugin.h"
#include "session.h"

namespace larkway::tools {

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSettingsKeys = {"CacheSize", "SubscribeJT808", "SendToAllSubscribedServers"};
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
const std::vector<std::string> kIntKeys = {"CacheSize", "SubscribeJT808", "Port", "MaxPackage", "SpeedUnit",
                                           "DBPORT",    "DB"};

// The sample records shown for every server.
constexpr char kSampleTime[] = "2024-05-06 13:45:10";
constexpr char kAnyDevice[] = "10001";

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (SameName(n, name)) return true;
  return false;
}

std::string Quoted(std::string_view bytes) { return "\"" + Escape(bytes) + "\""; }

std::string Narrow(const std::wstring& text) { return platform::WideToAnsiRaw(text); }

// A folder (an empty file name) or anything else that is not a regular file
// counts as missing.
std::string ReadBytes(const fs::path& path, bool& exists) {
  std::string bytes;
  exists = ReadRegularFile(path, bytes);
  return bytes;
}

bool IsInteger(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

std::string OnOff(bool on) { return on ? "1" : "0"; }

std::string Header(const std::string& header) { return header == " " || header.empty() ? "(none)" : Quoted(header); }

// Device ranges as a reader would say them.
std::string DescribeRange(const DeviceRange& r) {
  if (std::strcmp(r.first, r.last) == 0) return r.first;
  return std::string(r.first) + "-" + r.last;
}

std::string DescribeTypes(const std::vector<TypeRange>& types, bool all) {
  if (all) return "every type";
  if (types.empty()) return "none";
  std::string text;
  for (const TypeRange& t : types) {
    if (!text.empty()) text += ", ";
    text += t.lo == t.hi ? std::to_string(t.lo) : std::to_string(t.lo) + "-" + std::to_string(t.hi);
  }
  return text;
}

// An alarm type and sub-code whose alarm code is `code`.
void AlarmFromCode(int32_t code, int16_t& type, int16_t& info) {
  if (code >= 11300 && code <= 11300 + 32767) {
    type = 113;
    info = static_cast<int16_t>(code - 11300);
  } else {
    type = static_cast<int16_t>(code);
    info = 0;
  }
}

class Checker {
 public:
  explicit Checker(const CheckOptions& o) : o_(o) {}

  CheckReport Run() {
    CheckReport report;
    if (!ResolveFolders()) {
      report.failed = true;
      report.text = out_.str();
      return report;
    }
    SetModulePathForTesting(platform::FromFsPath(libraryDir_ / LibraryFileName()));
    CheckFiles();
    CheckConfiguration();
    CheckDatabase();
    SetModulePathForTesting(L"");

    out_ << "\n";
    for (const std::string& w : warnings_) out_ << "warning: " << w << "\n";
    out_ << warnings_.size() << (warnings_.size() == 1 ? " warning" : " warnings") << "\n";
    report.text = out_.str();
    report.warnings = warnings_;
    return report;
  }

 private:
  void Warn(std::string text) { warnings_.push_back(std::move(text)); }

  bool ResolveFolders() {
    const fs::path folder = platform::FsPath(platform::AnsiToWideRaw(o_.folder));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      out_ << "error: " << o_.folder << " is not a folder\n";
      return false;
    }
    if (!o_.libraryDir.empty()) {
      libraryDir_ = platform::FsPath(platform::AnsiToWideRaw(o_.libraryDir));
    } else if (fs::exists(folder / LibraryFileName(), ec)) {
      libraryDir_ = folder;
    } else {
      libraryDir_ = folder / "bin";
    }
    if (fs::path absolute = fs::absolute(libraryDir_, ec); !ec) libraryDir_ = absolute.lexically_normal();
    return true;
  }

  std::string Shown(const fs::path& p) const { return Narrow(platform::FromFsPath(p)); }
  // A path built by the library's code ("bin/../x.ini") as a reader would write it.
  std::string Shown(const std::wstring& p) const { return Shown(platform::FsPath(p).lexically_normal()); }

  void CheckFiles() {
    std::error_code ec;
    const fs::path library = libraryDir_ / LibraryFileName();
    out_ << "Library folder:     " << Shown(libraryDir_) << "\n";
    out_ << "  " << LibraryFileName() << ": " << (fs::exists(library, ec) ? "present" : "not there") << "\n";
    if (!fs::exists(library, ec)) Warn(LibraryFileName() + " is not in " + Shown(libraryDir_));
    const std::string fallback = Narrow(kFallbackFileName);
    bool fallbackExists = false;
    const std::string fallbackBytes = ReadBytes(libraryDir_ / fallback, fallbackExists);
    out_ << "  " << fallback << ": " << (fallbackExists ? "present" : "not there") << "\n";
    if (fallbackExists) CheckKeys(fallback, ScanIniFile(fallbackBytes), {{"Fallback", &kFallbackKeys}}, false);
    const std::string redis = std::string("libRedis") + platform::kLibrarySuffix;
    out_ << "  " << redis << ": " << (fs::exists(libraryDir_ / redis, ec) ? "present" : "not there")
         << " (needed only with SubscribeJT808=1)\n";
  }

  // Reports keys that the library does not read, switches and numbers written
  // in a form that does not mean what it seems to, and repeated names.
  // `sections` names the sections whose keys are known; other sections are
  // reported as unknown when `otherSectionsAreServers` is false.
  void CheckKeys(const std::string& file, const IniScan& scan,
                 const std::vector<std::pair<std::string, const std::vector<std::string>*>>& sections,
                 bool otherSectionsAreServers) {
    std::map<std::string, int> seen;
    for (const IniSection& section : scan.sections) {
      const std::string where = file + " line ";
      if (section.name.empty() && section.line == 0) {
        for (const IniLine& k : section.keys)
          Warn(where + std::to_string(k.line) + ": \"" + k.key + "\" stands before the first section and is ignored");
        continue;
      }
      std::string upper = ToLower(section.name);
      if (++seen[upper] == 2)
        Warn(where + std::to_string(section.line) + ": section [" + section.name +
             "] appears more than once; only the first one is read: give every section a name of its own");
      const std::vector<std::string>* known = nullptr;
      bool isSettings = false;
      for (const auto& [name, keys] : sections) {
        if (SameName(name, section.name)) {
          known = keys;
          isSettings = name == "Settings";
        }
      }
      if (known == nullptr) {
        if (!otherSectionsAreServers) continue;
        known = &kServerKeys;
      }
      std::map<std::string, int> keysSeen;
      for (const IniLine& k : section.keys) {
        const std::string at = where + std::to_string(k.line) + " [" + section.name + "]: ";
        if (!k.hasEquals) {
          Warn(at + "\"" + k.key + "\" has no \"=\" and is ignored");
          continue;
        }
        if (!Contains(*known, k.key)) {
          std::string hint;
          if (otherSectionsAreServers && !isSettings && Contains(kSettingsKeys, k.key)) {
            hint = " (it belongs in [Settings])";
          } else if (otherSectionsAreServers && isSettings && Contains(kServerKeys, k.key)) {
            hint = " (it is a key of a server section)";
          } else if (std::string close = ClosestName(k.key, *known); !close.empty()) {
            hint = " (did you mean " + close + "?)";
          }
          Warn(at + "unknown key \"" + k.key + "\"" + hint + "; the library does not read it");
          continue;
        }
        if (++keysSeen[ToLower(k.key)] == 2)
          Warn(at + "key " + k.key + " appears more than once; only the first one counts");
        if (Contains(kBoolKeys, k.key) && k.value != "0" && k.value != "1") {
          const bool on = ParseInt(k.value, 0) == 1;
          Warn(at + k.key + "=" + k.value + " counts as " + (on ? "1 (on)" : "0 (off)") +
               ": a switch is on only when it is exactly 1");
        } else if (Contains(kIntKeys, k.key) && !k.value.empty() && !IsInteger(k.value)) {
          Warn(at + k.key + "=" + k.value + " is not a whole number; it is read as " +
               std::to_string(ParseInt(k.value, 0)));
        } else if (!Contains(kIntKeys, k.key) && !Contains(kBoolKeys, k.key) &&
                   k.value.find(" ;") != std::string::npos) {
          Warn(at + "the value of " + k.key + " holds \" ;\": text after the \"=\" is all value, comments go on "
                    "lines of their own");
        }
      }
    }
  }

  void CheckConfiguration() {
    const std::wstring preferred = PreferredConfigurationPath();
    const std::wstring path = ConfigurationPath();
    bool exists = false;
    const std::string bytes = ReadBytes(platform::FsPath(path), exists);
    out_ << "\nConfiguration:      " << Shown(path);
    if (!exists) {
      out_ << " (not there)\n";
      Warn("no " + Shown(preferred) + " (nor beside the library): the library starts no sender and drops every "
           "record");
    } else if (path != preferred) {
      out_ << " (beside the library)\n";
      Warn("the configuration sits beside the library: it is read at start, but the library logs \"Please move "
           "configuration file to new directory\" every 30 s and does not re-read SubscribeJT808; move it to " +
           Shown(preferred));
    } else {
      out_ << "\n";
    }
    const IniScan scan = exists ? ScanIniFile(bytes) : IniScan{};
    CheckKeys("liblarkway_client.ini", scan, {{"Settings", &kSettingsKeys}}, true);

    const Configuration conf = LoadConfiguration();
    subscribe_ = conf.SubscribeJT808;
    out_ << "\n[Settings]\n";
    out_ << "  CacheSize                  = " << conf.CacheSize << "\n";
    out_ << "  SubscribeJT808             = " << conf.SubscribeJT808
         << (conf.SubscribeJT808 == 1 ? ": the notification channel is subscribed to at start"
             : conf.SubscribeJT808 != 0
                 ? ": records from notifications are queued, but the subscription is not started (only 1 starts it)"
                 : ": no notification subscription")
         << "\n";
    out_ << "  SendToAllSubscribedServers = " << OnOff(conf.SendToAllSubscribedServers)
         << (conf.SendToAllSubscribedServers ? ": every server that serves a device gets its records"
                                             : ": a record goes to the first server (in file order) that serves its "
                                               "device")
         << "\n";

    const xIniFile ini(path);
    std::vector<std::wstring> names;
    ini.GetSectionNames(names);
    size_t enabled = 0;
    for (const std::wstring& name : names) {
      if (ToLower(name) == L"settings") continue;
      const std::string shown = Narrow(name);
      const std::wstring raw = ini.GetText(name, L"Enabled", L"<missing>");
      if (!ini.GetBool(name, L"Enabled", false)) {
        out_ << "\n[" << shown << "] disabled: ";
        if (raw == L"<missing>") {
          out_ << "no Enabled key (default 0)\n";
        } else {
          out_ << "Enabled=" << Narrow(raw) << (raw == L"0" ? "\n" : ", and only 1 enables a server\n");
        }
        continue;
      }
      ++enabled;
      DescribeServer(ini, name, shown);
    }
    if (exists && enabled == 0) Warn("no server section is enabled: the library drops every record");
  }

  void DescribeServer(const xIniFile& ini, const std::wstring& name, const std::string& shown) {
    const ServerSettings s = ReadServerSettings(ini, name);
    const std::string at = "liblarkway_client.ini [" + shown + "]: ";
    out_ << "\n[" << shown << "] enabled\n";
    out_ << "  server          " << Narrow(s.Server) << ":" << s.Port << "\n";
    if (s.Port < 1 || s.Port > 65535) Warn(at + "Port=" + std::to_string(s.Port) + " is not a TCP port");

    // Devices.
    const std::string deviceText = ToAnsi(s.DeviceIDs);
    std::vector<DeviceRange> ranges;
    bool all = false;
    ParseDeviceList(deviceText, ranges, all);
    if (ini.GetBool(name, L"DeviceIDFromFile", false)) CheckDeviceFile(ini, name, at);
    CheckDeviceParts(deviceText, at);
    out_ << "  devices         ";
    if (all) {
      out_ << "every device (<all>)\n";
    } else if (ranges.empty()) {
      out_ << "none\n";
      Warn(at + "the device list is empty: this server gets no record (DeviceIDs=<all> serves every device)");
    } else {
      std::string list;
      for (size_t i = 0; i < ranges.size(); ++i) {
        if (i == 8) {
          list += ", ... (" + std::to_string(ranges.size()) + " entries)";
          break;
        }
        if (i > 0) list += ", ";
        list += DescribeRange(ranges[i]);
      }
      out_ << list << "\n";
      for (const DeviceRange& r : ranges) CheckRange(r, at);
    }

    std::vector<TypeRange> alarmTypes, dataTypes;
    bool allAlarms = false, allData = false;
    ParseTypeList(s.AlarmTypes, alarmTypes, allAlarms);
    ParseTypeList(s.TransparentPortDataTypes, dataTypes, allData);
    CheckTypeParts(Narrow(s.AlarmTypes), "AlarmTypes", at);
    CheckTypeParts(Narrow(s.TransparentPortDataTypes), "TransparentPortDataTypes", at);
    out_ << "  status          " << (s.SendStatus ? "sent" : "not sent (SendStatus is not 1)") << "\n";
    out_ << "  alarms          ";
    if (!s.SendAlarm) {
      out_ << "not sent (SendAlarm is not 1)\n";
    } else {
      out_ << "sent, types " << DescribeTypes(alarmTypes, allAlarms) << "\n";
      if (!allAlarms && alarmTypes.empty())
        Warn(at + "SendAlarm=1 but AlarmTypes names no type: no alarm is sent (AlarmTypes=<all> sends every one)");
    }
    out_ << "  port data       ";
    if (!s.SendTransparentPortData) {
      out_ << "not sent (SendTransparentPortData is not 1)\n";
    } else {
      out_ << "sent, types " << DescribeTypes(dataTypes, allData) << "\n";
      if (!allData && dataTypes.empty())
        Warn(at + "SendTransparentPortData=1 but TransparentPortDataTypes names no type: no port data is sent");
    }
    if (!s.SendStatus && !s.SendAlarm && !s.SendTransparentPortData)
      Warn(at + "SendStatus, SendAlarm and SendTransparentPortData are all off: this server gets nothing, and "
                "still takes its devices' records from the servers after it");

    // Command form.
    PackPluginBinding plugin;
    bool pluginUsed = false;
    if (!s.PackPlugin.empty()) {
      const std::string pluginName = Narrow(s.PackPlugin);
      out_ << "  format          packing plug-in " << pluginName;
      if (!o_.loadPlugins) {
        out_ << " (not loaded: --no-plugins)\n";
      } else {
        LoadPackPlugin(plugin, s.PackPlugin);
        if (!plugin.loaded) {
          out_ << " (does not load here)\n";
          Warn(at + "PackPlugin " + pluginName + " does not load from here; where the library cannot load it, it "
                    "sends its text commands instead");
        } else {
          pluginUsed = true;
          std::string missing;
          if (!plugin.packGpsData && s.SendStatus) missing += " TAGENT_PackGPSData (status)";
          if (!plugin.packAlarmData && s.SendAlarm) missing += " TAGENT_PackAlarmData (alarms)";
          if (!plugin.packTransportData && s.SendTransparentPortData) missing += " TAGENT_PackTransportData (port data)";
          out_ << " (loaded; its bytes are sent as they are, without end flag)\n";
          if (!missing.empty())
            Warn(at + "the plug-in lacks" + missing + ": those records of this server are dropped");
        }
      }
    }
    if (!pluginUsed) {
      if (s.customFormat) {
        out_ << "  format          template " << Quoted(s.StatusCmdFormat) << ", end flag "
             << Quoted(s.StatusCmdEndFlag) << "\n";
        CheckTemplate(s, at);
      } else {
        out_ << "  format          comma form, status header " << Header(s.StatusCmdHeader) << ", end flag "
             << Quoted(s.StatusCmdEndFlag) << "\n";
      }
      if (s.SendAlarm) out_ << "  alarm header    " << Header(s.AlarmCmdHeader) << "\n";
      if (s.SendTransparentPortData) out_ << "  port header     " << Header(s.TransparentPortDataCmdHeader) << "\n";
    }
    out_ << "  batch           up to " << s.MaxPackage << " command(s) per write\n";
    out_ << "  NeedHeartBeat   " << OnOff(s.NeedHeartBeat)
         << (s.NeedHeartBeat ? ": reconnects when the server has sent nothing for 60 s"
                             : ": the server need not send anything")
         << "\n";
    const char* unit = s.SpeedUnit == 1 ? "miles" : s.SpeedUnit == 2 ? "nautical miles" : "kilometres";
    out_ << "  units           SpeedUnit " << s.SpeedUnit << " (" << unit << "), RawFuel " << OnOff(s.RawFuel)
         << "\n";
    if (s.SpeedUnit != 0 && s.SpeedUnit != 1 && s.SpeedUnit != 2)
      Warn(at + "SpeedUnit=" + std::to_string(s.SpeedUnit) + " is neither 0, 1 nor 2: kilometres are sent");

    ShowSamples(s, pluginUsed ? &plugin : nullptr, all || ranges.empty() ? std::string(kAnyDevice) : ranges[0].first,
                alarmTypes, allAlarms, dataTypes, allData);
    if (plugin.loaded) ReleasePackPlugin(plugin);
  }

  void ShowSamples(const ServerSettings& s, const PackPluginBinding* plugin, const std::string& device,
                   const std::vector<TypeRange>& alarmTypes, bool allAlarms, const std::vector<TypeRange>& dataTypes,
                   bool allData) {
    VehicleState state;
    ParseGpsTime(kSampleTime, state.time);
    state.longitude = 116.397428;
    state.latitude = 39.909230;
    state.speedKmh = 60.5;
    state.heading = 90;
    state.altitude = 50;
    state.mileageMetres = 123456;
    state.fuel = 12.34;
    state.accOn = true;
    const StatusBlock block = MakeStatusBlock(state);

    out_ << "  sample records for device " << device << " at " << kSampleTime << ":\n";
    auto show = [this](const char* label, bool sent, const char* why, bool built, const std::string& command) {
      out_ << "    " << label;
      if (!sent) {
        out_ << "(not sent: " << why << ")\n";
      } else if (!built) {
        out_ << "(no command: the plug-in has no function for it, or it failed)\n";
      } else {
        out_ << Quoted(command) << "\n";
      }
    };

    QueueItem item;
    std::memset(&item, 0, sizeof(item));
    item.kind = QUEUE_ITEM_STATUS;
    SetDeviceId(item.deviceId, device);
    VehicleStatusRecord status{};
    SetDeviceId(status.deviceId, device);
    status.status = block;
    std::memcpy(item.record, &status, sizeof(status));
    std::string command;
    bool built = BuildStatusCommand(s, plugin, nullptr, command, item);
    show("status     ", s.SendStatus, "SendStatus is not 1", built, command);
    if (s.formatHasDevName && !plugin) out_ << "      (devname: the name from the database; empty here)\n";

    const int32_t alarmCode = allAlarms || alarmTypes.empty() ? 1 : alarmTypes[0].lo;
    std::memset(&item, 0, sizeof(item));
    item.kind = QUEUE_ITEM_ALARM;
    SetDeviceId(item.deviceId, device);
    VehicleAlarmRecord alarm{};
    SetDeviceId(alarm.deviceId, device);
    alarm.status = block;
    AlarmFromCode(alarmCode, alarm.alarmType, alarm.alarmInfo);
    std::strcpy(alarm.alarmText, "sample alarm");
    std::memcpy(item.record, &alarm, sizeof(alarm));
    command.clear();
    built = BuildAlarmCommand(s, plugin, command, item);
    show("alarm      ", s.SendAlarm && (allAlarms || !alarmTypes.empty()), "SendAlarm is not 1 or no type", built,
         command);

    // A port-data command carries the device's last position.
    LastPositions positions;
    positions.StorePosition(device, block);
    const int32_t dataType = allData || dataTypes.empty() ? 1 : dataTypes[0].lo;
    std::memset(&item, 0, sizeof(item));
    item.kind = QUEUE_ITEM_PORT_DATA;
    SetDeviceId(item.deviceId, device);
    PortDataRecord port{};
    SetDeviceId(port.deviceId, device);
    port.portValue = 1;
    port.dataType = static_cast<uint32_t>(dataType);
    std::strcpy(port.data, "sample data");
    std::memcpy(item.record, &port, sizeof(port));
    command.clear();
    built = BuildPortDataCommand(s, plugin, positions, command, item);
    show("port data  ", s.SendTransparentPortData && (allData || !dataTypes.empty()),
         "SendTransparentPortData is not 1 or no type", built, command);
  }

  // A range matches ids of a length between the lengths of its bounds that
  // sort, as text, between them.
  void CheckRange(const DeviceRange& r, const std::string& at) {
    const std::string_view first(r.first), last(r.last);
    if (first == last) return;
    if (first.size() > last.size() || first > last) {
      std::string why = first.size() > last.size()
                            ? "its first id is longer than its last"
                            : "ids are compared as text, and \"" + std::string(first) + "\" sorts after \"" +
                                  std::string(last) + "\"";
      std::string example;
      if (first.size() < last.size())
        example = ": write both bounds with the same number of characters, e.g. " +
                  std::string(last.size() - first.size(), '0') + std::string(first) + "-" + std::string(last);
      Warn(at + "the device range " + DescribeRange(r) + " matches no device (" + why + ")" + example);
    }
  }

  // Entries the device list parser drops without a word.
  void CheckDeviceParts(const std::string& text, const std::string& at) {
    for (const std::string& part : Split(text, ",")) {
      const std::string t = Trim(part);
      if (t.empty() || ToLower(t) == "<all>") continue;
      if (t.find('-') != std::string::npos && Split(t, "-").size() != 2) {
        Warn(at + "device list entry \"" + t + "\" is skipped: a range has exactly one \"-\"");
        continue;
      }
      for (const std::string& bound : Split(t, "-")) {
        if (Trim(bound).size() >= 32) {
          Warn(at + "device list entry \"" + t + "\" is skipped: a device id has at most 31 characters");
          break;
        }
      }
    }
  }

  void CheckDeviceFile(const xIniFile& ini, const std::wstring& section, const std::string& at) {
    const std::wstring file = ini.GetText(section, L"DeviceIDFile", L"DeviceID.txt");
    const std::wstring path = platform::IsAbsolutePath(file)
                                  ? file
                                  : ModuleDirectory() + L".." + std::wstring(1, platform::kPathSep) + file;
    bool exists = false;
    const std::string bytes = ReadBytes(platform::FsPath(path), exists);
    out_ << "  device file     " << Shown(path) << (exists ? "" : " (not there)") << "\n";
    if (!exists) {
      Warn(at + "DeviceIDFromFile=1 but " + Shown(path) + " is not there: this server serves no device");
      return;
    }
    // CR LF pairs are removed, not replaced by a separator.
    for (size_t pos = bytes.find("\r\n"); pos != std::string::npos; pos = bytes.find("\r\n", pos + 2)) {
      const bool separatorBefore = pos == 0 || bytes[pos - 1] == ',' || bytes[pos - 1] == '\n';
      const bool textAfter = pos + 2 < bytes.size() && bytes[pos + 2] != '\r' && bytes[pos + 2] != ',';
      if (!separatorBefore && textAfter) {
        Warn(at + "the lines of " + Shown(path) + " are joined without a separator (line ends are removed): end "
                  "each line with a comma");
        break;
      }
    }
  }

  void CheckTypeParts(const std::string& text, const char* key, const std::string& at) {
    for (const std::string& part : Split(text, ",")) {
      if (part.empty() || ToLower(part) == "<all>") continue;
      const std::vector<std::string> bounds = Split(part, "-");
      if (part.find('-') != std::string::npos) {
        if (bounds.size() != 2) {
          Warn(at + key + " entry \"" + part + "\" is skipped: a range has exactly one \"-\"");
        } else if (ParseInt(Trim(bounds[0]), 0) > ParseInt(Trim(bounds[1]), -1)) {
          Warn(at + key + " range \"" + part + "\" is empty (its first number is larger than its last)");
        }
        continue;
      }
      if (!IsInteger(Trim(part)))
        Warn(at + key + " entry \"" + part + "\" is not a number; it is read as " +
             std::to_string(ParseInt(part, 0)));
    }
  }

  void CheckTemplate(const ServerSettings& s, const std::string& at) {
    StatusBlock block{};
    std::string text;
    FormatStatusTemplate(s, text, "\x01", "\x02", block);
    if (text == s.StatusCmdFormat)
      Warn(at + "StatusCmdFormat " + Quoted(s.StatusCmdFormat) +
           " holds no placeholder (devid, datetime, longitude, ...): every status command is the same text");
  }

  void CheckDatabase() {
    const std::wstring path = DatabaseSettingsPath();
    bool exists = false;
    const std::string bytes = ReadBytes(platform::FsPath(path), exists);
    out_ << "\nDatabase settings:  " << Shown(path) << (exists ? "\n" : " (not there: every default)\n");
    if (exists) CheckKeys("database.ini", ScanIniFile(bytes), {{"DATABASE", &kDatabaseKeys}, {"Redis", &kRedisKeys}}, false);
    const xIniFile ini(path);
    const std::wstring db = L"DATABASE";
    const std::string password = Narrow(ini.GetText(db, L"DBPWD", L""));
    std::string passwordText = "set";
    if (password.empty()) {
      const bool fallback = !FallbackSecret(L"DBPWD").empty();
      passwordText = fallback ? "DBPWD is empty: the one of liblarkway_fallback.ini"
                              : "DBPWD is empty, and liblarkway_fallback.ini gives none";
      if (!fallback) Warn("database.ini: DBPWD is empty and liblarkway_fallback.ini has no DBPWD");
    }
    const std::string dbName = Narrow(ini.GetText(db, L"DBNAME", L""));
    out_ << "[DATABASE]\n";
    out_ << "  server          " << Narrow(ini.GetText(db, L"DBIP", L"127.0.0.1")) << ":"
         << ini.GetInt(db, L"DBPORT", 3311) << ", user " << Narrow(ini.GetText(db, L"DBUSR", L"root")) << "\n";
    out_ << "  database        " << (dbName.empty() ? "(none selected)" : dbName) << "\n";
    out_ << "  password        " << passwordText << "\n";

    const std::wstring redis = L"Redis";
    const std::wstring redisPassword = ini.GetText(redis, L"Pwd", L"<missing>");
    out_ << "[Redis]" << (subscribe_ == 1 ? "\n" : " (read only with SubscribeJT808=1)\n");
    out_ << "  server          " << Narrow(ini.GetText(redis, L"IP", L"127.0.0.1")) << ":"
         << ini.GetInt(redis, L"Port", 6619) << ", DB " << ini.GetInt(redis, L"DB", 0) << "\n";
    out_ << "  password        "
         << (redisPassword == L"<missing>" ? "no Pwd: the RedisPwd of liblarkway_fallback.ini" : "set") << "\n";
  }

  const CheckOptions& o_;
  fs::path libraryDir_;
  std::ostringstream out_;
  std::vector<std::string> warnings_;
  int32_t subscribe_ = 0;
};

}  // namespace

CheckReport CheckDeployment(const CheckOptions& options) { return Checker(options).Run(); }

std::vector<std::pair<std::string, std::string>> KnownKeys() {
  std::vector<std::pair<std::string, std::string>> keys;
  auto add = [&keys](const char* where, const std::vector<std::string>& names) {
    for (const std::string& n : names) keys.emplace_back(where, n);
  };
  add("liblarkway_client.ini [Settings]", kSettingsKeys);
  add("liblarkway_client.ini [server]", kServerKeys);
  add("database.ini [DATABASE]", kDatabaseKeys);
  add("database.ini [Redis]", kRedisKeys);
  add("liblarkway_fallback.ini [Fallback]", kFallbackKeys);
  return keys;
}

}  // namespace larkway::tools
