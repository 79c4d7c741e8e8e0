#include "base/housekeeping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/date_time.h"
#include "base/environment.h"
#include "base/ini_file.h"
#include "base/platform.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::wstring W(const fs::path& path) { return platform::FromFsPath(path); }

class Housekeeping : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() /
            ("larkway_hk_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(random()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Creates the file (and its folders) last written `age` before now.
  static void Touch(const fs::path& path, fs::file_time_type::duration age = 0s) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  ScopedEnvironment environment_;
  fs::path root_;
};

TEST_F(Housekeeping, DirectoryExists) {
  const fs::path file = root_ / "file.txt";
  Touch(file);
  const std::wstring sep(1, platform::kPathSep);
  EXPECT_TRUE(DirectoryExists(W(root_)));
  EXPECT_TRUE(DirectoryExists(W(root_) + sep));
  EXPECT_FALSE(DirectoryExists(W(root_ / "missing")));
  EXPECT_FALSE(DirectoryExists(W(root_ / "missing") + sep));
  EXPECT_FALSE(DirectoryExists(W(file)));
  EXPECT_FALSE(DirectoryExists(W(file) + sep));
  EXPECT_FALSE(DirectoryExists(L""));
#ifdef _WIN32
  EXPECT_TRUE(DirectoryExists(L"C:"));
  EXPECT_TRUE(DirectoryExists(L"C:\\"));
#else
  EXPECT_TRUE(DirectoryExists(L"/"));
  // Paths written the Windows way name the same folders.
  std::wstring backslashed = W(root_);
  for (wchar_t& c : backslashed)
    if (c == L'/') c = L'\\';
  EXPECT_TRUE(DirectoryExists(backslashed));
  EXPECT_TRUE(DirectoryExists(backslashed + L"\\"));
#endif
}

TEST_F(Housekeeping, RelativePathsAreBelowTheLibraryFolder) {
  environment_->modulePath = W(root_ / "liblarkway_raveder.so");
  const std::wstring sep(1, platform::kPathSep);
  EXPECT_FALSE(DirectoryExists(L"rel"));
  EXPECT_TRUE(CreateDirectories(L"rel" + sep + L"sub"));
  EXPECT_TRUE(fs::is_directory(root_ / "rel" / "sub"));
  EXPECT_TRUE(DirectoryExists(L"rel"));
  EXPECT_TRUE(DirectoryExists(L"rel" + sep + L"sub" + sep));
}

TEST_F(Housekeeping, CreateDirectories) {
  const std::wstring sep(1, platform::kPathSep);
  const fs::path nested = root_ / "a" / "b" / "c";
  EXPECT_TRUE(CreateDirectories(W(nested)));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(CreateDirectories(W(nested)));  // already there

  // Only the missing last part is created.
  EXPECT_TRUE(CreateDirectories(W(root_ / "a" / "b" / "d") + sep));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "d"));

  // A file in the way stops the creation.
  Touch(root_ / "file");
  EXPECT_FALSE(CreateDirectories(W(root_ / "file" / "sub")));
  EXPECT_FALSE(fs::exists(root_ / "file" / "sub"));

#ifdef _WIN32
  // The empty part before a leading backslash cannot be created.
  EXPECT_FALSE(CreateDirectories(L"\\larkway_no_such_folder\\x"));
#else
  // The leading "/" is the root, not a part to create.
  std::wstring backslashed = W(root_ / "w" / "x");
  for (wchar_t& c : backslashed)
    if (c == L'/') c = L'\\';
  EXPECT_TRUE(CreateDirectories(backslashed));
  EXPECT_TRUE(fs::is_directory(root_ / "w" / "x"));
#endif
}

TEST_F(Housekeeping, FileWriteTimeOfMissingFileLeavesValue) {
  xDateTime value = xDateTime::FromFields(2001, 2, 3, 4, 5, 6, 7);
  EXPECT_FALSE(FileWriteTime(W(root_ / "missing.txt"), value));
  EXPECT_EQ(value.Format(L"yyyy-mm-dd hh:mi:ss ms"), L"2001-02-03 04:05:06 007");

  Touch(root_ / "f.txt");
  EXPECT_TRUE(FileWriteTime(W(root_ / "f.txt"), value));
  EXPECT_LE(std::abs(xDateTime::SecondsBetween(xDateTime(), value)), 5);
}

TEST_F(Housekeeping, AgeIsCountedInWholeDays) {
  // Every time is taken relative to one instant in mid-July, far from any
  // daylight-saving change, so that wall-clock and real differences agree.
  using namespace std::chrono;
  const auto target = sys_days{2021y / July / 15} + 12h;
  const auto reference =
      floor<seconds>(fs::file_time_type::clock::now() + duration_cast<fs::file_time_type::duration>(
                                                             target - system_clock::now()));
  struct Case {
    const char* name;
    fs::file_time_type::duration age;
    bool deleted;
  } cases[] = {
      {"three_days_23h.txt", 3 * 24h + 23h, false},
      {"three_days_23h59m59s.txt", 3 * 24h + 23h + 59min + 59s, false},
      {"four_days.txt", 4 * 24h, true},
      {"ten_days.txt", 10 * 24h, true},
      {"future.txt", -(24h), false},
  };
  const fs::path refFile = root_ / "ref" / "ref.txt";
  Touch(refFile);
  fs::last_write_time(refFile, reference);
  xDateTime now;
  ASSERT_TRUE(FileWriteTime(W(refFile), now));
  environment_->localTimeNow = [fields = now.Fields()] { return fields; };

  for (const Case& c : cases) {
    Touch(root_ / c.name);
    fs::last_write_time(root_ / c.name, reference - c.age);
  }
  DeleteOldFiles(W(root_), 3, L".txt", L"", false, false);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), !c.deleted) << c.name;
  EXPECT_TRUE(fs::exists(refFile));  // no recursion
}

TEST_F(Housekeeping, ExtensionFilters) {
  struct Case {
    const wchar_t* filter;
    bool txt, upperTxt, log, none;  // which of the files go
  } cases[] = {
      {L"*.txt", true, false, false, false},   {L".txt", true, false, false, false},
      {L" .txt ", true, false, false, false},  {L"\r\n*.txt\n", true, false, false, false},
      {L"*.*", true, true, true, true},        {L"", true, true, true, true},
      {L".TXT", false, true, false, false},    {L"*.*.log", false, false, true, false},
  };
  for (const Case& c : cases) {
    const fs::path dir = root_ / "ext";
    fs::remove_all(dir);
    for (const char* name : {"a.txt", "b.TXT", "c.log", "none"}) Touch(dir / name, 10 * 24h);
    DeleteOldFiles(W(dir), 3, c.filter, L"", false, false);
    std::string label = platform::WideToAnsiRaw(c.filter);
    EXPECT_EQ(!fs::exists(dir / "a.txt"), c.txt) << label;
    EXPECT_EQ(!fs::exists(dir / "b.TXT"), c.upperTxt) << label;
    EXPECT_EQ(!fs::exists(dir / "c.log"), c.log) << label;
    EXPECT_EQ(!fs::exists(dir / "none"), c.none) << label;
  }
}

TEST_F(Housekeeping, NamePartSelectsFilesAndKeepsFolder) {
  Touch(root_ / "d" / "app_1.txt", 10 * 24h);
  Touch(root_ / "d" / "other.txt", 10 * 24h);
  Touch(root_ / "d" / "App_2.txt", 10 * 24h);  // case-sensitive
  Touch(root_ / "d" / "only" / "x_app_3.txt", 10 * 24h);
  DeleteOldFiles(W(root_ / "d"), 3, L"", L"app_", true, true);
  EXPECT_FALSE(fs::exists(root_ / "d" / "app_1.txt"));
  EXPECT_TRUE(fs::exists(root_ / "d" / "other.txt"));
  EXPECT_TRUE(fs::exists(root_ / "d" / "App_2.txt"));
  // The sub-folder held only selected files and goes; its parent stays.
  EXPECT_FALSE(fs::exists(root_ / "d" / "only"));
  EXPECT_TRUE(fs::is_directory(root_ / "d"));
}

TEST_F(Housekeeping, RecursionAndFolderRemoval) {
  auto build = [&](const fs::path& top) {
    Touch(top / "old.txt", 10 * 24h);
    Touch(top / "a" / "old.txt", 10 * 24h);
    Touch(top / "a" / "b" / "old.txt", 10 * 24h);
    Touch(top / "c" / "young.txt", 1h);
    Touch(top / "c" / "old.txt", 10 * 24h);
    fs::create_directories(top / "e");
  };

  // Without recursion the sub-folders are not entered.
  build(root_ / "flat");
  DeleteOldFiles(W(root_ / "flat"), 3, L".txt", L"", false, true);
  EXPECT_FALSE(fs::exists(root_ / "flat" / "old.txt"));
  EXPECT_TRUE(fs::exists(root_ / "flat" / "a" / "b" / "old.txt"));
  EXPECT_TRUE(fs::exists(root_ / "flat" / "e"));

  // Recursion without folder removal: files go, folders stay.
  build(root_ / "keep");
  DeleteOldFiles(W(root_ / "keep"), 3, L".txt", L"", true, false);
  EXPECT_FALSE(fs::exists(root_ / "keep" / "a" / "b" / "old.txt"));
  EXPECT_FALSE(fs::exists(root_ / "keep" / "c" / "old.txt"));
  EXPECT_TRUE(fs::exists(root_ / "keep" / "c" / "young.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "keep" / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(root_ / "keep" / "e"));

  // Recursion with folder removal: emptied folders go, depth first; a folder
  // that still holds a young file stays, and so does its parent.
  build(root_ / "drop");
  DeleteOldFiles(W(root_ / "drop") + std::wstring(1, platform::kPathSep), 3, L"*.txt", L"", true, true);
  EXPECT_FALSE(fs::exists(root_ / "drop" / "a"));
  EXPECT_FALSE(fs::exists(root_ / "drop" / "e"));
  EXPECT_TRUE(fs::exists(root_ / "drop" / "c" / "young.txt"));
  EXPECT_FALSE(fs::exists(root_ / "drop" / "c" / "old.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "drop"));

  // A folder left with nothing in it goes itself.
  Touch(root_ / "solo" / "old.txt", 10 * 24h);
  DeleteOldFiles(W(root_ / "solo"), 3, L".txt", L"", true, true);
  EXPECT_FALSE(fs::exists(root_ / "solo"));

  // A missing folder is no error.
  DeleteOldFiles(W(root_ / "missing"), 3, L".txt", L"", true, true);
  DeleteOldFiles(L"", 3, L".txt", L"", true, true);
}

TEST_F(Housekeeping, UnreadableTimeCountsAsVeryOld) {
#ifdef _WIN32
  // A file held open for writing cannot be opened to read its times, nor be
  // deleted: the attempt fails quietly and the file stays.
  const fs::path held = root_ / "held.txt";
  std::FILE* file = _wfopen(held.c_str(), L"w");
  ASSERT_NE(file, nullptr);
  xDateTime value;
  EXPECT_FALSE(FileWriteTime(W(held), value));
  DeleteOldFiles(W(root_), 100000, L".txt", L"", false, false);
  EXPECT_TRUE(fs::exists(held));
  std::fclose(file);
#else
  // A link to nothing has no time to read: it counts as written in 1899.
  fs::create_symlink(root_ / "nowhere.txt", root_ / "dangling.txt");
  xDateTime value;
  EXPECT_FALSE(FileWriteTime(W(root_ / "dangling.txt"), value));
  Touch(root_ / "young.txt");
  DeleteOldFiles(W(root_), 40000, L".txt", L"", false, false);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root_ / "dangling.txt")));
  EXPECT_TRUE(fs::exists(root_ / "young.txt"));
#endif
}

#ifndef _WIN32
TEST_F(Housekeeping, LinkedFoldersAreNotFollowed) {
  Touch(root_ / "target" / "old.txt", 10 * 24h);
  fs::create_directories(root_ / "tree");
  fs::create_directory_symlink(root_ / "target", root_ / "tree" / "link");
  fs::create_directory_symlink(root_ / "tree", root_ / "tree" / "loop");
  DeleteOldFiles(W(root_ / "tree"), 3, L"", L"", true, true);
  EXPECT_TRUE(fs::exists(root_ / "target" / "old.txt"));
}
#endif

}  // namespace
}  // namespace larkway
