#include "base/environment.h"

#include <gtest/gtest.h>

#include "base/date_time.h"
#include "base/ini_file.h"
#include "base/thread.h"

namespace larkway {
namespace {

platform::SystemTime FixedTime() { return xDateTime::FromFields(2021, 7, 8, 9, 10, 11, 12).Fields(); }

// Scopes nest: an inner one starts from the outer one's values and gives them
// back when it ends; the outermost gives back the platform's answers.
TEST(Environment, ScopesNestAndRestoreWhatTheyReplaced) {
  const std::wstring real = ModulePath();
  ASSERT_FALSE(real.empty());
  {
    ScopedEnvironment outer;
    outer->modulePath = L"/outer/liblarkway_raveder.so";
    outer->localTimeNow = &FixedTime;
    {
      ScopedEnvironment inner;
      EXPECT_EQ(inner->modulePath, L"/outer/liblarkway_raveder.so");
      EXPECT_EQ(xDateTime().ToString(), L"2021-07-08 09:10:11");
      inner->modulePath = L"/inner/liblarkway_raveder.so";
      inner->localTimeNow = nullptr;
      EXPECT_EQ(ModulePath(), L"/inner/liblarkway_raveder.so");
      EXPECT_NE(xDateTime().ToString(), L"2021-07-08 09:10:11");
    }
    EXPECT_EQ(ModulePath(), L"/outer/liblarkway_raveder.so");
    EXPECT_EQ(xDateTime().ToString(), L"2021-07-08 09:10:11");
  }
  EXPECT_EQ(ModulePath(), real);
  EXPECT_NE(xDateTime().ToString(), L"2021-07-08 09:10:11");
}

// A tick moved inside a scope stays moved after it: time measured across the
// end of a test's environment never runs backwards.
TEST(Environment, TickMovedInAScopeIsKeptAfterIt) {
  constexpr int64_t kMove = 3600 * 1000;
  const uint64_t before = GetTickMs();
  uint64_t inside = 0;
  {
    ScopedEnvironment scope;
    AdvanceTickForTesting(kMove);
    inside = GetTickMs();
    EXPECT_GE(inside, before + kMove);
  }
  EXPECT_GE(GetTickMs(), inside);
}

}  // namespace
}  // namespace larkway
