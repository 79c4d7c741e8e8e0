// check-config: finds the library's folder, walks the files the library reads
// there and writes the report with its warnings, the spool's folder included.
// The keys of the settings files are checked in check_keys.cpp, each enabled
// server section is described in check_server.cpp.
#include "check_config.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <random>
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
#include "config/spool_settings.h"
#include "ini_scan.h"
#include "sender/spool_record.h"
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
  // Skips one leading sign. Examples: "-12" and "+7" pass; "+" alone and "" fail at the next check
  // because nothing is left after the sign; "1.0" and " 5" fail in the loop.
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Switches print as the digits a settings file would hold, not as words, so the report can be
// compared with the file directly.
std::string OnOff(bool on) { return on ? "1" : "0"; }

std::string Shown(const fs::path& p) { return Narrow(platform::FromFsPath(p)); }

// lexically_normal only folds the text and does not touch the disk, so "bin/../x.ini" prints as
// "x.ini" whether or not either exists.
std::string Shown(const std::wstring& p) { return Shown(platform::FsPath(p).lexically_normal()); }

namespace {

// ---- the spool's folder ------------------------------------------------------------

std::string Megabytes(uintmax_t bytes) {
  char text[32];
  // Uses binary megabytes with one decimal. For example, 1572864 bytes gives "1.5 MB" and
  // 1610612736 bytes gives "1536.0 MB".
  std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Whether the library could keep a spool in `folder`: the folders missing on
// the way are made (and removed again afterwards, only those, only when
// empty), and a file is created in it and removed. Empty when it can, else
// why not. `existed` tells whether it was there; `free` is the room left on
// its disk (0 when unknown).
std::string ProbeFolder(const fs::path& folder, bool& existed, uintmax_t& free) {
  std::error_code ec;
  existed = false;
  free = 0;
  // The error_code overload reports a missing path as the file type not_found. That lets the three
  // branches tell a missing folder from one that exists as something else, or one that cannot be
  // examined at all.
  const fs::file_status status = fs::status(folder, ec);
  if (fs::is_directory(status)) {
    existed = true;
  } else if (fs::exists(status)) {
    return "it is not a folder";
  } else if (status.type() != fs::file_type::not_found) {
    return "it cannot be looked at: " + ec.message();
  }
  // Holds only folders this call created, so the cleanup at the end never removes a folder that
  // was there before.
  std::vector<fs::path> made;  // innermost first
  std::string problem;
  if (!existed) {
    std::vector<fs::path> missing;  // innermost first
    // Walks up from folder while each level is missing. It stops at the first level that is
    // present or cannot be examined, or when only a root is left. For a/b/c with only a present,
    // missing ends as {a/b/c, a/b}.
    for (fs::path p = folder; p.has_relative_path(); p = p.parent_path()) {
      if (fs::status(p, ec).type() != fs::file_type::not_found) break;
      missing.push_back(p);
    }
    // Creates from the outermost level down, so each parent exists before its child, and the first
    // failure stops the rest. A false return with no error means the folder already appeared; it
    // is then not recorded in made.
    for (auto it = missing.rbegin(); it != missing.rend() && problem.empty(); ++it) {
      // Inserting at the front keeps made innermost first, so the final loop removes children
      // before parents. Removing a folder that is not empty fails with an error, which leaves in
      // place anything not made here.
      if (fs::create_directory(*it, ec))
        made.insert(made.begin(), *it);
      else if (ec)
        problem = "it cannot be made: " + ec.message();
    }
  }
  if (problem.empty()) {
    std::random_device random;
    // A random number in the name makes a clash with an existing file unlikely. A clash is still
    // checked for, so an existing file is never opened or removed.
    const fs::path probe = folder / (".check-config-" + std::to_string(random()) + ".tmp");
    platform::DataFile file;
    platform::Error e;
    if (fs::exists(probe, ec)) {
      problem = "a file of the probe's name is in the way: " + Shown(probe);
    } else if (!file.Open(platform::FromFsPath(probe), true, true, e)) {
      problem = "no file can be made in it: " + Narrow(e.Text());
    } else {
      file.Close();
      fs::remove(probe, ec);
    }
    // Disk room is asked for only when the folder was usable. An error leaves free at 0, which
    // callers treat as unknown.
    const fs::space_info space = fs::space(folder, ec);
    if (!ec) free = space.available;
  }
  // Runs even after a failure, so a probe that made folders and then could not write in them still
  // leaves none behind.
  for (const fs::path& p : made) fs::remove(p, ec);
  return problem;
}

// What a server's spool folder holds that was not written upstream yet: the
// front file and the log's records at or after its cursor (spool_log.h), as
// the library counts them at start (damaged records included).
uint64_t KeptItems(const fs::path& folder) {
  std::error_code ec;
  // Without a readable cursor file, committed stays 0 and every record of every segment counts as
  // kept.
  uint64_t committed = 0;
  {
    bool exists = false;
    const std::string cursor = ReadBytes(folder / "cursor", exists);
    spool::CursorState state;
    if (exists && spool::DecodeCursorFile(reinterpret_cast<const unsigned char*>(cursor.data()), cursor.size(), state))
      committed = state.committed;
  }
  uint64_t kept = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::wstring name = platform::FromFsPath(it->path().filename());
    // Counts whole records only; a trailing partial record adds nothing.
    const uint64_t records = static_cast<uint64_t>(it->file_size(ec)) / spool::kRecordSize;
    // The front file counts in full and is not compared with the cursor.
    if (name == L"front.seg") {
      kept += records;
    } else if (name.size() == 20 && name.compare(16, 4, L".seg") == 0 &&
               name.find_first_not_of(L"0123456789abcdef") == 16) {
      const uint64_t first = std::wcstoull(name.substr(0, 16).c_str(), nullptr, 16);
      const uint64_t end = first + records;
      // Counts only the records at or after the cursor. Example: with committed 100, file
      // 0000000000000060.seg holding 10 records has first 96 and end 106, so kept grows by 106 -
      // 100 = 6. A file ending at or before 100 adds nothing.
      if (end > committed) kept += end - std::max(first, committed);
    }
  }
  return kept;
}

// Run appends to report_ and never resets it, so each Checker yields one report.
class Checker {
 public:
  explicit Checker(const CheckOptions& o) : o_(o) {}

  // If ResolveFolders fails, the report holds only its error line, with failed set and no
  // warnings.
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
      // The order matters: CheckConfiguration sets subscribe_, and CheckDatabase reads it to say
      // whether [Redis] is used. The environment applies only inside this block.
      CheckFiles();
      CheckConfiguration();
      CheckDatabase();
    }

    out_ << "\n";
    // Warnings are gathered during the checks and printed together after all sections, then
    // counted as "1 warning" or, for example, "3 warnings".
    for (const std::string& w : report_.warnings) out_ << "warning: " << w << "\n";
    out_ << report_.warnings.size() << (report_.warnings.size() == 1 ? " warning" : " warnings") << "\n";
    report.text = out_.str();
    // The warnings are also returned on their own, so callers can test them without parsing the
    // text.
    report.warnings = report_.warnings;
    return report;
  }

 private:
  void Warn(std::string text) { report_.Warn(std::move(text)); }

  bool ResolveFolders() {
    // o_.folder is narrow ANSI text and is widened raw before it becomes a path.
    const fs::path folder = platform::FsPath(platform::AnsiToWideRaw(o_.folder));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      out_ << "error: " << o_.folder << " is not a folder\n";
      return false;
    }
    // The library folder is chosen in this order: an explicit libraryDir, then the folder itself
    // when the library file sits in it, else folder/bin. The last choice is not checked for
    // existence; CheckFiles then reports the library as not there.
    if (!o_.libraryDir.empty()) {
      libraryDir_ = platform::FsPath(platform::AnsiToWideRaw(o_.libraryDir));
    } else if (fs::exists(folder / LibraryFileName(), ec)) {
      libraryDir_ = folder;
    } else {
      libraryDir_ = folder / "bin";
    }
    // Made absolute and normalised for display. If that fails, the path stays as given.
    if (fs::path absolute = fs::absolute(libraryDir_, ec); !ec) libraryDir_ = absolute.lexically_normal();
    return true;
  }

  void CheckFiles() {
    std::error_code ec;
    const fs::path library = libraryDir_ / LibraryFileName();
    out_ << "Library folder:     " << Shown(libraryDir_) << "\n";
    // Both exists calls share ec; a status that cannot be read counts as "not there".
    out_ << "  " << LibraryFileName() << ": " << (fs::exists(library, ec) ? "present" : "not there") << "\n";
    if (!fs::exists(library, ec)) Warn(LibraryFileName() + " is not in " + Shown(libraryDir_));
    const std::string fallback = Narrow(kFallbackFileName);
    bool fallbackExists = false;
    const std::string fallbackBytes = ReadBytes(libraryDir_ / fallback, fallbackExists);
    out_ << "  " << fallback << ": " << (fallbackExists ? "present" : "not there") << "\n";
    // The fallback file's keys are checked only when the file could be read.
    if (fallbackExists) CheckKeys(report_, fallback, ScanIniFile(fallbackBytes), KeyFile::kFallback);
    const std::string redis = std::string("libRedis") + platform::kLibrarySuffix;
    out_ << "  " << redis << ": " << (fs::exists(libraryDir_ / redis, ec) ? "present" : "not there")
         << " (needed only with SubscribeJT808=1)\n";
  }

  void CheckConfiguration() {
    // preferred is where the file belongs, and path is the one actually read. They differ when the
    // file is found beside the library, which gets its own warning below.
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

    // Loaded through the library's own code rather than from scan, so the values printed are the
    // ones it would use.
    const Configuration conf = LoadConfiguration();
    subscribe_ = conf.SubscribeJT808;
    out_ << "\n[Settings]\n";
    out_ << "  CacheSize                  = " << conf.CacheSize << "\n";
    // There are three cases: 1 subscribes; any other non-zero value, such as 2, queues without
    // subscribing; 0 does neither.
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
    CheckSpool(conf, ini);

    std::vector<std::wstring> names;
    ini.GetSectionNames(names);
    size_t enabled = 0;
    for (const std::wstring& name : names) {
      // [Settings] is matched in any letter case and skipped. Every other section is treated as a
      // server.
      if (ToLower(name) == L"settings") continue;
      const std::string shown = Narrow(name);
      // The "<missing>" default tells an absent key from a present one, while GetBool decides
      // whether the server is enabled. For example, Enabled=yes is off and prints "Enabled=yes,
      // and only 1 enables a server".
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
    // Only when the file exists, since a missing file has already been warned about.
    if (exists && enabled == 0) Warn("no server section is enabled: the library drops every record");
  }

  // The spool: off, or where each server's spool is and whether the library
  // can keep it there, with the room left on the disk.
  void CheckSpool(const Configuration& conf, const xIniFile& ini) {
    const SpoolSettings& s = conf.spool;
    if (!s.enabled()) {
      out_ << "  SpoolFolder                = (empty): no spool, a server's queued items are kept in memory only\n";
      std::string unused;
      // Gathers the spool keys that are set while the spool is off into a comma list. The verb
      // follows from whether the list holds a comma: only SpoolMaxMB gives "it has".
      for (const wchar_t* key : {L"SpoolMaxMB", L"SpoolFlushIntervalMs", L"ResendWindowSeconds", L"ResendWindowKB"})
        if (ini.GetText(L"Settings", key, L"<missing>") != L"<missing>")
          unused += (unused.empty() ? "" : ", ") + Narrow(key);
      if (!unused.empty())
        Warn("liblarkway_client.ini [Settings]: " + unused + " set, but SpoolFolder is empty: the spool is off and " +
             (unused.find(',') == std::string::npos ? "it has" : "they have") + " no effect");
      return;
    }
    fs::path folder = platform::FsPath(s.path).lexically_normal();
    // A root such as "/" has no relative path and is kept as it is.
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // "x/." gives "x/"
    const size_t servers = conf.servers.size();
    out_ << "  SpoolFolder                = " << Narrow(s.folder) << ": " << Shown(folder)
         << ", a sub-folder per server\n";
    out_ << "  SpoolMaxMB                 = " << s.maxMB << " per server";
    if (servers > 1)
      out_ << " (" << servers << " servers: up to " << static_cast<uint64_t>(s.maxMB) * servers << " MB)";
    out_ << ": beyond it the oldest items are dropped\n";
    out_ << "  SpoolFlushIntervalMs       = " << s.flushIntervalMs << ": spooled items are made durable this often\n";
    out_ << "  ResendWindowSeconds        = " << s.resendWindowSeconds << ", ResendWindowKB = " << s.resendWindowKB
         << ": what a broken connection wrote last is written again\n";

    bool existed = false;
    uintmax_t free = 0;
    const std::string problem = ProbeFolder(folder, existed, free);
    out_ << "  spool folder               ";
    if (!problem.empty()) {
      out_ << "NOT USABLE: " << problem << "\n";
      Warn("SpoolFolder " + Shown(folder) + ": " + problem +
           "; the library runs every server without a spool (queued items in memory only)");
      return;
    }
    out_ << (existed ? "present and writable" : "not there; the library makes it (it can)");
    if (free > 0) out_ << ", " << Megabytes(free) << " free on its disk";
    out_ << "\n";
    // Example: two servers with SpoolMaxMB 100 need 200 MB, so 150 MB free warns. Free 0, meaning
    // unknown, never warns.
    const uintmax_t need = static_cast<uintmax_t>(s.MaxBytes()) * servers;
    if (free > 0 && free < need)
      Warn("SpoolFolder " + Shown(folder) + ": " + Megabytes(free) + " free on its disk, less than SpoolMaxMB x " +
           std::to_string(servers) + (servers == 1 ? " server" : " servers") + " (" + Megabytes(need) +
           "): a long outage can fill the disk before the spools reach their cap, and items are then kept in "
           "memory only");
    // A folder that was not there was only made and removed again by the probe, so it holds no
    // server folders or kept items.
    if (!existed) return;

    // Each enabled server's own folder, and folders of sections gone or
    // disabled.
    std::error_code ec;
    std::vector<std::wstring> names;
    // names collects every configured server's folder name, present or not, so the scan below
    // never lists a configured server's folder as left in place.
    for (const ServerSection& server : conf.servers) {
      const std::wstring name = SpoolFolderName(server.name);
      names.push_back(name);
      const fs::path own = folder / platform::FsPath(name);
      // A server whose folder does not exist yet is skipped without a line, since the parent
      // folder has already passed the probe.
      if (!fs::exists(own, ec)) continue;
      bool ownExisted = false;
      uintmax_t ownFree = 0;
      // The folder exists, so this probe makes no folders and only tests creating a file.
      const std::string ownProblem = ProbeFolder(own, ownExisted, ownFree);
      out_ << "  spool of [" << Narrow(server.name) << "]: " << Shown(own);
      if (!ownProblem.empty()) {
        out_ << " NOT USABLE: " << ownProblem << "\n";
        Warn("the spool of [" + Narrow(server.name) + "] in " + Shown(own) + ": " + ownProblem +
             "; this server runs without a spool");
        continue;
      }
      const uint64_t kept = KeptItems(own);
      out_ << ", " << kept << (kept == 1 ? " item" : " items") << " kept"
           << (kept > 0 ? " (sent first at the next start)" : "") << "\n";
    }
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // Only sub-folders are considered; stray files in the spool folder are ignored.
      if (!it->is_directory(ec)) continue;
      const std::wstring name = platform::FromFsPath(it->path().filename());
      bool known = false;
      for (const std::wstring& n : names) known = known || n == name;
      if (known) continue;
      // The library leaves it in place and logs it at every start; only kept
      // items make it worth a warning.
      const uint64_t kept = KeptItems(it->path());
      out_ << "  left in place: " << Narrow(name) << " (a section gone or disabled), " << kept
           << (kept == 1 ? " item" : " items") << " kept\n";
      if (kept > 0)
        Warn("SpoolFolder " + Shown(folder) + " holds " + Narrow(name) + ", the spool of a section that is gone or " +
             "disabled, with " + std::to_string(kept) + (kept == 1 ? " item" : " items") +
             " kept: left in place, they are sent only when that section is enabled again");
    }
  }

  void CheckDatabase() {
    const std::wstring path = DatabaseSettingsPath();
    bool exists = false;
    const std::string bytes = ReadBytes(platform::FsPath(path), exists);
    // A missing file is reported, and the lines below then show the defaults passed to the
    // lookups.
    out_ << "\nDatabase settings:  " << Shown(path) << (exists ? "\n" : " (not there: every default)\n");
    if (exists) CheckKeys(report_, "database.ini", ScanIniFile(bytes), KeyFile::kDatabase);
    const xIniFile ini(path);
    const std::wstring db = L"DATABASE";
    const std::string password = Narrow(ini.GetText(db, L"DBPWD", L""));
    std::string passwordText = "set";
    if (password.empty()) {
      // The fallback file is consulted only when DBPWD is empty, and only a missing fallback
      // warns.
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
    // [Redis] is described either way but marked as unread unless SubscribeJT808 is exactly 1.
    // subscribe_ holds the value CheckConfiguration stored.
    out_ << "[Redis]" << (subscribe_ == 1 ? "\n" : " (read only with SubscribeJT808=1)\n");
    out_ << "  server          " << Narrow(ini.GetText(redis, L"IP", L"127.0.0.1")) << ":"
         << ini.GetInt(redis, L"Port", 6619) << ", DB " << ini.GetInt(redis, L"DB", 0) << "\n";
    // Only the presence of Pwd is tested: any value present prints "set".
    out_ << "  password        "
         << (redisPassword == L"<missing>" ? "no Pwd: the RedisPwd of liblarkway_fallback.ini" : "set") << "\n";
  }

  // Refers to the caller's options. The Checker lives only for the duration of the CheckDeployment
  // call.
  const CheckOptions& o_;
  fs::path libraryDir_;
  Report report_;
  // Declared after report_, so report_ is constructed before this reference binds to its stream.
  std::ostringstream& out_ = report_.out;
  // Stays 0 until CheckConfiguration stores the loaded value.
  int32_t subscribe_ = 0;
};

}  // namespace
}  // namespace check

// A fresh Checker on each call, so no text or warnings carry over between calls.
CheckReport CheckDeployment(const CheckOptions& options) { return check::Checker(options).Run(); }

}  // namespace larkway::tools
