// check-config: finds the library's folder, walks the files the library reads
// there and writes the report with its warnings. The keys of the settings
// files are checked in check_keys.cpp, each enabled server section is
// described in check_server.cpp.
#include "check_config.h"

#include <filesystem>
#include <sstream>

#include "base/environment.h"
#include "base/housekeeping.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "check_parts.h"
#include "common/escape.h"
#include "directory/connection_pool.h"
#include "config/fallback_secret.h"
#include "config/configuration.h"
#include "ini_scan.h"
#include "session.h"

namespace larkway::tools {

namespace check {

namespace fs = std::filesystem;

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

std::string Shown(const fs::path& p) { return Narrow(platform::FromFsPath(p)); }

std::string Shown(const std::wstring& p) { return Shown(platform::FsPath(p).lexically_normal()); }

namespace {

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
    {
      // The library's code linked here reads the deployment's files.
      ScopedEnvironment deployment;
      deployment->modulePath = platform::FromFsPath(libraryDir_ / LibraryFileName());
      CheckFiles();
      CheckConfiguration();
      CheckDatabase();
    }

    out_ << "\n";
    for (const std::string& w : report_.warnings) out_ << "warning: " << w << "\n";
    out_ << report_.warnings.size() << (report_.warnings.size() == 1 ? " warning" : " warnings") << "\n";
    report.text = out_.str();
    report.warnings = report_.warnings;
    return report;
  }

 private:
  void Warn(std::string text) { report_.Warn(std::move(text)); }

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
    if (fallbackExists) CheckKeys(report_, fallback, ScanIniFile(fallbackBytes), KeyFile::kFallback);
    const std::string redis = std::string("libRedis") + platform::kLibrarySuffix;
    out_ << "  " << redis << ": " << (fs::exists(libraryDir_ / redis, ec) ? "present" : "not there")
         << " (needed only with SubscribeJT808=1)\n";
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
    CheckKeys(report_, "liblarkway_client.ini", scan, KeyFile::kClient);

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
      DescribeServer(report_, ini, name, shown, o_.loadPlugins);
    }
    if (exists && enabled == 0) Warn("no server section is enabled: the library drops every record");
  }

  void CheckDatabase() {
    const std::wstring path = DatabaseSettingsPath();
    bool exists = false;
    const std::string bytes = ReadBytes(platform::FsPath(path), exists);
    out_ << "\nDatabase settings:  " << Shown(path) << (exists ? "\n" : " (not there: every default)\n");
    if (exists) CheckKeys(report_, "database.ini", ScanIniFile(bytes), KeyFile::kDatabase);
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
  Report report_;
  std::ostringstream& out_ = report_.out;
  int32_t subscribe_ = 0;
};

}  // namespace
}  // namespace check

CheckReport CheckDeployment(const CheckOptions& options) { return check::Checker(options).Run(); }

}  // namespace larkway::tools
