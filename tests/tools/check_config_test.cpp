// check-config reads a deployment folder with the library's own configuration
// code and reports what each server would receive and what looks wrong.
#include <gtest/gtest.h>

#include "build_tree_path.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "check_config.h"
#include "sender/spool_record.h"
#include "session.h"

namespace larkway::tools {
namespace {

namespace fs = std::filesystem;

fs::path BuiltPath(const char* path) { return testing::BuildTreePath(path); }

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A deployment folder: the configuration files at its top, a stand-in for the
// library and the fallback file in bin/.
class Deployment {
 public:
  // Two random_device draws in the folder name keep concurrent test runs from sharing a folder.
  // The library file is written empty, so only its presence is checked. The fallback file is
  // copied from the source tree's dist folder.
  Deployment() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("larkway-check-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "bin");
    Write("bin/" + LibraryFileName(), "");
    Write("bin/liblarkway_fallback.ini", ReadFile(BuiltPath(LARKWAY_SOURCE_DIR "/dist/liblarkway_fallback.ini")));
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  ~Deployment() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // ofstream makes no folders, so callers writing below a sub-folder must create it first, as the
  // spool cases do with create_directories. Existing files are truncated.
  void Write(const std::string& relative, const std::string& bytes) {
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << bytes;
  }
  void CopyExample(const std::string& name) {
    Write(name, ReadFile(BuiltPath(LARKWAY_SOURCE_DIR "/examples/") / name));
  }
  // An empty folder means the deployment root. A test can pass another folder, such as bin, to
  // check from there.
  CheckReport Check(const std::string& folder = "") const {
    CheckOptions o;
    o.folder = folder.empty() ? root_.string() : folder;
    return CheckDeployment(o);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Plain substring test, used for every report and warning match.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both example files are copied in. The check must succeed with no warnings, and the report must
// hold every fragment below.
TEST(CheckConfig, ExamplesShowEveryServerWithItsSampleCommands) {
  Deployment d;
  d.CopyExample("liblarkway_client.ini");
  d.CopyExample("database.ini");
  const CheckReport r = d.Check();
  ASSERT_FALSE(r.failed) << r.text;
  EXPECT_TRUE(r.warnings.empty()) << r.text;
  const char* expected[] = {
      "SubscribeJT808             = 0: no notification subscription",
      "[Template] enabled\n  server          127.0.0.1:6610\n  devices         V00001-V00010\n",
      "  alarms          sent, types 1-5, 11300-11399\n",
      "    status     \"pos;DEMO;V00001;2024/05/06 13:45:10;116.397428;39.909230;60.5;90.0;A;123.5\\r#\"\n",
      "    alarm      \"ALM,V00001,20240506134510,116.397428,39.909230,60.5,90,50,-1,3,123456,3,12.34,0,0,0,0,0,+,1,0,"
      "0,0,0,0,sample alarm,Reserve1,Reserve2#\"\n",
      "    port data  (not sent: SendTransparentPortData is not 1 or no type)\n",
      "[Comma] enabled\n",
      "  devices         every device (<all>)\n",
      "    status     \"10001,20240506134510,116.397428,39.909230,60.5,90,50,-1,2,123456,3,12.34,0,0,0,0,0#\"\n",
      "    port data  \"10001,20240506134510,116.397428,39.909230,60.5,90,50,-1,4,123456,3,12.34,0,0,0,0,0,+,1,0,"
      "sample data#\"\n",
      "[Spare] disabled: Enabled=0\n",
      "  server          127.0.0.1:3311, user root\n",
      "  password        DBPWD is empty: the one of liblarkway_fallback.ini\n",
      "\n0 warnings\n",
  };
  // Each fragment is checked on its own, so a failure names the missing one and shows the whole
  // report.
  for (const char* part : expected) EXPECT_TRUE(Has(r.text, part)) << part << "\nnot in:\n" << r.text;
}

TEST(CheckConfig, MistakesAreWarnedAbout) {
  const std::string head = "[Settings]\r\nSendToAllSubscribedServers=0\r\n[Main]\r\nEnabled=1\r\nDeviceIDs=<all>\r\n";
  const struct {
    const char* name;
    std::string ini;
    // The warning count must match exactly, and each entry only has to be a substring of some
    // warning.
    std::vector<std::string> warnings;  // each part of some warning
    std::vector<std::string> text;      // parts of the report
  } cases[] = {
      {"misspelt key", head + "StatusCmdEndFalg=#\r\n",
       {"liblarkway_client.ini line 6 [Main]: unknown key \"StatusCmdEndFalg\" (did you mean StatusCmdEndFlag?)"},
       {}},
      {"misspelt settings key", "[settings]\r\nSendToAllSubscribedServer=1\r\n[Main]\r\nEnabled=1\r\nDeviceIDs=1\r\n",
       {"unknown key \"SendToAllSubscribedServer\" (did you mean SendToAllSubscribedServers?)"},
       {"SendToAllSubscribedServers = 0"}},
      {"key in the wrong section", head + "SubscribeJT808=1\r\n",
       {"unknown key \"SubscribeJT808\" (it belongs in [Settings])"},
       {}},
      {"enabled as yes", "[Main]\r\nEnabled=yes\r\nDeviceIDs=<all>\r\n",
       {"Enabled=yes counts as 0 (off): a switch is on only when it is exactly 1", "no server section is enabled"},
       {"[Main] disabled: Enabled=yes, and only 1 enables a server"}},
      {"switch as true", head + "SendAlarm=true\r\nAlarmTypes=<all>\r\n",
       {"SendAlarm=true counts as 0 (off)"},
       {"  alarms          not sent (SendAlarm is not 1)"}},
      {"template without placeholder", head + "StatusCmdFormat=HELLO\r\n",
       {"StatusCmdFormat \"hello\" holds no placeholder"},
       {"template \"hello\""}},
      {"range that matches nothing", "[Main]\r\nEnabled=1\r\nDeviceIDs=5-10, 100-199\r\n",
       {"the device range 5-10 matches no device (ids are compared as text, and \"5\" sorts after \"10\"): write "
        "both bounds with the same number of characters, e.g. 05-10"},
       {"  devices         5-10, 100-199\n"}},
      {"range with a longer first bound", "[Main]\r\nEnabled=1\r\nDeviceIDs=100-99\r\n",
       {"the device range 100-99 matches no device (its first id is longer than its last)"},
       {}},
      {"odd device entries", "[Main]\r\nEnabled=1\r\nDeviceIDs=1-2-3," + std::string(32, 'x') + ",7\r\n",
       {"device list entry \"1-2-3\" is skipped: a range has exactly one \"-\"",
        "is skipped: a device id has at most 31 characters"},
       {"  devices         7\n", "sample records for device 7 "}},
      {"empty device list", "[Main]\r\nEnabled=1\r\n", {"the device list is empty"}, {"  devices         none\n"}},
      {"alarms without types", head + "SendAlarm=1\r\n", {"SendAlarm=1 but AlarmTypes names no type"}, {}},
      {"empty and odd type ranges", head + "SendAlarm=1\r\nAlarmTypes=9-3,abc,4\r\n",
       {"AlarmTypes range \"9-3\" is empty", "AlarmTypes entry \"abc\" is not a number; it is read as 0"},
       {"sent, types 0, 4"}},
      {"port that is no number", head + "Port=66x\r\n",
       {"Port=66x is not a whole number; it is read as 66"},
       {"  server          127.0.0.1:66\n"}},
      {"port out of range", head + "Port=70000\r\n", {"Port=70000 is not a TCP port"}, {}},
      {"comment after a value", head + "Server=10.1.2.3 ; main office\r\n",
       {"the value of Server holds \" ;\""},
       {"  server          10.1.2.3 ; main office:6610"}},
      {"repeated section and key", head + "Port=1\r\nPort=2\r\n[Main]\r\nEnabled=1\r\n",
       {"key Port appears more than once; only the first one counts",
        "section [Main] appears more than once; only the first one is read"},
       {}},
      {"nothing sent", head + "SendStatus=0\r\n", {"SendStatus, SendAlarm and SendTransparentPortData are all off"}, {}},
      {"unknown speed unit", head + "SpeedUnit=3\r\n", {"SpeedUnit=3 is neither 0, 1 nor 2"}, {}},
      {"missing plug-in", head + "PackPlugin=no_such_plugin_anywhere\r\n",
       {"PackPlugin no_such_plugin_anywhere does not load from here"},
       {"    status     \"10001,20240506134510,"}},
      {"line without equals and a key before any section", "Orphan=1\r\n" + head + "Port 6610\r\n",
       {"line 1: \"Orphan\" stands before the first section and is ignored",
        "line 7 [Main]: \"Port 6610\" has no \"=\" and is ignored"},
       {}},
  };
  // Each case gets a fresh deployment, with database.ini copied from the examples, so cases cannot
  // affect one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d;
    d.Write("liblarkway_client.ini", c.ini);
    d.CopyExample("database.ini");
    const CheckReport r = d.Check();
    ASSERT_FALSE(r.failed);
    // The count is compared first, so an unexpected extra warning fails the case even when every
    // expected one is found.
    EXPECT_EQ(r.warnings.size(), c.warnings.size()) << r.text;
    for (const std::string& w : c.warnings) {
      bool found = false;
      // found accumulates over all warnings, so the expected text may match any one of them.
      for (const std::string& got : r.warnings) found = found || Has(got, w);
      EXPECT_TRUE(found) << "missing warning: " << w << "\n" << r.text;
      // The report text must mark warnings with "warning: " whenever a warning is expected.
      EXPECT_TRUE(Has(r.text, "warning: ")) << r.text;
    }
    for (const std::string& t : c.text) EXPECT_TRUE(Has(r.text, t)) << t << "\nnot in:\n" << r.text;
  }
}

// Every file and folder under `root`, for checking that a check left nothing
// behind.
std::vector<std::string> Tree(const fs::path& root) {
  // The paths are sorted so that two snapshots compare equal regardless of directory iteration
  // order.
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The settings lines are inserted between "[Settings]" and the one enabled server, after $ROOT is
// replaced by the deployment path.
TEST(CheckConfig, SpoolSettingsAreShownAndChecked) {
  // $ROOT stands for the deployment folder. One enabled server; the cap is
  // small so that no disk is too small for it.
  const std::string server = "[Main]\r\nEnabled=1\r\nDeviceIDs=<all>\r\n";
  const struct {
    const char* name;
    std::string settings;                   // lines of [Settings]
    // make may be null, in which case the folder holds only what Deployment writes.
    std::function<void(Deployment&)> make;  // what is in the folder before the check
    std::vector<std::string> warnings;      // each part of some warning
    std::vector<std::string> text;          // parts of the report
  } cases[] = {
      {"off", "", nullptr, {}, {"SpoolFolder                = (empty): no spool"}},
      {"keys without a folder", "SpoolMaxMB=10\r\nResendWindowKB=0\r\n", nullptr,
       {"SpoolMaxMB, ResendWindowKB set, but SpoolFolder is empty: the spool is off and they have no effect"},
       {}},
      {"relative folder that the library makes", "SpoolFolder=spool/main\r\nSpoolMaxMB=1\r\n", nullptr, {},
       {"SpoolFolder                = spool/main: $ROOT/spool/main, a sub-folder per server\n",
        "SpoolMaxMB                 = 1 per server: beyond it the oldest items are dropped\n",
        "SpoolFlushIntervalMs       = 1000: ", "ResendWindowSeconds        = 5, ResendWindowKB = 256: ",
        "spool folder               not there; the library makes it (it can), "}},
      {"absolute folder with kept items", "SpoolFolder=$ROOT/kept\r\nSpoolMaxMB=1\r\n",
       [](Deployment& d) {
         // Segment sizes are whole multiples of spool::kRecordSize, giving 3 and 2 records in the
         // two named segments and 2 in front.seg.
         fs::create_directories(d.root() / "kept" / "Main");
         // Records 0 to 4 in two segments, 0 to 2 sent (the cursor), two more
         // in the front file: 2 + 2 kept.
         d.Write("kept/Main/0000000000000000.seg", std::string(3 * spool::kRecordSize, 'x'));
         d.Write("kept/Main/0000000000000003.seg", std::string(2 * spool::kRecordSize, 'x'));
         d.Write("kept/Main/front.seg", std::string(2 * spool::kRecordSize, 'x'));
         // The cursor file is kCursorFileSize zero bytes, with one slot encoded at its start.
         std::string cursor(spool::kCursorFileSize, '\0');
         spool::EncodeCursorSlot(spool::CursorState{1, 3}, reinterpret_cast<unsigned char*>(&cursor[0]));
         d.Write("kept/Main/cursor", cursor);
         // This folder must appear in the report as left in place with 0 items kept.
         fs::create_directories(d.root() / "kept" / "Empty");  // of a section gone, holding nothing
       },
       {},
       {"spool folder               present and writable, ",
        "spool of [Main]: $ROOT/kept/Main, 4 items kept (sent first",
        "left in place: Empty (a section gone or disabled), 0 items kept\n"}},
      {"spool of a section gone", "SpoolFolder=$ROOT/kept\r\nSpoolMaxMB=1\r\n",
       [](Deployment& d) {
         fs::create_directories(d.root() / "kept" / "Old");
         d.Write("kept/Old/0000000000000000.seg", std::string(852, 'x'));
       },
       {"holds Old, the spool of a section that is gone or disabled, with 1 item kept: left in place"},
       {}},
      {"a file where the folder should be", "SpoolFolder=taken\r\nSpoolMaxMB=1\r\n",
       [](Deployment& d) { d.Write("taken", "x"); },
       {"SpoolFolder $ROOT/taken: it is not a folder; the library runs every server without a spool"},
       {"spool folder               NOT USABLE: it is not a folder"}},
      {"a folder that cannot be made", "SpoolFolder=taken/spool\r\nSpoolMaxMB=1\r\n",
       [](Deployment& d) { d.Write("taken", "x"); },
       {"SpoolFolder $ROOT/taken/spool: it cannot be made: "},
       {}},
      {"a cap beyond the free space", "SpoolFolder=spool\r\nSpoolMaxMB=2000000000\r\n", nullptr,
       {" free on its disk, less than SpoolMaxMB x 1 server ("},
       {"SpoolMaxMB                 = 2000000000 per server"}},
      {"values below the least ones", "SpoolFolder=spool\r\nSpoolMaxMB=0\r\nSpoolFlushIntervalMs=5\r\n"
       "ResendWindowSeconds=-1\r\nResendWindowKB=4294967295\r\n", nullptr,
       {"line 3 [Settings]: SpoolMaxMB=0 is below the least value 1: the library uses 1",
        "SpoolFlushIntervalMs=5 is below the least value 10: the library uses 10",
        "ResendWindowSeconds=-1 is below the least value 0: the library uses 0",
        "ResendWindowKB=4294967295 is read as -1, below the least value 0: the library uses 0"},
       {"SpoolMaxMB                 = 1 per server", "SpoolFlushIntervalMs       = 10: ",
        "ResendWindowSeconds        = 0, ResendWindowKB = 0: "}},
      {"values that are no numbers", "SpoolFolder=spool\r\nSpoolMaxMB=1GB\r\nSpoolFlushIntervalMs=fast\r\n",
       nullptr,
       {"SpoolMaxMB=1GB is not a whole number; it is read as 1\n",
        "SpoolFlushIntervalMs=fast is not a whole number; it is read as 0, below the least value 10: the library "
        "uses 10"},
       {"SpoolMaxMB                 = 1 per server"}},
  };
  // "$ROOT/a/b" becomes the path in the deployment, as the system writes it.
  auto rooted = [](std::string text, const Deployment& d) {
    // Each $ROOT marker and the path after it are replaced. Five is the length of "$ROOT", and the
    // path runs over letters, digits and '/'. For example, "$ROOT/taken: it" stops at ':', so
    // "/taken" becomes root/taken and make_preferred writes it with the platform's separator.
    for (size_t at = text.find("$ROOT"); at != std::string::npos; at = text.find("$ROOT", at)) {
      size_t end = at + 5;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '/')) ++end;
      const std::string relative = text.substr(at + 5, end - at - 5);
      fs::path path = d.root();
      // A bare "$ROOT" or "$ROOT/" leaves just the root, because the leading '/' is dropped before
      // appending.
      if (relative.size() > 1) path /= relative.substr(1);
      const std::string shown = path.make_preferred().string();
      text.replace(at, end - at, shown);
      // Searching resumes after the inserted path, so text inside it is never rescanned.
      at += shown.size();
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d;
    // The settings are rooted before writing, so an absolute SpoolFolder points inside this
    // deployment.
    d.Write("liblarkway_client.ini", "[Settings]\r\n" + rooted(c.settings, d) + server);
    d.CopyExample("database.ini");
    // make runs before the snapshot, so the comparison after the check covers the prepared files.
    // It also shows that the check creates no spool folder, even when the report says the library
    // would make one.
    if (c.make) c.make(d);
    const std::vector<std::string> before = Tree(d.root());
    const CheckReport r = d.Check();
    ASSERT_FALSE(r.failed);
    EXPECT_EQ(Tree(d.root()), before) << "the check left the folder changed";
    EXPECT_EQ(r.warnings.size(), c.warnings.size()) << r.text;
    for (const std::string& w : c.warnings) {
      bool found = false;
      // A newline is appended to each warning, so an expected text ending in "\n" matches only at
      // a warning's end: "read as 1\n" does not match "read as 10".
      for (const std::string& got : r.warnings) found = found || Has(got + "\n", rooted(w, d));
      EXPECT_TRUE(found) << "missing warning: " << rooted(w, d) << "\n" << r.text;
    }
    for (const std::string& t : c.text)
      EXPECT_TRUE(Has(r.text, rooted(t, d))) << rooted(t, d) << "\nnot in:\n" << r.text;
  }
}

TEST(CheckConfig, WhereTheFilesAre) {
  {
    SCOPED_TRACE("no configuration at all");
    Deployment d;
    const CheckReport r = d.Check();
    ASSERT_EQ(r.warnings.size(), 1u) << r.text;
    EXPECT_TRUE(Has(r.warnings[0], "liblarkway_client.ini (nor beside the library): the library starts no sender"));
    // With no client file at all, the single warning says no sender starts, and the report shows
    // every default value.
    EXPECT_TRUE(Has(r.text, "(not there: every default)"));
    EXPECT_TRUE(Has(r.text, "  server          127.0.0.1:3311, user root\n"));
  }
  {
    SCOPED_TRACE("configuration beside the library, folder named by the library's own");
    Deployment d;
    d.Write("bin/liblarkway_client.ini", "[Main]\r\nEnabled=1\r\nDeviceIDs=<all>\r\n");
    const CheckReport r = d.Check((d.root() / "bin").string());
    ASSERT_EQ(r.warnings.size(), 1u) << r.text;
    EXPECT_TRUE(Has(r.warnings[0], "the configuration sits beside the library"));
    EXPECT_TRUE(Has(r.text, "[Main] enabled"));
  }
  {
    SCOPED_TRACE("no library, no fallback file, empty database password");
    Deployment d;
    d.Write("liblarkway_client.ini", "[Main]\r\nEnabled=1\r\nDeviceIDs=<all>\r\n");
    d.Write("database.ini", "[DATABASE]\r\nDBPWD=\r\nDBPORTT=3306\r\n[Redis]\r\nPwd=x\r\n[Other]\r\nAnything=1\r\n");
    fs::remove(d.root() / "bin" / LibraryFileName());
    fs::remove(d.root() / "bin" / "liblarkway_fallback.ini");
    const CheckReport r = d.Check();
    // Three warnings are expected, and the texts for the library, the unknown key and the password
    // are checked one by one below.
    EXPECT_EQ(r.warnings.size(), 3u) << r.text;
    EXPECT_TRUE(Has(r.text, LibraryFileName() + " is not in "));
    EXPECT_TRUE(Has(r.text, "database.ini line 3 [DATABASE]: unknown key \"DBPORTT\" (did you mean DBPORT?)"));
    EXPECT_TRUE(Has(r.text, "DBPWD is empty and liblarkway_fallback.ini has no DBPWD"));
    EXPECT_TRUE(Has(r.text, "[Redis] (read only with SubscribeJT808=1)\n  server          127.0.0.1:6619, DB 0\n"
                            "  password        set\n"));
  }
  {
    SCOPED_TRACE("no such folder");
    CheckOptions o;
    // The folder is not created, and the check must report failure instead of a report of
    // defaults.
    o.folder = (fs::temp_directory_path() / "larkway-no-such-folder-here").string();
    EXPECT_TRUE(CheckDeployment(o).failed);
  }
}

TEST(CheckConfig, DeviceListFileWithLinesThatRunTogether) {
  Deployment d;
  d.Write("liblarkway_client.ini", "[Main]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\nDeviceIDFile=ids.txt\r\n");
  // The list file uses CRLF line ends with no commas, so the ids run together as A1A2.
  d.Write("ids.txt", "A1\r\nA2\r\n");
  CheckReport r = d.Check();
  ASSERT_EQ(r.warnings.size(), 1u) << r.text;
  EXPECT_TRUE(Has(r.warnings[0], "are joined without a separator (line ends are removed): end each line with a comma"));
  EXPECT_TRUE(Has(r.text, "  devices         A1A2\n"));

  // The same deployment is reused. Trailing commas separate the ids once line ends are removed,
  // and no warning is left.
  d.Write("ids.txt", "A1,\r\nA2,\r\n");
  r = d.Check();
  EXPECT_TRUE(r.warnings.empty()) << r.text;
  EXPECT_TRUE(Has(r.text, "  devices         A1, A2\n"));

  d.Write("liblarkway_client.ini", "[Main]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\nDeviceIDFile=missing.txt\r\n");
  r = d.Check();
  EXPECT_EQ(r.warnings.size(), 2u) << r.text;  // the file, and the empty list it gives
  EXPECT_TRUE(Has(r.text, "missing.txt is not there: this server serves no device"));
}

TEST(CheckConfig, PackingPlugInOutputIsShown) {
  Deployment d;
  // The example plug-in is found through the build tree, and its output lines replace the built-in
  // templates in the report.
  const std::string plugin = BuiltPath(LARKWAY_EXAMPLE_PLUGIN_PATH).string();
  d.Write("liblarkway_client.ini", "[Packed]\r\nEnabled=1\r\nDeviceIDs=V1\r\nSendAlarm=1\r\nAlarmTypes=11302\r\n"
                                   "SendTransparentPortData=1\r\nTransparentPortDataTypes=<all>\r\nPackPlugin=" +
                                       plugin + "\r\n");
  const CheckReport r = d.Check();
  EXPECT_TRUE(r.warnings.empty()) << r.text;
  EXPECT_TRUE(Has(r.text, "(loaded; its bytes are sent as they are, without end flag)"));
  EXPECT_TRUE(Has(r.text, "    status     \"$POS,V1,20240506134510,116.397428,39.909230,60.5,90,A\\r\\n\"\n")) << r.text;
  EXPECT_TRUE(Has(r.text, "    alarm      \"$ALM,V1,20240506134510,11302,sample alarm\\r\\n\"\n")) << r.text;
  EXPECT_TRUE(Has(r.text, "    port data  \"$DAT,V1,1,0,sample data\\r\\n\"\n")) << r.text;

  CheckOptions o;
  o.folder = d.root().string();
  // With loadPlugins off, the report names the plug-in as not loaded instead of showing its
  // output.
  o.loadPlugins = false;
  EXPECT_TRUE(Has(CheckDeployment(o).text, "(not loaded: --no-plugins)"));
}

}  // namespace
}  // namespace larkway::tools
