// Contracts of the platform layer that the code above it relies on without
// looking: 64-bit file positions, files by wide names, and how socket calls
// report a failure.
#include "base/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "test_server.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("larkway_platform_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  std::wstring Path(const std::wstring& name) const {
    return platform::FromFsPath(folder_) + platform::kPathSep + name;
  }

  fs::path folder_;
};

// A log file grows past what a 32-bit long holds (Windows' long is 32 bits).
TEST_F(PlatformFiles, PositionsPastFourGigabytes) {
  std::FILE* file = platform::OpenFile(Path(L"big.bin"), "wb+");
  ASSERT_NE(file, nullptr);
  constexpr int64_t kFar = (int64_t{5} << 30) + 7;
  EXPECT_EQ(platform::FileSeek64(file, kFar, SEEK_SET), 0);
  EXPECT_EQ(platform::FileTell64(file), kFar);
  EXPECT_EQ(platform::FileSeek64(file, 0, SEEK_END), 0);
  EXPECT_EQ(platform::FileTell64(file), 0);
  std::fclose(file);
}

TEST_F(PlatformFiles, OpensByWideNameAndReportsFailureInErrno) {
  const std::wstring path = Path(L"r\u00e9sum\u00e9 log.txt");
  std::FILE* file = platform::OpenFile(path, "ab+");
  ASSERT_NE(file, nullptr);
  std::fputs("line\n", file);
  EXPECT_EQ(platform::FileSeek64(file, 0, SEEK_END), 0);
  EXPECT_EQ(platform::FileTell64(file), 5);
  std::fclose(file);
  EXPECT_EQ(fs::file_size(platform::FsPath(path)), 5u);

  errno = 0;
  EXPECT_EQ(platform::OpenFile(Path(L"missing") + platform::kPathSep + L"x.txt", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Data files: what the spool's segments and cursor are written with. Another
// handle (the spool's reader) sees what one handle wrote, at its offsets.
TEST_F(PlatformFiles, DataFilesReadAndWriteAtOffsetsAndReplaceAtomically) {
  const std::wstring path = Path(L"d\u00e4ta.seg");
  platform::DataFile writer;
  platform::Error error;
  ASSERT_TRUE(writer.Open(path, true, true, error)) << error.code;
  ASSERT_TRUE(writer.WriteAt(0, "abcdef", 6, error));
  ASSERT_TRUE(writer.WriteAt(10, "XY", 2, error));  // leaves a hole of zeros
  EXPECT_FALSE(writer.Sync());
  EXPECT_EQ(writer.Size(error), 12);

  platform::DataFile reader;
  ASSERT_TRUE(reader.Open(path, false, false, error));
  char buffer[16] = {};
  EXPECT_EQ(reader.ReadAt(4, buffer, 16, error), 8) << "short only at the end of the file";
  EXPECT_EQ(std::string(buffer, 8), std::string("ef\0\0\0\0XY", 8));
  EXPECT_EQ(reader.ReadAt(40, buffer, 4, error), 0);
  EXPECT_FALSE(error);

  EXPECT_FALSE(writer.Truncate(3));
  EXPECT_EQ(reader.Size(error), 3);
  // A second handle outlives the first and syncs the same file.
  platform::DataFile second = writer.Duplicate(error);
  ASSERT_TRUE(second.IsOpen()) << error.code;
  writer.Close();
  ASSERT_TRUE(second.WriteAt(3, "d", 1, error));
  EXPECT_FALSE(second.Sync());
  EXPECT_EQ(reader.Size(error), 4);
  second.Close();
  writer.Close();
  reader.Close();

  // Opening without creating fails on a missing file, and says so.
  platform::DataFile missing;
  EXPECT_FALSE(missing.Open(Path(L"missing.seg"), true, false, error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(missing.IsOpen());

  // Renaming over an existing file replaces it.
  const std::wstring other = Path(L"other.tmp");
  platform::DataFile temporary;
  ASSERT_TRUE(temporary.Open(other, true, true, error));
  ASSERT_TRUE(temporary.WriteAt(0, "new", 3, error));
  temporary.Close();
  EXPECT_FALSE(platform::RenameReplacing(other, path));
  EXPECT_FALSE(fs::exists(platform::FsPath(other)));
  EXPECT_EQ(fs::file_size(platform::FsPath(path)), 3u);
  EXPECT_FALSE(platform::SyncFolder(platform::FromFsPath(folder_)));
  EXPECT_TRUE(platform::RenameReplacing(Path(L"gone.tmp"), path));
}

// Connects a platform socket to the server; fails the test when it cannot.
platform::SocketHandle ConnectTo(uint16_t port) {
  platform::Error error;
  const platform::SocketHandle s = platform::SocketCreateTcp(error);
  EXPECT_NE(s, platform::kInvalidSocket);
  EXPECT_FALSE(error);
  int started = platform::SocketConnectStart(s, platform::InetAddr("127.0.0.1"), port, error);
  if (started == 0 && platform::SocketWait(s, true, 10000, error) == 1 && !platform::SocketConnectResult(s))
    started = 1;
  EXPECT_EQ(started, 1) << error.code;
  return s;
}

TEST(PlatformSocketErrors, WouldBlockIsAFailureOfItsOwnAndSuccessClearsTheError) {
  testing::TestTcpServer server;
  const platform::SocketHandle s = ConnectTo(server.port());
  ASSERT_TRUE(server.WaitForConnections(1));

  char buffer[16];
  platform::Error error;
  EXPECT_EQ(platform::SocketReceive(s, buffer, sizeof(buffer), error), -1);
  EXPECT_TRUE(error);
  EXPECT_TRUE(error.wouldBlock);

  server.SendToAll("ab");
  EXPECT_EQ(platform::SocketWait(s, false, 10000, error), 1);
  EXPECT_FALSE(error);
  error.code = 1;  // a stale failure must not survive a call that succeeds
  EXPECT_EQ(platform::SocketReceive(s, buffer, sizeof(buffer), error), 2);
  EXPECT_FALSE(error);
  EXPECT_FALSE(error.wouldBlock);

  error.code = 1;
  EXPECT_EQ(platform::SocketSend(s, "xyz", 3, error), 3);
  EXPECT_FALSE(error);
  ASSERT_TRUE(server.WaitForBytes(3));
  platform::SocketClose(s);
}

TEST(PlatformSocketErrors, RefusedConnectionCarriesTheSystemsCodeAndText) {
  testing::TestTcpServer server;
  server.StopListening();
  platform::Error error;
  const platform::SocketHandle s = platform::SocketCreateTcp(error);
  ASSERT_NE(s, platform::kInvalidSocket);
  const int started = platform::SocketConnectStart(s, platform::InetAddr("127.0.0.1"), server.port(), error);
  ASSERT_NE(started, 1);
  if (started == 0) {
    ASSERT_EQ(platform::SocketWait(s, true, 10000, error), 1);
    error = platform::SocketConnectResult(s);
  }
  EXPECT_TRUE(error);
  EXPECT_FALSE(error.wouldBlock);
  EXPECT_NE(error.Text(), L"");
  EXPECT_NE(error.Text(), platform::Error{}.Text());
  platform::SocketClose(s);
}

}  // namespace
}  // namespace larkway
