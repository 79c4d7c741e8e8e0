// The database settings and the fallback secrets file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/environment.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/thread.h"
#include "directory/connection_pool.h"
#include "config/fallback_secret.h"
#include "directory/mysql_db.h"
#include "mysql_test_server.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

std::wstring W(const fs::path& p) { return platform::FromFsPath(p); }

// A path the build system wrote, as this program sees it (under Wine the
// Unix file system is drive Z:).
fs::path BuildPath(const std::string& path) {
#ifdef _WIN32
  std::string windows = "Z:" + path;
  for (char& c : windows)
    if (c == '/') c = '\\';
  return platform::FsPath(platform::AnsiToWideRaw(windows));
#else
  return platform::FsPath(platform::AnsiToWideRaw(path));
#endif
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of `key` as the file has it, read without the ini reader.
std::string RawValue(const std::string& file, const std::string& key) {
  for (const std::string& line : Split(file, "\n")) {
    const std::string trimmed = Trim(line);
    if (trimmed.rfind(key + "=", 0) == 0) return trimmed.substr(key.size() + 1);
  }
  return {};
}

// A deployment in a temporary folder: the "library" in lib/, database.ini
// in the folder above it.
class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("larkway_dir_" + std::to_string(platform::CurrentThreadId()) + "_" + std::to_string(GetTickMs()) +
             "_" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "lib");
    environment_->modulePath = W(root_ / "lib" / (std::string("liblarkway_raveder") + platform::kLibrarySuffix));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Write(const fs::path& relative, const std::string& text) {
    std::ofstream out(root_ / relative, std::ios::binary);
    out << text;
  }

  ScopedEnvironment environment_;
  fs::path root_;
};

// ---- fallback secrets -------------------------------------------------------

// The file ships beside the built library and both of its values read back
// exactly as written (the key-value password has '#', '%' and ';'-like
// characters in it).
TEST(FallbackSecret, ShippedFileSitsBesideTheLibrary) {
  const fs::path built = BuildPath(LARKWAY_FALLBACK_INI_BUILT);
  const std::string source = ReadAll(BuildPath(LARKWAY_FALLBACK_INI_SOURCE));
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(fs::exists(built)) << built.string();
  EXPECT_EQ(ReadAll(built), source);

  ScopedEnvironment environment;
  environment->modulePath = W(built.parent_path() / (std::string("liblarkway_raveder") + platform::kLibrarySuffix));
  for (const char* key : {"DBPWD", "RedisPwd"}) {
    SCOPED_TRACE(key);
    const std::string expected = RawValue(source, key);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(FallbackSecret(platform::AnsiToWideRaw(key)), expected);
  }
  EXPECT_EQ(FallbackSecret(L"NoSuchKey"), "");
}

TEST_F(DeploymentTest, MissingFallbackFileGivesEmptySecrets) {
  EXPECT_EQ(FallbackSecret(L"DBPWD"), "");
  EXPECT_EQ(FallbackSecret(L"RedisPwd"), "");
}

// An empty password is replaced by the fallback file's DBPWD; without the
// file it stays empty.
TEST_F(DeploymentTest, EmptyPasswordUsesTheFallbackFile) {
  LARKWAY_REQUIRE_MYSQL();
  const testing::MySqlServerInfo server = *testing::SharedMySqlServer();
  {
    xMySQLDB db;
    EXPECT_FALSE(db.Connect(server.host, server.port, server.user, "", ""));
    EXPECT_NE(db.LastError().find(L"using password: NO"), std::wstring::npos) << ToAnsi(db.LastError());
  }
  Write("lib/liblarkway_fallback.ini", "[Fallback]\nDBPWD=" + server.password + "\n");
  xMySQLDB db;
  EXPECT_TRUE(db.Connect(server.host, server.port, server.user, "", "")) << ToAnsi(db.LastError());
}

// Empty settings take the defaults: host 127.0.0.1, user root (the test
// server's root has no password; no fallback file lies beside this
// "library").
TEST_F(DeploymentTest, EmptyHostAndUserTakeTheDefaults) {
  LARKWAY_REQUIRE_MYSQL();
  const testing::MySqlServerInfo server = *testing::SharedMySqlServer();
  xMySQLDB byDefaultHost;
  ASSERT_TRUE(byDefaultHost.Connect("", server.port, server.user, server.password, ""))
      << ToAnsi(byDefaultHost.LastError());
  EXPECT_EQ(testing::QueryValue(byDefaultHost, "select current_user()"), server.user + "@%");
  xMySQLDB byDefaultUser;
  ASSERT_TRUE(byDefaultUser.Connect(server.host, server.port, "", "", "")) << ToAnsi(byDefaultUser.LastError());
  EXPECT_EQ(testing::QueryValue(byDefaultUser, "select current_user()"), "root@127.0.0.1");
}

// ---- database settings --------------------------------------------------------

TEST_F(DeploymentTest, SettingsFileIsTheParentFoldersDatabaseIni) {
  const std::wstring expected = W(root_ / "lib") + platform::kPathSep + L".." + platform::kPathSep + L"database.ini";
  EXPECT_EQ(DatabaseSettingsPath(), expected);
}

TEST_F(DeploymentTest, LoadDatabaseSettingsOpensThePool) {
  LARKWAY_REQUIRE_MYSQL();
  const testing::MySqlServerInfo server = *testing::SharedMySqlServer();
  Write("database.ini", "[Redis]\nIP=10.0.0.1\n[DATABASE]\nDBIP=" + server.host +
                            "\nDBPORT=" + std::to_string(server.port) + "\nDBUSR=" + server.user +
                            "\nDBPWD=" + server.password + "\nDBNAME=" + server.database + "\n");
  xMySQLConnectionPool pool;
  ASSERT_TRUE(LoadDatabaseSettings(pool));
  {
    xMyDBAuto db(&pool);
    ASSERT_TRUE(db);
    EXPECT_EQ(testing::QueryValue(*db.Get(), "select database()"), server.database);
    EXPECT_EQ(testing::QueryValue(*db.Get(), "select substring_index(current_user(), '@', 1)"), server.user);
  }
  pool.Shutdown();
}

}  // namespace
}  // namespace larkway
