#include "config/configuration.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/file_log.h"
#include "base/platform.h"
#include "base/text.h"

namespace larkway {

namespace {

constexpr wchar_t kFileName[] = L"liblarkway_client.ini";
constexpr wchar_t kSettings[] = L"Settings";

// Bytes of a device-list file read between two looks at the stop request.
constexpr size_t kDeviceListBlockBytes = size_t{1} << 20;

bool Stopping(const StopCheck& stopping) { return stopping && stopping(); }

// "..\" (or "../"): the parent of the library's folder.
std::wstring ParentPrefix() { return ModuleDirectory() + L".." + platform::kPathSep; }

// The list of DeviceIDs, or of the file DeviceIDFile names. `stopped` is set
// when a stop request ended the file's reading.
std::wstring ReadDeviceIDs(const xIniFile& ini, const std::wstring& section, bool fromFile,
                           const StopCheck& stopping, bool& stopped) {
  if (!fromFile) {
    // Up to 1 048 574 characters in the ANSI code page.
    auto buffer = std::make_unique<char[]>(xIniFile::kLargeBufferSize + 1);  // zero-filled
    uint32_t n = ini.GetTextNarrowLarge(platform::WideToAnsiRaw(section), "DeviceIDs", "", buffer.get());
    if (n > xIniFile::kLargeBufferSize) n = xIniFile::kLargeBufferSize;
    return ToWide(std::string_view(buffer.get(), n));
  }
  std::wstring file = ini.GetText(section, L"DeviceIDFile", L"DeviceID.txt");
  std::wstring path = platform::IsAbsolutePath(file) ? file : ParentPrefix() + file;
  std::wstring text;
  stopped = !ReadDeviceListFile(path, text, stopping);
  return text;
}

// A narrow text setting: the key converted to the ANSI code page; empty,
// missing or unconvertible values read as one blank.
std::string NarrowText(const xIniFile& ini, const std::wstring& section, const wchar_t* key,
                       const wchar_t* defaultValue) {
  return ToAnsi(ini.GetText(section, key, defaultValue));
}

// One server section. When a stop request cuts the device list short,
// `stopped` is set and the settings are left incomplete, without a log line.
ServerSettings ReadSection(const xIniFile& ini, const std::wstring& section, const StopCheck& stopping,
                           bool& stopped) {
  ServerSettings s;
  s.Server = ini.GetText(section, L"Server", L"127.0.0.1");
  s.Port = ini.GetInt(section, L"Port", 6610);
  const bool fromFile = ini.GetBool(section, L"DeviceIDFromFile", false);
  s.DeviceIDs = ReadDeviceIDs(ini, section, fromFile, stopping, stopped);
  if (stopped) return s;
  s.RawFuel = ini.GetBool(section, L"RawFuel", false);
  s.SendAlarm = ini.GetBool(section, L"SendAlarm", false);
  s.AlarmTypes = ini.GetText(section, L"AlarmTypes", L"");
  s.SendTransparentPortData = ini.GetBool(section, L"SendTransparentPortData", false);
  s.TransparentPortDataTypes = ini.GetText(section, L"TransparentPortDataTypes", L"");
  s.SendStatus = ini.GetBool(section, L"SendStatus", true);
  s.StatusCmdHeader = NarrowText(ini, section, L"StatusCmdHeader", L"");

  // "\r" as typed in the file stands for a carriage return.
  s.StatusCmdEndFlag = NarrowText(ini, section, L"StatusCmdEndFlag", L"#");
  ReplaceAll(s.StatusCmdEndFlag, "\\r", "\r");

  s.StatusCmdFormat = ToLower(NarrowText(ini, section, L"StatusCmdFormat", L""));
  s.customFormat = !s.StatusCmdFormat.empty() && s.StatusCmdFormat != " ";
  s.formatHasDevName = s.StatusCmdFormat.find("devname") != std::string::npos;

  s.VenderID = NarrowText(ini, section, L"VenderID", L"");
  s.AlarmCmdHeader = NarrowText(ini, section, L"AlarmCmdHeader", L"");
  s.TransparentPortDataCmdHeader = NarrowText(ini, section, L"TransparentPortDataCmdHeader", L"");
  s.NeedHeartBeat = ini.GetBool(section, L"NeedHeartBeat", false);
  // The number of items per batch; every batch takes at least one.
  s.MaxPackage = ini.GetInt(section, L"MaxPackage", 1);
  if (s.MaxPackage < 1) s.MaxPackage = 1;
  s.PackPlugin = ini.GetText(section, L"PackPlugin", L"");
  s.SpeedUnit = ini.GetInt(section, L"SpeedUnit", 0);
  return s;
}

}  // namespace

std::wstring PreferredConfigurationPath() { return ParentPrefix() + kFileName; }

std::wstring FallbackConfigurationPath() { return ModuleDirectory() + kFileName; }

std::wstring ConfigurationPath() {
  std::wstring preferred = PreferredConfigurationPath();
  return FileExists(preferred) ? preferred : FallbackConfigurationPath();
}

void RemoveCrLfPairs(std::wstring& text) {
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') {
      ++i;
      continue;
    }
    text[kept++] = text[i];
  }
  text.resize(kept);
}

bool ReadDeviceListFile(const std::wstring& path, std::wstring& text, const StopCheck& stopping) {
  text.clear();
  std::string bytes;
  {
    const std::filesystem::path fsPath = platform::FsPath(path);
    std::error_code error;
    // A folder (as an empty DeviceIDFile names) or anything else that is not
    // a plain file reads as a missing file.
    if (!std::filesystem::is_regular_file(fsPath, error)) return true;
    std::ifstream in(fsPath, std::ios::binary);
    if (!in) return true;
    std::string block(kDeviceListBlockBytes, '\0');
    for (;;) {
      if (Stopping(stopping)) return false;
      // istream::read reports a failed read in the stream's state rather than
      // by throwing.
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      if (in.gcount() > 0) bytes.append(block.data(), static_cast<size_t>(in.gcount()));
      if (!in) break;
    }
  }
  if (bytes.empty()) return true;
  bool ok = false;
  text = platform::AnsiToWideRaw(bytes, &ok);
  if (!ok || text.empty()) {
    text = L" ";
    return true;
  }
  if (Stopping(stopping)) return false;
  RemoveCrLfPairs(text);
  return true;
}

ServerSettings ReadServerSettings(const xIniFile& ini, const std::wstring& section) {
  bool stopped = false;
  ServerSettings settings = ReadSection(ini, section, StopCheck(), stopped);
  LogDeviceList(settings);
  return settings;
}

void LogDeviceList(const ServerSettings& settings) {
  xFileLog::Instance().Write(L"DeviceIDs=%ls", settings.DeviceIDs.c_str());
}

void LogSectionSeen(const Configuration& conf, const SectionSeen& seen) {
  if (seen.server < 0)
    xFileLog::Instance().Write(L"%ls is disalbed.", seen.name.c_str());
  else
    LogDeviceList(conf.servers[static_cast<size_t>(seen.server)].settings);
}

Configuration LoadConfiguration(const StopCheck& stopping) {
  Configuration conf = ReadConfiguration(stopping);
  for (const SectionSeen& seen : conf.seen) LogSectionSeen(conf, seen);
  return conf;
}

Configuration ReadConfiguration(const StopCheck& stopping) {
  Configuration conf;
  // Parsed here, once; every key below is answered from this copy.
  const xIniFile ini(ConfigurationPath());

  conf.CacheSize = ini.GetInt(kSettings, L"CacheSize", 1000);
  if (conf.CacheSize < 1000) conf.CacheSize = 1000;
  conf.SubscribeJT808 = ini.GetInt(kSettings, L"SubscribeJT808", 0);
  conf.SendToAllSubscribedServers = ini.GetBool(kSettings, L"SendToAllSubscribedServers", false);
  conf.spool = ReadSpoolSettings(ini);
  conf.metrics = ReadMetricsSettings(ini);

  std::vector<std::wstring> sections;
  ini.GetSectionNames(sections);
  for (const std::wstring& name : sections) {
    if (Stopping(stopping)) {
      conf.stopped = true;
      break;
    }
    if (ToLower(name) == L"settings") continue;
    if (!ini.GetBool(name, L"Enabled", false)) {
      conf.seen.push_back(SectionSeen{name, -1});
      continue;
    }
    bool stopped = false;
    ServerSettings settings = ReadSection(ini, name, stopping, stopped);
    if (stopped) {
      conf.stopped = true;
      break;
    }
    conf.seen.push_back(SectionSeen{name, static_cast<int>(conf.servers.size())});
    conf.servers.push_back(ServerSection{name, std::move(settings)});
  }
  return conf;
}

bool RecheckSubscription(int32_t& subscribeJT808) {
  std::wstring preferred = PreferredConfigurationPath();
  if (!FileExists(preferred)) {
    xFileLog::Instance().Write("Please move configuration file to new directory :%s\n", ToAnsi(preferred).c_str());
    return false;
  }
  xIniFile ini(preferred);
  subscribeJT808 = ini.GetInt(kSettings, L"SubscribeJT808", 0);
  return true;
}

}  // namespace larkway
