/*
 * Checks xDateTime end to end. Values built from calendar fields are formatted through lowercase
 * pattern tokens and split back into fields with a day of the week. Differences are counted in
 * whole days or seconds, truncated toward zero. The default constructor reads local time through
 * the test environment, which can replace the clock.
 */
#include "base/date_time.h"

#include <gtest/gtest.h>

#include "base/environment.h"

namespace larkway {
namespace {

// Only lowercase tokens are read: yyyy, mm, mi, hh, ss and ms. Anything else, including a fifth y
// or an uppercase HH, is copied as it stands.
TEST(DateTime, FormatPatterns) {
  const xDateTime t = xDateTime::FromFields(2020, 5, 6, 13, 45, 10, 42);
  struct Case {
    const wchar_t* pattern;
    const wchar_t* expected;
  } cases[] = {
      {L"yyyy-mm-dd hh:mm:ss", L"2020-05-06 13:45:10"},
      {L"yyyy-mm-dd hh:mi:ss ms", L"2020-05-06 13:45:10 042"},
      {L"yyyy-mm-dd_hh_mi_ss", L"2020-05-06_13_45_10"},
      {L"hh:mm", L"13:45"},
      {L"yyyy-mm", L"2020-05"},
      // Only the first "mm" after "hh" means minutes.
      {L"mm hh mm mm", L"05 13 45 05"},
      {L"mi", L"45"},
      {L"yyyyy", L"2020y"},
      {L"[ms]", L"[042]"},
      {L"HH:MM", L"HH:MM"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.pattern), c.expected) << c.pattern;
  // Milliseconds are padded to three digits, so 7 gives 007.
  EXPECT_EQ(xDateTime::FromFields(2021, 1, 2, 3, 4, 5, 7).Format(L"ms"), L"007");
  EXPECT_EQ(t.ToString(), L"2020-05-06 13:45:10");
  EXPECT_EQ(t.ToStringNarrow(), "2020-05-06 13:45:10");
}

TEST(DateTime, DayOfWeek) {
  struct Case {
    int y, m, d, dow;
  } cases[] = {{2020, 5, 6, 3}, {2000, 1, 1, 6}, {1899, 12, 30, 6}, {2024, 2, 29, 4}, {2026, 12, 13, 0}};
  // The cases fix the numbering: 0 for Sunday (2026-12-13) up to 6 for Saturday (2000-01-01), with
  // 3 for Wednesday 2020-05-06.
  for (const auto& c : cases) EXPECT_EQ(xDateTime::FromFields(c.y, c.m, c.d).Fields().dayOfWeek, c.dow);
}

// Partial units are dropped, not rounded: 47 hours gives 1 day, 23 h 59 min gives 0 and -25 hours
// gives -1, while 1.999 s gives 1 or -1 by direction.
TEST(DateTime, DifferencesTruncateTowardZero) {
  const xDateTime base = xDateTime::FromFields(2024, 2, 28, 12, 0, 0);
  EXPECT_EQ(xDateTime::DaysBetween(xDateTime::FromFields(2024, 3, 1, 11, 0, 0), base), 1);  // 47 h (leap day)
  EXPECT_EQ(xDateTime::DaysBetween(xDateTime::FromFields(2024, 2, 29, 11, 59, 0), base), 0);
  EXPECT_EQ(xDateTime::DaysBetween(xDateTime::FromFields(2024, 2, 27, 11, 0, 0), base), -1);  // -25 h
  EXPECT_EQ(xDateTime::SecondsBetween(xDateTime::FromFields(2024, 2, 28, 12, 0, 1, 999), base), 1);
  EXPECT_EQ(xDateTime::SecondsBetween(base, xDateTime::FromFields(2024, 2, 28, 12, 0, 1, 999)), -1);
  EXPECT_EQ(xDateTime::SecondsBetween(xDateTime::FromFields(2025, 1, 1), xDateTime::FromFields(2024, 1, 1)),
            366 * 86400);
  EXPECT_EQ(xDateTime::DaysBetween(xDateTime::FromFields(2026, 12, 12), xDateTime::FromFields(1899, 12, 30)),
            46368);
}

TEST(DateTime, InvalidValueCountsAsZero) {
  // A month of 13 and 29 February in a non-leap year both measure zero seconds from 1601-01-01,
  // while a valid date after it measures more.
  const xDateTime invalid = xDateTime::FromFields(2024, 13, 1);
  const xDateTime epoch = xDateTime::FromFields(1601, 1, 1);
  EXPECT_EQ(xDateTime::SecondsBetween(invalid, epoch), 0);
  EXPECT_EQ(xDateTime::SecondsBetween(xDateTime::FromFields(2023, 2, 29), epoch), 0);
  EXPECT_GT(xDateTime::SecondsBetween(xDateTime::FromFields(2023, 2, 28), epoch), 0);
}

// A clock year below 1899 replaces only the date, with 1899-12-30; hour, minute, second and
// milliseconds are kept.
TEST(DateTime, NowBeforeEighteenNinetyNineBecomesDecemberThirtieth) {
  ScopedEnvironment environment;
  environment->localTimeNow = [] {
    platform::SystemTime st;
    st.year = 1700;
    st.month = 3;
    st.day = 4;
    st.hour = 5;
    st.minute = 6;
    st.second = 7;
    st.milliseconds = 8;
    return st;
  };
  const xDateTime now;
  EXPECT_EQ(now.Format(L"yyyy-mm-dd hh:mi:ss ms"), L"1899-12-30 05:06:07 008");
  EXPECT_EQ(now.Fields().dayOfWeek, 6);
}

TEST(DateTime, NowIsTheSystemClock) {
  const xDateTime now;
  EXPECT_GE(now.Fields().year, 2024);
  EXPECT_GE(now.Fields().month, 1);
  EXPECT_LE(now.Fields().month, 12);
}

}  // namespace
}  // namespace larkway
