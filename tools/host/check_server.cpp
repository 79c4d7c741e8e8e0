// check-config: one enabled server section. What the library makes of its
// devices, record kinds and command form, warnings about settings that do not
// do what they seem to, and a sample command of each kind built by the
// library's own formatting code.
#include <cstring>

#include "base/platform.h"
#include "base/text.h"
#include "check_parts.h"
#include "config/configuration.h"
#include "config/subscription_lists.h"
#include "format/port_alarm_command.h"
#include "format/status_command.h"
#include "records.h"
#include "sender/command_builder.h"
#include "sender/last_positions.h"
#include "sender/pack_plugin.h"
#include "session.h"

namespace larkway::tools::check {

namespace {

// The sample records shown for every server.
constexpr char kSampleTime[] = "2024-05-06 13:45:10";
// Used when the device list is <all> or empty, so the samples always have a device to show.
constexpr char kAnyDevice[] = "10001";

// A header of a single space shows as "(none)", like an empty one.
std::string Header(const std::string& header) { return header == " " || header.empty() ? "(none)" : Quoted(header); }

// Device ranges as a reader would say them.
std::string DescribeRange(const DeviceRange& r) {
  // A range whose two bounds are equal prints as one id.
  if (std::strcmp(r.first, r.last) == 0) return r.first;
  return std::string(r.first) + "-" + r.last;
}

// Example: ranges 1-1 and 5-9 print as "1, 5-9". The all flag takes precedence over any listed
// ranges.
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
  // Codes from 11300 up to 11300 + 32767 split into type 113 with the difference as sub-code. For
  // example, 11305 gives 113 and 5, and the upper end keeps the sub-code inside int16_t. Any other
  // code becomes the type itself with sub-code 0.
  if (code >= 11300 && code <= 11300 + 32767) {
    type = 113;
    info = static_cast<int16_t>(code - 11300);
  } else {
    type = static_cast<int16_t>(code);
    info = 0;
  }
}

// The description of one server section, written into the report it was made
// with.
class ServerCheck {
 public:
  // report must outlive this object; the free DescribeServer below uses it as a temporary.
  ServerCheck(Report& report, bool loadPlugins) : report_(report), loadPlugins_(loadPlugins) {}

  void DescribeServer(const xIniFile& ini, const std::wstring& name, const std::string& shown) {
    // Read through the library's own reader, so defaults and parsing match what it would send
    // with.
    const ServerSettings s = ReadServerSettings(ini, name);
    const std::string at = "liblarkway_client.ini [" + shown + "]: ";
    out_ << "\n[" << shown << "] enabled\n";
    out_ << "  server          " << Narrow(s.Server) << ":" << s.Port << "\n";
    // Only the parsed value is checked; no connection is tried.
    if (s.Port < 1 || s.Port > 65535) Warn(at + "Port=" + std::to_string(s.Port) + " is not a TCP port");

    // Devices.
    const std::string deviceText = ToAnsi(s.DeviceIDs);
    std::vector<DeviceRange> ranges;
    bool all = false;
    // all is set for <all>; otherwise ranges holds what the parser kept. CheckDeviceParts then
    // reports the entries the parser dropped.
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
        // Lists only the first eight ranges: with 10 ranges the line ends ", ... (10 entries)".
        // Every range is still checked below.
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
    // Becomes true only when the plug-in actually loaded. Otherwise the text formats below are
    // shown, as the library's fallback to text commands.
    bool pluginUsed = false;
    if (!s.PackPlugin.empty()) {
      const std::string pluginName = Narrow(s.PackPlugin);
      out_ << "  format          packing plug-in " << pluginName;
      if (!loadPlugins_) {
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
          // A missing function matters only for a record kind this server sends.
          if (!plugin.packGpsData && s.SendStatus) missing += " TAGENT_PackGPSData (status)";
          if (!plugin.packAlarmData && s.SendAlarm) missing += " TAGENT_PackAlarmData (alarms)";
          if (!plugin.packTransportData && s.SendTransparentPortData) missing += " TAGENT_PackTransportData (port data)";
          out_ << " (loaded; its bytes are sent as they are, without end flag)\n";
          if (!missing.empty())
            Warn(at + "the plug-in lacks" + missing + ": those records of this server are dropped");
        }
      }
    }
    // Text form: a template when customFormat is set, else the comma form with its status header.
    // The alarm and port headers show only for kinds that are sent.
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
    // Any SpeedUnit other than 1 or 2 is labelled kilometres, which matches the warning below.
    const char* unit = s.SpeedUnit == 1 ? "miles" : s.SpeedUnit == 2 ? "nautical miles" : "kilometres";
    out_ << "  units           SpeedUnit " << s.SpeedUnit << " (" << unit << "), RawFuel " << OnOff(s.RawFuel)
         << "\n";
    if (s.SpeedUnit != 0 && s.SpeedUnit != 1 && s.SpeedUnit != 2)
      Warn(at + "SpeedUnit=" + std::to_string(s.SpeedUnit) + " is neither 0, 1 nor 2: kilometres are sent");

    // Samples use the first range's first id, or kAnyDevice when no specific device is listed. The
    // plug-in is passed only when it is used.
    ShowSamples(s, pluginUsed ? &plugin : nullptr, all || ranges.empty() ? std::string(kAnyDevice) : ranges[0].first,
                alarmTypes, allAlarms, dataTypes, allData);
    // Released only after the samples, which call into the plug-in.
    if (plugin.loaded) ReleasePackPlugin(plugin);
  }

 private:
  void ShowSamples(const ServerSettings& s, const PackPluginBinding* plugin, const std::string& device,
                   const std::vector<TypeRange>& alarmTypes, bool allAlarms, const std::vector<TypeRange>& dataTypes,
                   bool allData) {
    // Fixed values, so samples of different servers can be compared; the time is parsed from
    // kSampleTime.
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
    // Each kind ends one of three ways: not sent by the settings, sent but no command built, or
    // the command shown quoted.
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
    // Zeroed before each kind, so no byte of the previous record stays in item beyond the new
    // record's size.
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

    // The sample alarm takes the lower bound of the first listed type, or 1 when all types or none
    // are listed. AlarmFromCode then splits that code into type and sub-code.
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
    // Counts as sent only when SendAlarm is on and a type is allowed, the same condition as the
    // earlier warning.
    show("alarm      ", s.SendAlarm && (allAlarms || !alarmTypes.empty()), "SendAlarm is not 1 or no type", built,
         command);

    // A port-data command carries the device's last position.
    LastPositions positions;
    positions.StorePosition(device, block);
    // Chosen by the same rule as the alarm code: the first listed lower bound, or 1.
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
    // Example: "9-10" has the shorter first bound, but "9" sorts after "10", so it warns and
    // suggests "09-10". "100-99" has a longer first id and gets no suggestion. "1-100" passes.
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
      // Example: "1-2-3" splits into three parts and is reported as skipped.
      if (t.find('-') != std::string::npos && Split(t, "-").size() != 2) {
        Warn(at + "device list entry \"" + t + "\" is skipped: a range has exactly one \"-\"");
        continue;
      }
      for (const std::string& bound : Split(t, "-")) {
        // Bounds are trimmed before measuring. Each entry is reported once, even if both bounds
        // are too long.
        if (Trim(bound).size() >= 32) {
          Warn(at + "device list entry \"" + t + "\" is skipped: a device id has at most 31 characters");
          break;
        }
      }
    }
  }

  void CheckDeviceFile(const xIniFile& ini, const std::wstring& section, const std::string& at) {
    const std::wstring file = ini.GetText(section, L"DeviceIDFile", L"DeviceID.txt");
    // A relative name is looked up one folder above the module's directory.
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
      // Parts are not trimmed for this test, unlike the number checks below.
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
      // A lone number must be an integer once trimmed. The warning shows what ParseInt reads from
      // the untrimmed text.
      if (!IsInteger(Trim(part)))
        Warn(at + key + " entry \"" + part + "\" is not a number; it is read as " +
             std::to_string(ParseInt(part, 0)));
    }
  }

  void CheckTemplate(const ServerSettings& s, const std::string& at) {
    // Formats the template with an all-zero block. If the output equals the template text, nothing
    // was substituted, so every status command would be the same.
    StatusBlock block{};
    std::string text;
    FormatStatusTemplate(s, text, "\x01", "\x02", block);
    if (text == s.StatusCmdFormat)
      Warn(at + "StatusCmdFormat " + Quoted(s.StatusCmdFormat) +
           " holds no placeholder (devid, datetime, longitude, ...): every status command is the same text");
  }

  void Warn(std::string text) { report_.Warn(std::move(text)); }

  Report& report_;
  // Bound after report_ is initialised, since members initialise in declaration order.
  std::ostringstream& out_ = report_.out;
  const bool loadPlugins_;
};

}  // namespace

void DescribeServer(Report& report, const xIniFile& ini, const std::wstring& name, const std::string& shown,
                    bool loadPlugins) {
  // A fresh ServerCheck for each section, so no state carries from one section to the next.
  ServerCheck(report, loadPlugins).DescribeServer(ini, name, shown);
}

}  // namespace larkway::tools::check
