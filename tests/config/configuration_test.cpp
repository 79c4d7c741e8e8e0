#include "config/configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "build_speed.h"
#include "base/environment.h"
#include "base/file_log.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "dispatch/dispatch_thread.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

std::wstring W(const fs::path& p) { return platform::FromFsPath(p); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path UniqueTempDir(const char* tag) {
  static std::atomic<int> counter{0};
  fs::path p = fs::temp_directory_path() / (std::string("larkway_") + tag + "_" +
                                            std::to_string(platform::CurrentThreadId()) + "_" +
                                            std::to_string(GetTickMs()) + "_" + std::to_string(counter++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The folder of the process's log; removed at the end where the system
// allows it (the log stays open until the process ends).
const fs::path& LogDir() {
  static const fs::path dir = UniqueTempDir("conflog");
  return dir;
}

class LogDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    if (xFileLog::Instance().IsOpen()) fs::remove_all(LogDir(), ec);
  }
};
const auto* const kLogDirCleanup = ::testing::AddGlobalTestEnvironment(new LogDirCleanup);

// The process's log, opened once in a folder of its own; Since() gives what
// was written after a mark.
class LogTail {
 public:
  LogTail() {
    xFileLog& log = xFileLog::Instance();
    if (!log.IsOpen()) log.Open(W(LogDir()), L"test_config.txt");
    start_ = ReadAll(platform::FsPath(log.FilePath())).size();
  }
  std::string Since() const {
    std::string all = ReadAll(platform::FsPath(xFileLog::Instance().FilePath()));
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  size_t start_ = 0;
};

// A deployment laid out in a temporary folder: the "library" sits in lib/,
// the preferred configuration beside lib/, the fallback inside it.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = UniqueTempDir("conf");
    fs::create_directories(root_ / "lib");
    environment_->modulePath = W(root_ / "lib" / (std::string("liblarkway_raveder") + platform::kLibrarySuffix));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Write(const fs::path& relative, const std::string& bytes) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream out(root_ / relative, std::ios::binary);
    out << bytes;
  }
  void WritePreferred(const std::string& text) { Write("liblarkway_client.ini", text); }
  void WriteFallback(const std::string& text) { Write(fs::path("lib") / "liblarkway_client.ini", text); }

  ScopedEnvironment environment_;
  fs::path root_;
};

TEST_F(ConfigurationTest, MissingFileGivesDefaultsAndNoServer) {
  Configuration c = LoadConfiguration();
  EXPECT_EQ(c.CacheSize, 1000);
  EXPECT_EQ(c.SubscribeJT808, 0);
  EXPECT_FALSE(c.SendToAllSubscribedServers);
  EXPECT_TRUE(c.servers.empty());
}

TEST_F(ConfigurationTest, EmptySectionTakesEveryDefault) {
  WritePreferred("[Settings]\r\n[Up]\r\nEnabled=1\r\n");
  Configuration c = LoadConfiguration();
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].name, L"Up");
  const ServerSettings& s = c.servers[0].settings;
  EXPECT_TRUE(s.SendStatus);
  EXPECT_FALSE(s.SendAlarm);
  EXPECT_FALSE(s.SendTransparentPortData);
  EXPECT_EQ(s.Server, L"127.0.0.1");
  EXPECT_EQ(s.Port, 6610);
  EXPECT_EQ(s.DeviceIDs, L" ");  // an empty list reads as one blank
  EXPECT_FALSE(s.RawFuel);
  EXPECT_EQ(s.AlarmTypes, L"");
  EXPECT_EQ(s.TransparentPortDataTypes, L"");
  EXPECT_EQ(s.StatusCmdHeader, " ");
  EXPECT_FALSE(s.customFormat);
  EXPECT_EQ(s.StatusCmdFormat, " ");
  EXPECT_EQ(s.StatusCmdEndFlag, "#");
  EXPECT_EQ(s.VenderID, " ");
  EXPECT_FALSE(s.formatHasDevName);
  EXPECT_EQ(s.AlarmCmdHeader, " ");
  EXPECT_EQ(s.TransparentPortDataCmdHeader, " ");
  EXPECT_FALSE(s.NeedHeartBeat);
  EXPECT_EQ(s.MaxPackage, 1);
  EXPECT_EQ(s.PackPlugin, L"");
  EXPECT_EQ(s.SpeedUnit, 0);
}

TEST_F(ConfigurationTest, ReadsEveryKeyAndDerivesTheFormatFields) {
  WritePreferred(
      "[Settings]\r\nCacheSize=5000\r\nSubscribeJT808=3\r\nSendToAllSubscribedServers=1\r\n"
      "[Main]\r\nEnabled=1\r\nServer=up.example\r\nPort=7000\r\nDeviceIDs=100,200-299\r\nRawFuel=1\r\n"
      "SendAlarm=1\r\nAlarmTypes=1,3-5\r\nSendTransparentPortData=1\r\nTransparentPortDataTypes=<all>\r\n"
      "SendStatus=0\r\nStatusCmdHeader=*HQ\r\nStatusCmdEndFlag=\\r#\r\n"
      "StatusCmdFormat=*HQ,VenderID,DevName,Speed\r\nVenderID=V01\r\nAlarmCmdHeader=*AL\r\n"
      "TransparentPortDataCmdHeader=*TP\r\nNeedHeartBeat=1\r\nMaxPackage=50\r\nPackPlugin=pack.dll\r\n"
      "SpeedUnit=2\r\n");
  Configuration c = LoadConfiguration();
  EXPECT_EQ(c.CacheSize, 5000);
  EXPECT_EQ(c.SubscribeJT808, 3);
  EXPECT_TRUE(c.SendToAllSubscribedServers);
  ASSERT_EQ(c.servers.size(), 1u);
  const ServerSettings& s = c.servers[0].settings;
  EXPECT_FALSE(s.SendStatus);
  EXPECT_TRUE(s.SendAlarm);
  EXPECT_TRUE(s.SendTransparentPortData);
  EXPECT_EQ(s.Server, L"up.example");
  EXPECT_EQ(s.Port, 7000);
  EXPECT_EQ(s.DeviceIDs, L"100,200-299");
  EXPECT_TRUE(s.RawFuel);
  EXPECT_EQ(s.AlarmTypes, L"1,3-5");
  EXPECT_EQ(s.TransparentPortDataTypes, L"<all>");
  EXPECT_EQ(s.StatusCmdHeader, "*HQ");
  EXPECT_EQ(s.StatusCmdEndFlag, "\r#");
  EXPECT_EQ(s.StatusCmdFormat, "*hq,venderid,devname,speed");
  EXPECT_TRUE(s.customFormat);
  EXPECT_TRUE(s.formatHasDevName);
  EXPECT_EQ(s.VenderID, "V01");
  EXPECT_EQ(s.AlarmCmdHeader, "*AL");
  EXPECT_EQ(s.TransparentPortDataCmdHeader, "*TP");
  EXPECT_TRUE(s.NeedHeartBeat);
  EXPECT_EQ(s.MaxPackage, 50);
  EXPECT_EQ(s.PackPlugin, L"pack.dll");
  EXPECT_EQ(s.SpeedUnit, 2);
}

TEST_F(ConfigurationTest, SettingsSectionInAnyCaseAndDisabledSections) {
  WritePreferred(
      "[First]\r\nEnabled=1\r\nPort=1\r\n"
      "[SeTTingS]\r\nCacheSize=10\r\nSendToAllSubscribedServers=2\r\n"
      "[Second]\r\nEnabled=2\r\n"
      "[Third]\r\nPort=3\r\n"
      "[Fourth]\r\nEnabled=1\r\nPort=4\r\n");
  LogTail log;
  Configuration c = LoadConfiguration();
  EXPECT_EQ(c.CacheSize, 1000);
  EXPECT_FALSE(c.SendToAllSubscribedServers);
  ASSERT_EQ(c.servers.size(), 2u);
  EXPECT_EQ(c.servers[0].name, L"First");
  EXPECT_EQ(c.servers[0].settings.Port, 1);
  EXPECT_EQ(c.servers[1].name, L"Fourth");
  EXPECT_EQ(c.servers[1].settings.Port, 4);
  std::string text = log.Since();
  EXPECT_NE(text.find("Second is disalbed."), std::string::npos) << text;
  EXPECT_NE(text.find("Third is disalbed."), std::string::npos) << text;
  EXPECT_EQ(text.find("SeTTingS is disalbed."), std::string::npos) << text;
  EXPECT_NE(text.find("DeviceIDs= "), std::string::npos) << text;
}

TEST_F(ConfigurationTest, MaxPackageIsACountOfAtLeastOne) {
  const struct {
    const char* line;
    int32_t expected;
  } cases[] = {{"MaxPackage=50\r\n", 50}, {"MaxPackage=1\r\n", 1}, {"MaxPackage=0\r\n", 1},
               {"MaxPackage=-3\r\n", 1},  {"", 1},                 {"MaxPackage=yes\r\n", 1}};
  for (const auto& tc : cases) {
    WritePreferred(std::string("[S]\r\nEnabled=1\r\n") + tc.line);
    Configuration c = LoadConfiguration();
    ASSERT_EQ(c.servers.size(), 1u);
    EXPECT_EQ(c.servers[0].settings.MaxPackage, tc.expected) << tc.line;
  }
}

TEST_F(ConfigurationTest, StatusFormatAndEndFlagRules) {
  const struct {
    const char* lines;
    const char* format;
    bool custom;
    bool devName;
    const char* endFlag;
  } cases[] = {
      {"StatusCmdFormat=ID,DEVNAME\r\n", "id,devname", true, true, "#"},
      {"StatusCmdFormat=ID,Speed\r\nStatusCmdEndFlag=\\r\\r\r\n", "id,speed", true, false, "\r\r"},
      {"StatusCmdFormat=\r\nStatusCmdEndFlag=\r\n", " ", false, false, " "},
      {"StatusCmdEndFlag=x\\ry\\\r\n", " ", false, false, "x\ry\\"},
  };
  for (const auto& tc : cases) {
    WritePreferred(std::string("[S]\r\nEnabled=1\r\n") + tc.lines);
    Configuration c = LoadConfiguration();
    ASSERT_EQ(c.servers.size(), 1u);
    const ServerSettings& s = c.servers[0].settings;
    EXPECT_EQ(s.StatusCmdFormat, tc.format) << tc.lines;
    EXPECT_EQ(s.customFormat, tc.custom) << tc.lines;
    EXPECT_EQ(s.formatHasDevName, tc.devName) << tc.lines;
    EXPECT_EQ(s.StatusCmdEndFlag, tc.endFlag) << tc.lines;
  }
}

TEST_F(ConfigurationTest, LongDeviceListIsReadWhole) {
  std::string ids;
  for (int i = 0; i < 100; ++i) ids += (i ? "," : "") + std::to_string(100000 + i);
  WritePreferred("[S]\r\nEnabled=1\r\nDeviceIDs=" + ids + "\r\n");
  Configuration c = LoadConfiguration();
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].settings.DeviceIDs, ToWide(ids));
}

TEST_F(ConfigurationTest, DeviceListFileIsLookedForInTheParentFolder) {
  // The configuration sits in the library's own folder, the list beside it
  // and another in the parent: the parent's one is read.
  WriteFallback("[S]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\nDeviceIDFile=ids.txt\r\nDeviceIDs=999\r\n");
  Write(fs::path("lib") / "ids.txt", "WRONG");
  Write("ids.txt", "100,\r\n200\r\n300\n400\r\n");
  LogTail log;
  Configuration c = LoadConfiguration();
  ASSERT_EQ(c.servers.size(), 1u);
  // CR LF pairs vanish; a lone LF stays.
  EXPECT_EQ(c.servers[0].settings.DeviceIDs, L"100,200300\n400");
  EXPECT_NE(log.Since().find("DeviceIDs=100,200300"), std::string::npos);
}

TEST_F(ConfigurationTest, DeviceListFileDefaultsMissingAndFullPaths) {
  // Default name DeviceID.txt in the parent folder.
  WritePreferred("[S]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\n");
  Write("DeviceID.txt", "A1\r\nA2");
  Configuration c = LoadConfiguration();
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].settings.DeviceIDs, L"A1A2");

  // A missing file gives an empty list.
  WritePreferred("[S]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\nDeviceIDFile=none.txt\r\n");
  c = LoadConfiguration();
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].settings.DeviceIDs, L"");

  // An empty name (the parent folder itself) or a folder's name reads as a
  // missing file, not as a failed read that ends the reader.
  fs::create_directories(root_ / "listdir");
  for (const char* name : {"", "listdir"}) {
    WritePreferred(std::string("[S]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\nDeviceIDFile=") + name + "\r\n");
    c = LoadConfiguration();
    ASSERT_EQ(c.servers.size(), 1u) << name;
    EXPECT_EQ(c.servers[0].settings.DeviceIDs, L"") << name;
  }

  // A full path is used as it stands.
  Write(fs::path("elsewhere") / "list.txt", "B7\r\n");
  WritePreferred("[S]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\nDeviceIDFile=" +
                 ToAnsi(W(root_ / "elsewhere" / "list.txt")) + "\r\n");
  c = LoadConfiguration();
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].settings.DeviceIDs, L"B7");
}

TEST_F(ConfigurationTest, PreferredLocationWinsOverTheFallback) {
  const std::wstring sep(1, platform::kPathSep);
  const std::wstring lib = W(root_ / "lib") + sep;
  EXPECT_EQ(PreferredConfigurationPath(), lib + L".." + sep + L"liblarkway_client.ini");
  EXPECT_EQ(FallbackConfigurationPath(), lib + L"liblarkway_client.ini");

  WriteFallback("[Settings]\r\nCacheSize=2000\r\n");
  EXPECT_EQ(ConfigurationPath(), FallbackConfigurationPath());
  EXPECT_EQ(LoadConfiguration().CacheSize, 2000);

  WritePreferred("[Settings]\r\nCacheSize=3000\r\n");
  EXPECT_EQ(ConfigurationPath(), PreferredConfigurationPath());
  EXPECT_EQ(LoadConfiguration().CacheSize, 3000);
}

// The spool is off unless a folder is named; a relative folder hangs off the
// folder of the file that names it, and the numbers have floors.
TEST_F(ConfigurationTest, SpoolKeysWithTheirDefaultsFloorsAndFolders) {
  const std::wstring sep(1, platform::kPathSep);
  const std::wstring parent = W(root_ / "lib") + sep + L".." + sep;
  const std::wstring absolute = W(root_ / "abs" / "spool");
  struct Case {
    std::string settings;
    std::wstring path;  // empty: off
    int32_t maxMB, flushMs, windowSeconds, windowKB;
  } cases[] = {
      {"", L"", 1024, 1000, 5, 256},
      {"SpoolFolder=spool\r\n", parent + L"spool", 1024, 1000, 5, 256},
      {"SpoolFolder=data/spool/\r\nSpoolMaxMB=0\r\nSpoolFlushIntervalMs=1\r\n", parent + L"data" + sep + L"spool",
       1, 10, 5, 256},
      {"SpoolFolder=" + platform::WideToAnsiRaw(absolute) +
           "\r\nSpoolMaxMB=20\r\nSpoolFlushIntervalMs=250\r\nResendWindowSeconds=-3\r\nResendWindowKB=64\r\n",
       absolute, 20, 250, 0, 64},
  };
  for (const Case& c : cases) {
    WritePreferred("[Settings]\r\n" + c.settings);
    const SpoolSettings spool = ReadConfiguration().spool;
    EXPECT_EQ(spool.enabled(), !c.path.empty()) << c.settings;
    EXPECT_EQ(spool.path, c.path) << c.settings;
    EXPECT_EQ(spool.maxMB, c.maxMB) << c.settings;
    EXPECT_EQ(spool.flushIntervalMs, c.flushMs) << c.settings;
    EXPECT_EQ(spool.resendWindowSeconds, c.windowSeconds) << c.settings;
    EXPECT_EQ(spool.resendWindowKB, c.windowKB) << c.settings;
  }
}

TEST_F(ConfigurationTest, RecheckReadsOnlyThePreferredFile) {
  WriteFallback("[Settings]\r\nSubscribeJT808=1\r\n");
  int32_t value = 7;
  LogTail log;
  EXPECT_FALSE(RecheckSubscription(value));
  EXPECT_EQ(value, 7);
  const std::string expected =
      "Please move configuration file to new directory :" + ToAnsi(PreferredConfigurationPath());
  EXPECT_NE(log.Since().find(expected), std::string::npos) << log.Since();

  WritePreferred("[Settings]\r\nSubscribeJT808=2\r\n");
  EXPECT_TRUE(RecheckSubscription(value));
  EXPECT_EQ(value, 2);
  WritePreferred("[Settings]\r\n");
  EXPECT_TRUE(RecheckSubscription(value));
  EXPECT_EQ(value, 0);
}

// ---- large files and stop requests --------------------------------------------

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stop check that answers true from its `stopAt`-th question on (1 is the
// first; 0 never), and counts the questions.
struct CountingStop {
  int stopAt = 0;
  int asked = 0;
  StopCheck Check() {
    return [this] { return ++asked >= stopAt && stopAt > 0; };
  }
};

TEST(DeviceListText, CrLfPairsAreRemovedAsALeftToRightReplacementDoes) {
  // Removals never join into new pairs, lone CRs and LFs stay.
  const struct {
    const wchar_t* text;
    const wchar_t* expected;
  } cases[] = {
      {L"", L""},
      {L"\r\n", L""},
      {L"a\r\nb\r\n", L"ab"},
      {L"\r\r\n\n", L"\r\n"},
      {L"\n\r", L"\n\r"},
      {L"\r\n\r\n\r", L"\r"},
      {L"\r\r\r\n", L"\r\r"},
      {L"1\n2\r3\r\n", L"1\n2\r3"},
  };
  for (const auto& c : cases) {
    std::wstring text = c.text;
    RemoveCrLfPairs(text);
    EXPECT_EQ(text, c.expected) << ToAnsi(c.text);
  }
  // Random texts of the three characters that matter against the plain
  // replacement.
  std::mt19937 rng(808);
  const wchar_t alphabet[] = {L'\r', L'\n', L'x'};
  for (int round = 0; round < 2000; ++round) {
    std::wstring text(rng() % 24, L'x');
    for (wchar_t& c : text) c = alphabet[rng() % 3];
    std::wstring expected = text;
    ReplaceAll(expected, L"\r\n", L"");
    RemoveCrLfPairs(text);
    ASSERT_EQ(text, expected) << round;
  }
}

// A device list of 400 000 lines used to take minutes (every line end was
// removed by its own replacement, moving the rest of the text each time).
TEST_F(ConfigurationTest, LargeDeviceListFileIsReadInOnePass) {
  constexpr int kLines = 400000;
  std::string file;
  std::wstring expected;
  for (int i = 0; i < kLines; ++i) {
    const std::string id = std::to_string(13800000000LL + i);
    file += id + ",\r\n";
    expected += ToWide(id) + L",";
  }
  Write("DeviceID.txt", file);
  WritePreferred("[S]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\nPort=7001\r\n");
  const auto start = std::chrono::steady_clock::now();
  Configuration c = LoadConfiguration();
  const double seconds = SecondsSince(start);
  std::printf("device list of %d lines read in %.3f s\n", kLines, seconds);
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].settings.DeviceIDs, expected);
  EXPECT_EQ(c.servers[0].settings.Port, 7001);
  EXPECT_FALSE(c.stopped);
  EXPECT_LT(seconds, 10.0 * testing::kBuildSlowdown) << "this took more than two minutes when it was quadratic";
}

// Every key read used to parse the whole file again: 5 000 sections of every
// key took tens of seconds.
TEST_F(ConfigurationTest, ManySectionsAreParsedOnce) {
  constexpr int kSections = 5000;
  std::string ini = "[Settings]\r\nCacheSize=4000\r\nSubscribeJT808=2\r\n";
  for (int i = 0; i < kSections; ++i) {
    const std::string n = std::to_string(i);
    ini += "[S" + n + "]\r\nEnabled=" + (i % 7 == 3 ? "0" : "1") + "\r\nServer=10.0." + std::to_string(i / 250) + "." +
           std::to_string(i % 250) + "\r\nPort=" + std::to_string(7000 + i) + "\r\nDeviceIDs=" + n + "00-" + n +
           "99\r\nSendAlarm=1\r\nAlarmTypes=<all>\r\nStatusCmdHeader=*HQ" + n +
           "\r\nStatusCmdFormat=DevID,Speed\r\nStatusCmdEndFlag=#\r\nVenderID=V" + n +
           "\r\nMaxPackage=" + std::to_string(1 + i % 40) + "\r\nSpeedUnit=" + std::to_string(i % 3) + "\r\n";
  }
  WritePreferred(ini);
  LogTail log;
  const auto start = std::chrono::steady_clock::now();
  Configuration c = LoadConfiguration();
  const double seconds = SecondsSince(start);
  std::printf("%d sections read in %.3f s\n", kSections, seconds);
  EXPECT_LT(seconds, 10.0 * testing::kBuildSlowdown) << "this took well over a minute when every key parsed the file";

  EXPECT_EQ(c.CacheSize, 4000);
  EXPECT_EQ(c.SubscribeJT808, 2);
  // Only the section names that fit in 1024 characters are looked at:
  // "Settings", S0 to S223 (9 + 10 * 3 + 90 * 4 + 124 * 5 = 1019 characters),
  // then what is left of S224 before the closing NULs, "S22", which names
  // S22 a second time.
  std::vector<int> enabled;
  for (int i = 0; i <= 223; ++i)
    if (i % 7 != 3) enabled.push_back(i);
  enabled.push_back(22);
  ASSERT_EQ(c.servers.size(), enabled.size());
  for (size_t k = 0; k < enabled.size(); ++k) {
    const int i = enabled[k];
    const std::string n = std::to_string(i);
    const ServerSection& server = c.servers[k];
    EXPECT_EQ(server.name, L"S" + ToWide(n));
    const ServerSettings& s = server.settings;
    EXPECT_EQ(s.Server, L"10.0." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250)) << n;
    EXPECT_EQ(s.Port, 7000 + i);
    EXPECT_EQ(s.DeviceIDs, ToWide(n + "00-" + n + "99"));
    EXPECT_TRUE(s.SendAlarm);
    EXPECT_EQ(s.StatusCmdHeader, "*HQ" + n);
    EXPECT_EQ(s.StatusCmdFormat, "devid,speed");
    EXPECT_EQ(s.VenderID, "V" + n);
    EXPECT_EQ(s.MaxPackage, 1 + i % 40);
    EXPECT_EQ(s.SpeedUnit, i % 3);
  }
  const std::string text = log.Since();
  EXPECT_NE(text.find("S3 is disalbed."), std::string::npos);
  EXPECT_NE(text.find("S220 is disalbed."), std::string::npos);
  EXPECT_EQ(text.find("S227 is disalbed."), std::string::npos) << "beyond the section names read";
  EXPECT_EQ(text.find("DeviceIDs=22400-22499"), std::string::npos) << "beyond the section names read";
}

// A 10 MB line before the sections used to be read again for every key.
TEST_F(ConfigurationTest, HugeLineBeforeTheSectionsIsReadOnce) {
  std::string ini = "[Settings]\r\nCacheSize=1500\r\njunk=" + std::string(10 * 1024 * 1024, 'j') + "\r\n";
  for (int i = 0; i < 20; ++i)
    ini += "[Up" + std::to_string(i) + "]\r\nEnabled=1\r\nPort=" + std::to_string(8000 + i) +
           "\r\nPackPlugin=" + std::string(300, static_cast<char>('a' + i)) + "\r\n";
  WritePreferred(ini);
  const auto start = std::chrono::steady_clock::now();
  Configuration c = LoadConfiguration();
  const double seconds = SecondsSince(start);
  std::printf("10 MB line and 20 sections read in %.3f s\n", seconds);
  EXPECT_LT(seconds, 10.0 * testing::kBuildSlowdown) << "this took close to two minutes when every key parsed the file";
  EXPECT_EQ(c.CacheSize, 1500);
  ASSERT_EQ(c.servers.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(c.servers[i].name, L"Up" + std::to_wstring(i));
    EXPECT_EQ(c.servers[i].settings.Port, 8000 + i);
    // Texts are still cut at 258 characters.
    EXPECT_EQ(c.servers[i].settings.PackPlugin, std::wstring(258, static_cast<wchar_t>(L'a' + i)));
  }
}

// One check before each section: a stop ends the reading there, keeping the
// sections read whole before it.
TEST_F(ConfigurationTest, StopRequestEndsTheReadingBetweenSections) {
  std::string ini = "[Settings]\r\nCacheSize=3000\r\n";
  for (int i = 0; i < 6; ++i) ini += "[U" + std::to_string(i) + "]\r\nEnabled=1\r\nPort=" + std::to_string(i) + "\r\n";
  WritePreferred(ini);
  const struct {
    int stopAt;
    size_t servers;
    bool stopped;
  } cases[] = {{1, 0, true}, {2, 0, true}, {3, 1, true}, {7, 5, true}, {8, 6, false}, {0, 6, false}};
  for (const auto& tc : cases) {
    CountingStop stop{tc.stopAt};
    LogTail log;
    Configuration c = LoadConfiguration(stop.Check());
    EXPECT_EQ(c.CacheSize, 3000) << tc.stopAt;
    EXPECT_EQ(c.stopped, tc.stopped) << tc.stopAt;
    ASSERT_EQ(c.servers.size(), tc.servers) << tc.stopAt;
    for (size_t i = 0; i < c.servers.size(); ++i) EXPECT_EQ(c.servers[i].settings.Port, static_cast<int32_t>(i));
    EXPECT_LE(stop.asked, 7) << "one question per section";
    // A device-list line for each section read, none for the others.
    const std::string text = log.Since();
    size_t lines = 0;
    for (size_t at = text.find("DeviceIDs="); at != std::string::npos; at = text.find("DeviceIDs=", at + 1)) ++lines;
    EXPECT_EQ(lines, tc.servers) << tc.stopAt;
  }
}

// A device-list file is read in blocks of 1 MiB with a look at the stop
// request before each; the conversion is followed by one more.
TEST_F(ConfigurationTest, StopRequestEndsADeviceListFileRead) {
  std::string file;
  std::wstring expected;
  while (file.size() < 5 * 1024 * 1024) {
    file += "1234567890,\r\n";
    expected += L"1234567890,";
  }
  Write("big.txt", file);
  const std::wstring path = W(root_ / "big.txt");

  std::wstring whole;
  ASSERT_TRUE(ReadDeviceListFile(path, whole));
  EXPECT_EQ(whole, expected);

  for (int stopAt : {1, 3, 6}) {
    CountingStop stop{stopAt};
    std::wstring text;
    EXPECT_FALSE(ReadDeviceListFile(path, text, stop.Check())) << stopAt;
    EXPECT_EQ(stop.asked, stopAt) << "no question after the stop";
  }

  // Through the configuration: the section whose list was cut short is not
  // kept, the one before is, and no device-list line names the cut list.
  WritePreferred("[A]\r\nEnabled=1\r\nDeviceIDs=7\r\n[B]\r\nEnabled=1\r\nDeviceIDFromFile=1\r\nDeviceIDFile=big.txt\r\n");
  LogTail log;
  CountingStop stop{4};  // before A, before B, then the file's first two blocks
  Configuration c = LoadConfiguration(stop.Check());
  EXPECT_TRUE(c.stopped);
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].name, L"A");
  EXPECT_EQ(stop.asked, 4);
  EXPECT_EQ(log.Since().find("DeviceIDs=1234567890"), std::string::npos);
}

// The dispatcher starts no sender from a reading that a stop request ended.
TEST_F(ConfigurationTest, DispatcherStartsNoSenderWhenTheReadingWasStopped) {
  WritePreferred("[Settings]\r\nCacheSize=2500\r\n[A]\r\nEnabled=1\r\nPort=1\r\n[B]\r\nEnabled=1\r\nPort=2\r\n");
  LogTail log;
  IngestionQueue queue;
  std::atomic<int32_t> subscribeJT808{0};
  xDispatchThread dispatcher(queue, subscribeJT808);
  CountingStop stop{3};  // Settings, A, then stopped before B
  EXPECT_FALSE(dispatcher.StartDispatchThreads(stop.Check()));
  EXPECT_EQ(dispatcher.SenderCount(), 0u);
  EXPECT_EQ(dispatcher.CacheSize(), 2500);
  const std::string text = log.Since();
  EXPECT_NE(text.find("Reading of the configuration ended by the stop request; no sender started."), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Conf [A] started."), std::string::npos) << text;
  dispatcher.StopAllSenders();
}

}  // namespace
}  // namespace larkway

namespace larkway {
namespace {

// The messages (what follows "[time][thread] ") of the log lines of `text`
// that contain one of `marks`, in order.
std::vector<std::string> MarkedLines(const std::string& text, const std::vector<std::string>& marks) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    for (const std::string& mark : marks) {
      if (line.find(mark) == std::string::npos) continue;
      const size_t threadEnd = line.find("] ", line.find("]["));
      std::string tail = threadEnd == std::string::npos ? line : line.substr(threadEnd + 2);
      if (!tail.empty() && tail.back() == '\r') tail.pop_back();
      lines.push_back(tail);
      break;
    }
    start = end + 1;
  }
  return lines;
}

// Each section's line comes when the reading reaches it in file order, and an
// enabled section's sender is started right after its device list is logged,
// before the next section's line.
TEST_F(ConfigurationTest, SectionLinesAndSenderStartsAlternateInFileOrder) {
  WritePreferred(
      "[Settings]\r\nCacheSize=1000\r\n[A]\r\nEnabled=1\r\nPort=1\r\nDeviceIDs=1\r\n[Off]\r\nEnabled=2\r\n"
      "[B]\r\nEnabled=1\r\nPort=2\r\nDeviceIDs=2-3, " + std::string(40, 'x') + "\r\n[C]\r\nEnabled=1\r\nPort=3\r\n"
      "DeviceIDs=<all>\r\n");
  LogTail log;
  IngestionQueue queue;
  std::atomic<int32_t> subscribeJT808{0};
  xDispatchThread dispatcher(queue, subscribeJT808);
  ASSERT_TRUE(dispatcher.StartDispatchThreads());
  EXPECT_EQ(dispatcher.SenderCount(), 3u);
  dispatcher.StopAllSenders();
  const std::vector<std::string> expected = {
      "DeviceIDs=1",
      "Conf [A] started.",
      "Off is disalbed.",
      "DeviceIDs=2-3, " + std::string(40, 'x'),
      "Device list entry [" + std::string(40, 'x') + "] skipped: a device id has at most 31 characters.",
      "Conf [B] started.",
      "DeviceIDs=<all>",
      "Conf [C] started.",
  };
  EXPECT_EQ(MarkedLines(log.Since(), {"DeviceIDs=", "Conf [", " is disalbed.", "Device list entry"}), expected);
}

}  // namespace
}  // namespace larkway
