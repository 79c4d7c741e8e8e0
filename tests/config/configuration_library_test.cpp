// The reading of the configuration inside the whole library, as a host sees
// it: loaded by path from a deployment folder whose configuration is large.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "build_speed.h"
#include "build_tree_path.h"
#include "library_host.h"

namespace larkway {
namespace {

using testing::LibraryHost;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A device list of a million lines for the one enabled server, and 5 000
// disabled sections after it. Reading them took minutes; until then no sender
// existed, and LARKWAY_UnInitialize waited for the reading to end.
class ConfigurationInTheLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<LibraryHost>(testing::BuildTreePath(LARKWAY_LIBRARY_PATH));
    std::string list;
    list.reserve(12000000);
    for (int i = 0; i < 1000000; ++i) list += std::to_string(13800000000LL + i) + ",\r\n";
    host_->WriteFile("DeviceID.txt", list);
    std::string ini = "[Settings]\r\n[Big]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=1\r\nDeviceIDFromFile=1\r\n";
    for (int i = 0; i < 5000; ++i)
      ini += "[S" + std::to_string(i) + "]\r\nEnabled=0\r\nServer=127.0.0.1\r\nPort=" + std::to_string(7000 + i) +
             "\r\nDeviceIDs=<all>\r\nStatusCmdFormat=devid,speed\r\n";
    host_->WriteConfiguration(ini);
    ASSERT_TRUE(host_->Load());
  }
  void TearDown() override { host_.reset(); }

  std::unique_ptr<LibraryHost> host_;
};

TEST_F(ConfigurationInTheLibrary, SenderStartsSoonAfterALargeReading) {
  const auto start = Clock::now();
  host_->Initialize();
  EXPECT_TRUE(host_->WaitForLog("] Conf [Big] started.\r\n", 1, static_cast<int>(30000 * testing::kBuildSlowdown))) << "the reading took minutes";
  std::printf("the sender started %.3f s after LARKWAY_Initialize\n", SecondsSince(start));
  host_->UnInitialize();
}

// A stop request ends the reading between sections and between the blocks of
// the list; the stop does not wait for the rest.
TEST_F(ConfigurationInTheLibrary, UnInitializeDoesNotWaitForTheReading) {
  host_->Initialize();
  const auto stopAt = Clock::now();
  host_->UnInitialize();
  const double seconds = SecondsSince(stopAt);
  std::printf("LARKWAY_UnInitialize returned after %.3f s\n", seconds);
  EXPECT_LT(seconds, 10.0 * testing::kBuildSlowdown) << "it waited minutes for the reading to end";
  EXPECT_NE(host_->LogText().find("] Leave LARKWAY_UnInitialize.\r\n"), std::string::npos);
}

}  // namespace
}  // namespace larkway
