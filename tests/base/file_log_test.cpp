/*
 * Exercises xFileLog against a real folder under the system temp directory, with the clock, the
 * executable path and the roll-over size replaced through ScopedEnvironment. Each test builds the
 * log with MakeLog, captures standard output, calls Open and writes lines, then resets the log so
 * its destructor writes the end banner. File contents and echoed text are then compared byte for
 * byte. A line is a bracketed 25-character timestamp, a bracketed thread id, the message and CRLF.
 */
#include "base/file_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "base/date_time.h"
#include "base/environment.h"
#include "base/platform.h"
#include "base/text.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Open reads this when it gets an empty folder. SetUp clears it, so only
// DefaultFolderAndEnvironmentFolder sets it.
constexpr char kEnvName[] = "LARKWAY_LOG_DIR";
constexpr wchar_t kLogName[] = L"liblarkway_raveder.txt";

std::wstring W(const fs::path& path) { return platform::FromFsPath(path); }

// A null value removes the variable; on Windows, _putenv_s with an empty value does the same.
void SetEnv(const char* name, const std::string* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value->c_str() : "");
#else
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
#endif
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The thread id is padded to at least five digits, so this part is at least 8 bytes. Added to the
// 25-byte timestamp, that gives the 33-byte minimum checked in LinesFromManyThreadsStayWhole.
std::string ThreadPrefix() { return StringFormat("[%05u] ", platform::CurrentThreadId()); }

// level comes from LOG.INI, and is 1 without one; index is the instance index from the command
// line.
std::string BeginBanner(int level, int index) {
  return StringFormat("---------------Application [liblarkway_raveder.txt] Begins [Level=%d][%d]----------------", level,
                      index);
}

class FileLog : public testing::Test {
 protected:
  void SetUp() override {
    // The variable is saved and removed so a value in the caller's environment cannot move the
    // default folder. TearDown puts it back.
    if (const char* v = std::getenv(kEnvName)) savedEnv_ = std::make_unique<std::string>(v);
    SetEnv(kEnvName, nullptr);
    std::random_device random;
    // The test name and a random number keep concurrent runs and earlier leftovers out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("larkway_log_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(random()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    logs_ = root_ / "logs";
  }
  void TearDown() override {
    SetEnv(kEnvName, savedEnv_.get());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void FixClock(int hour, int minute, int second, int ms) {
    // Only the time of day varies; the date stays 2020-05-06. The fields are captured by value, so
    // the lambda stays valid after this call returns.
    const platform::SystemTime fields = xDateTime::FromFields(2020, 5, 6, hour, minute, second, ms).Fields();
    environment_->localTimeNow = [fields] { return fields; };
  }

  std::unique_ptr<xFileLog> MakeLog(std::vector<std::wstring> commandLine = {L"HostServer.exe"}) {
    // The executable sits in root_/bin. The log sub-folder is therefore named HostServer, and
    // LOG.INI and the default Log folder are found in bin.
    environment_->executablePath = W(root_ / "bin" / "HostServer.exe");
    return std::make_unique<xFileLog>(commandLine);
  }

  std::wstring LogsFolder() const { return W(logs_) + platform::kPathSep; }

  ScopedEnvironment environment_;
  std::unique_ptr<std::string> savedEnv_;
  fs::path root_;
  fs::path logs_;
};

TEST_F(FileLog, LineLayoutAndEcho) {
  FixClock(13, 45, 10, 42);
  auto log = MakeLog();
  // Capture starts before Open because Open already echoes the begin banner.
  larkway::CaptureConsole();
  log->Open(LogsFolder(), kLogName);
  log->Write("Starting Dispatch Threads");
  const std::string echoed = larkway::CapturedConsole();

  const fs::path file = logs_ / "HostServer" / "liblarkway_raveder_2020-05-06_13_45_10.txt";
  EXPECT_TRUE(log->IsOpen());
  EXPECT_EQ(log->FilePath(), W(file));
  const std::string prefix = "[2020-05-06 13:45:10 042]" + ThreadPrefix();
  const std::string expected = prefix + BeginBanner(1, 0) + "\r\n" + prefix + "Starting Dispatch Threads\r\n";
  EXPECT_EQ(ReadAll(file), expected);
  EXPECT_EQ(echoed, expected);

  // The clock moves before the reset so the end banner shows the time it is written. The file
  // keeps the name it got at Open.
  FixClock(13, 45, 11, 7);
  larkway::CaptureConsole();
  log.reset();
  larkway::CapturedConsole();
  EXPECT_EQ(ReadAll(file), expected + "[2020-05-06 13:45:11 007]" + ThreadPrefix() +
                               "---------------Application [liblarkway_raveder.txt] Ends----------------\r\n");
}

// The cases show the rules. Fewer than two arguments give 0. Only the first place the key appears
// counts, and only at the start of an argument. The key is case-sensitive. Leading digits are read
// and the rest ignored, and negative or non-numeric values give 0.
TEST_F(FileLog, InstanceIndexFromCommandLine) {
  struct Case {
    std::vector<std::wstring> args;
    int32_t index;
  } cases[] = {
      {{L"host.exe", L"/instanceindex=2"}, 2},
      {{L"host.exe", L"/instanceindex=0"}, 0},
      {{L"host.exe", L"/instanceindex=-3"}, 0},
      {{L"host.exe", L"/other=1"}, 0},
      {{L"host.exe"}, 0},
      {{}, 0},
      {{L"host.exe", L"x/instanceindex=4"}, 0},
      {{L"host.exe", L"/instanceindex=5", L"/instanceindex=6"}, 5},
      {{L"host.exe", L"-a/instanceindex=5", L"/instanceindex=6"}, 0},
      {{L"/instanceindex=7", L"a"}, 7},
      {{L"/instanceindex=7"}, 0},
      {{L"host.exe", L"/instanceindex=abc"}, 0},
      {{L"host.exe", L"/instanceindex=12abc"}, 12},
      {{L"host.exe", L"/InstanceIndex=3"}, 0},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += platform::WideToAnsiRaw(a) + " ";
    EXPECT_EQ(xFileLog::ParseInstanceIndex(c.args), c.index) << label;
    EXPECT_EQ(xFileLog(c.args).InstanceIndex(), c.index) << label;
  }
}

TEST_F(FileLog, SubFolderPerInstanceAndLevelBanner) {
  // LEVEL=3 in LOG.INI beside the executable sets Level and shows in the banner.
  std::ofstream(root_ / "bin" / "LOG.INI", std::ios::binary) << "[LOG]\r\nLEVEL=3\r\n";
  FixClock(13, 45, 10, 42);
  struct Case {
    const wchar_t* argument;
    const char* folder;
    int index;
  } cases[] = {
      {L"/instanceindex=1", "HostServer_1", 1},
      {L"/instanceindex=2", "HostServer_2", 2},
      {L"/instanceindex=0", "HostServer", 0},
      {L"/instanceindex=-1", "HostServer", 0},
  };
  // A positive index adds _N to the sub-folder; 0 and negative values share the plain one.
  for (const Case& c : cases) {
    // Every case opens in the same second, so without this the same file would be appended to and
    // hold an earlier banner.
    fs::remove_all(logs_);
    auto log = MakeLog({L"HostServer.exe", c.argument});
    larkway::CaptureConsole();
    log->Open(LogsFolder(), kLogName);
    larkway::CapturedConsole();
    EXPECT_EQ(log->Level(), 3);
    const fs::path file = logs_ / c.folder / "liblarkway_raveder_2020-05-06_13_45_10.txt";
    EXPECT_EQ(ReadAll(file), "[2020-05-06 13:45:10 042]" + ThreadPrefix() + BeginBanner(3, c.index) + "\r\n")
        << c.folder;
    larkway::CaptureConsole();
    log.reset();
    larkway::CapturedConsole();
  }
}

// With LARKWAY_LOG_DIR unset or empty, an empty folder argument means bin/Log beside the
// executable. Otherwise the variable's folder is used, with or without a trailing slash, and the
// HostServer sub-folder still goes below it.
TEST_F(FileLog, DefaultFolderAndEnvironmentFolder) {
  FixClock(13, 45, 10, 42);
  const std::string name = "liblarkway_raveder_2020-05-06_13_45_10.txt";
  struct Case {
    const char* env;  // null: not set
    fs::path folder;
  } cases[] = {
      {nullptr, root_ / "bin" / "Log" / "HostServer"},
      {"", root_ / "bin" / "Log" / "HostServer"},
      {"envlogs", root_ / "envlogs" / "HostServer"},
      {"envlogs2/", root_ / "envlogs2" / "HostServer"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::string> env;
    if (c.env) {
      std::string value = c.env;
      if (!value.empty()) value = platform::WideToAnsiRaw(W(root_)) + "/" + value;
      env = std::make_unique<std::string>(value);
    }
    SetEnv(kEnvName, env.get());
    auto log = MakeLog();
    larkway::CaptureConsole();
    log->Open(L"", kLogName);
    log.reset();
    larkway::CapturedConsole();
    EXPECT_TRUE(fs::exists(c.folder / name)) << (c.env ? c.env : "(unset)");
  }
}

// Each 200-character line takes at least 235 bytes, so one fits under the 300-byte limit and two
// pass it. The limit is checked after a write, and a new file opens at once, named from the clock
// at that moment; a name already used for that second gets a numbered suffix. So d and e go to
// _10_2 though stamped :11, and f goes to the plain :11 name.
TEST_F(FileLog, RollOverKeepsEveryFile) {
  FixClock(13, 45, 10, 42);
  auto log = MakeLog();
  environment_->logRollOverBytes = 300;
  larkway::CaptureConsole();
  log->Open(LogsFolder(), kLogName);
  const std::string prefix10 = "[2020-05-06 13:45:10 042]" + ThreadPrefix();
  const std::string prefix11 = "[2020-05-06 13:45:11 042]" + ThreadPrefix();
  const std::string a(200, 'a'), b(200, 'b'), c(200, 'c'), d(200, 'd'), e(200, 'e'), f(10, 'f');
  log->Write("%s", a.c_str());  // banner + a pass 300 bytes: new file
  log->Write("%s", b.c_str());
  log->Write("%s", c.c_str());  // b + c pass 300 bytes: another new file, same second
  FixClock(13, 45, 11, 42);
  log->Write("%s", d.c_str());
  log->Write("%s", e.c_str());  // a new second: the plain name again
  log->Write("%s", f.c_str());
  const fs::path last = logs_ / "HostServer" / "liblarkway_raveder_2020-05-06_13_45_11.txt";
  EXPECT_EQ(log->FilePath(), W(last));
  environment_->logRollOverBytes = 0;
  log.reset();
  larkway::CapturedConsole();

  const fs::path sub = logs_ / "HostServer";
  EXPECT_EQ(ReadAll(sub / "liblarkway_raveder_2020-05-06_13_45_10.txt"),
            prefix10 + BeginBanner(1, 0) + "\r\n" + prefix10 + a + "\r\n");
  EXPECT_EQ(ReadAll(sub / "liblarkway_raveder_2020-05-06_13_45_10_1.txt"),
            prefix10 + b + "\r\n" + prefix10 + c + "\r\n");
  EXPECT_EQ(ReadAll(sub / "liblarkway_raveder_2020-05-06_13_45_10_2.txt"),
            prefix11 + d + "\r\n" + prefix11 + e + "\r\n");
  EXPECT_EQ(ReadAll(last),
            prefix11 + f + "\r\n" + prefix11 + "---------------Application [liblarkway_raveder.txt] Ends----------------\r\n");
  // Four files remain, because roll-over removes none of the earlier ones.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(sub)) ++files;
  EXPECT_EQ(files, 4u);
}

TEST_F(FileLog, OpenAppendsOrTruncatesExistingFile) {
  FixClock(13, 45, 10, 42);
  const fs::path file = logs_ / "HostServer" / "liblarkway_raveder_2020-05-06_13_45_10.txt";
  const std::string banner = "[2020-05-06 13:45:10 042]" + ThreadPrefix() + BeginBanner(1, 0) + "\r\n";
  // Each pass opens the same name in the same second. The sizes 100, 300 and 301 straddle the
  // 300-byte limit, which shows that exactly 300 still counts as within it.
  for (size_t size : {100u, 300u, 301u}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    auto log = MakeLog();
    environment_->logRollOverBytes = 300;
    larkway::CaptureConsole();
    log->Open(LogsFolder(), kLogName);
    larkway::CapturedConsole();
    // Only a file past the limit starts over.
    EXPECT_EQ(ReadAll(file), (size > 300 ? std::string() : std::string(size, 'x')) + banner) << size;
    environment_->logRollOverBytes = 0;
    larkway::CaptureConsole();
    log.reset();
    larkway::CapturedConsole();
  }
}

// Writes before Open echo nothing and create no folder, and closing a never-opened log creates
// none either.
TEST_F(FileLog, NothingIsWrittenWhileClosed) {
  auto log = MakeLog();
  larkway::CaptureConsole();
  log->Write("before open %d", 1);
  log->Write(L"before open %d", 2);
  EXPECT_EQ(larkway::CapturedConsole(), "");
  EXPECT_FALSE(log->IsOpen());
  EXPECT_EQ(log->FilePath(), L"");
  log.reset();
  EXPECT_FALSE(fs::exists(logs_));

}

// A log folder that cannot be used (a file stands where it should be, or it
// cannot be written): the file stays closed, but the lines still reach
// standard output, after one line saying why the file is not written.
TEST_F(FileLog, AnUnusableFolderStillEchoesAndSaysWhyOnce) {
  // A plain file stands where the folder blocked would be, so creating blocked/logs fails.
  FixClock(13, 45, 10, 42);
  std::ofstream(root_ / "blocked", std::ios::binary) << "x";
  auto log = MakeLog();
  larkway::CaptureConsole();
  log->Open(W(root_ / "blocked" / "logs") + platform::kPathSep, kLogName);
  log->Write("after failed open");
  log->Write(L"wide %d", 2);
  log->Open(W(root_ / "blocked" / "logs") + platform::kPathSep, kLogName);
  log->Write("after second open");
  const std::string echoed = larkway::CapturedConsole();
  EXPECT_FALSE(log->IsOpen());

  const std::string prefix = "[2020-05-06 13:45:10 042]" + ThreadPrefix();
  const std::string file = (root_ / "blocked" / "logs" / "HostServer" / "liblarkway_raveder_2020-05-06_13_45_10.txt").string();
  // The notice names the full file path, then a reason from the system that the test does not fix,
  // then the fixed closing words.
  const std::string notice = prefix + "Cannot write the log file " + file + ": ";
  ASSERT_EQ(echoed.rfind(notice, 0), 0u) << echoed;
  EXPECT_NE(echoed.find("; log lines go to standard output only.\r\n"), std::string::npos);
  // Said once, not again at the second Open.
  EXPECT_EQ(echoed.find("Cannot write", notice.size()), std::string::npos) << echoed;
  // Dropping the first line, the notice, leaves exactly what a working file would get, including
  // the banner from the second Open.
  const std::string lines = echoed.substr(echoed.find("\r\n") + 2);
  EXPECT_EQ(lines, prefix + BeginBanner(1, 0) + "\r\n" + prefix + "after failed open\r\n" + prefix + "wide 2\r\n" +
                       prefix + BeginBanner(1, 0) + "\r\n" + prefix + "after second open\r\n");
}

// Formatting happens once, so text passed as an argument keeps its percent signs. Wide messages
// are written as narrow text, and a wide empty message appears as one space. Messages are cut to
// kMessageLimit characters, and one of exactly that length is kept whole.
TEST_F(FileLog, MessagesAreWrittenAsFormatted) {
  FixClock(13, 45, 10, 42);
  auto log = MakeLog();
  larkway::CaptureConsole();
  log->Open(LogsFolder(), kLogName);
  const std::string before = larkway::CapturedConsole();
  const std::wstring longWide(20000, L'w');
  const std::string longNarrow(20000, 'n');
  const std::string exact(xFileLog::kMessageLimit, 'e');

  struct Case {
    std::function<void()> write;
    std::string message;
  } cases[] = {
      {[&] { log->Write("%s", "logged format: %s %d 100%"); }, "logged format: %s %d 100%"},
      {[&] { log->Write("value %d%%", 5); }, "value 5%"},
      {[&] { log->Write(L"wide %ls %d", L"text", 7); }, "wide text 7"},
      {[&] { log->Write(L"%ls", L"wide %s 100%"); }, "wide %s 100%"},
      {[&] { log->Write(L"%ls", L""); }, " "},
      {[&] { log->Write("%s", ""); }, ""},
      {[&] { log->Write("%s", exact.c_str()); }, exact},
      {[&] { log->Write("%s", longNarrow.c_str()); }, std::string(xFileLog::kMessageLimit, 'n')},
      {[&] { log->Write(L"%ls", longWide.c_str()); }, std::string(xFileLog::kMessageLimit, 'w')},
  };
  const std::string prefix = "[2020-05-06 13:45:10 042]" + ThreadPrefix();
  std::string expected = ReadAll(platform::FsPath(log->FilePath()));
  EXPECT_EQ(expected, before);
  for (const Case& c : cases) {
    larkway::CaptureConsole();
    c.write();
    const std::string echoed = larkway::CapturedConsole();
    const std::string line = prefix + c.message + "\r\n";
    EXPECT_EQ(echoed, line) << c.message.substr(0, 40);
    expected += line;
  }
  EXPECT_EQ(ReadAll(platform::FsPath(log->FilePath())), expected);
  larkway::CaptureConsole();
  log.reset();
  larkway::CapturedConsole();
}

// Open removes old files of this log in its own sub-folder and below it: names starting with the
// base name and an underscore and ending in its extension. The plain base name, other names and
// extensions, other instances' sub-folders, the parent folder and the emptied nested folder all
// stay.
TEST_F(FileLog, OldFilesOfThisLogAreRemovedOnOpen) {
  const fs::path sub = logs_ / "HostServer";
  const auto old = fs::file_time_type::clock::now() - 10 * 24h;
  const auto recent = fs::file_time_type::clock::now() - 24h;
  struct Case {
    fs::path path;
    bool recentFile;
    bool kept;
  } cases[] = {
      {sub / "liblarkway_raveder_2020-01-01_00_00_00.txt", false, false},
      {sub / "nested" / "liblarkway_raveder_2020-01-02_00_00_00.txt", false, false},
      {sub / "liblarkway_raveder_2020-01-03_00_00_00.txt", true, true},
      {sub / "other_2020-01-01_00_00_00.txt", false, true},
      {sub / "liblarkway_raveder.txt", false, true},
      {sub / "liblarkway_raveder_2020-01-01_00_00_00.log", false, true},
      {logs_ / "HostServer_2" / "liblarkway_raveder_2020-01-01_00_00_00.txt", false, true},
      {logs_ / "liblarkway_raveder_2020-01-01_00_00_00.txt", false, true},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.path.parent_path());
    std::ofstream(c.path, std::ios::binary) << "old";
    fs::last_write_time(c.path, c.recentFile ? recent : old);
  }
  auto log = MakeLog();
  larkway::CaptureConsole();
  log->Open(LogsFolder(), kLogName);
  log.reset();
  larkway::CapturedConsole();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path.string();
  EXPECT_TRUE(fs::is_directory(sub / "nested"));
}

// Four threads write 100 lines each with the real clock, mixing narrow and wide calls, and every
// line must still be intact.
TEST_F(FileLog, LinesFromManyThreadsStayWhole) {
  auto log = MakeLog();
  larkway::CaptureConsole();
  log->Open(LogsFolder(), kLogName);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) {
        if (i % 2)
          log->Write("thread %d line %d", t, i);
        else
          log->Write(L"thread %d line %d", t, i);
      }
    });
  for (auto& thread : threads) thread.join();
  const fs::path file = platform::FsPath(log->FilePath());
  log.reset();
  larkway::CapturedConsole();

  const std::vector<std::string> lines = Split(ReadAll(file), "\r\n");
  // The count is one begin banner, 400 messages, one end banner and the empty piece after the
  // final CRLF.
  ASSERT_EQ(lines.size(), 1u + 400u + 1u + 1u);  // banners, lines, empty tail
  EXPECT_EQ(lines.back(), "");
  std::set<std::string> messages;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Fixed positions check the layout: the timestamp bracket closes at 24 and the thread bracket
    // opens at 25, so a line spliced into another breaks them.
    ASSERT_GE(line.size(), 33u) << line;
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[24], ']');
    EXPECT_EQ(line[25], '[');
    // The message starts after the thread bracket's closing "] ". Each message must appear exactly
    // once, so none was lost or duplicated.
    const size_t close = line.find("] ", 26);
    ASSERT_NE(close, std::string::npos) << line;
    messages.insert(line.substr(close + 2));
  }
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 100; ++i) EXPECT_EQ(messages.count(StringFormat("thread %d line %d", t, i)), 1u);
}

}  // namespace
}  // namespace larkway
