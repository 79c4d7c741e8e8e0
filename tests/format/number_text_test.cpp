/*
 * Checks the number and time text helpers against the C library's formatting. GeneralText must
 * equal printf "%g", and FixedText must equal "%.*f" at precisions 6, 1, 0 and 3, over 300000
 * doubles: edge cases, the scaled sensor, fuel, speed, mileage and coordinate values that commands
 * print, and random finite bit patterns. IntegerText is compared with "%" PRId64 and fixed texts.
 * Further tests cover the speed-unit divisors, the display and compact forms of packed times
 * (out-of-range fields included), and FieldText stopping at a NUL or at the end of the field.
 * Mismatches are counted and only the first ten are reported.
 */
#include "format/number_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "format_test_support.h"

namespace larkway {
namespace {

std::string Printf(const char* format, double value) {
  char buffer[512];
  int n = std::snprintf(buffer, sizeof(buffer), format, value);
  // A negative return from snprintf gives an empty string.
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string PrintfFixed(int precision, double value) {
  char buffer[512];
  int n = std::snprintf(buffer, sizeof(buffer), "%.*f", precision, value);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// Values that stress rounding, notation changes and extremes, and the values
// that the commands actually print (tenths, hundredths, millionths, unit
// conversions of all of them).
std::vector<double> InterestingValues() {
  std::vector<double> v = {0.0,       -0.0,       0.05,        -0.05,        0.15,       0.25,      0.35,
                           1.25,      2.5,        -2.5,        0.125,        0.0625,     1e6,       -1e6,
                           999999.5,  999999.4,   999999.49,   999999.51,    9999995.0,  999995.0,  99999.95,
                           123456789, -123456789, 1e-4,        9.99999e-5,   9.999995e-5, 0.0001,   1e-5,
                           1.5e-5,    1e300,      -1e300,      DBL_MAX,      -DBL_MAX,   DBL_MIN,   5e-324,
                           1e21,      1e15,       0.1,         0.3,          1.0 / 3,    2.0 / 3,   100,
                           1e5,       100000.5,   123456.5,    1234567.5,    0.000123456, 4294967295.0,
                           2147483647.0 / 1e6, -2147483648.0 / 1e6, 62.5 / 1.852, 123456 / 1.852,
                           5000000 / 1.852, 5000000 / 1.6093, 16383 / 10.0, 262143 / 100.0};
  // Every tenth from -3276.8 to 3276.7.
  for (int i = -32768; i <= 32767; ++i) v.push_back(i / 10.0);                   // sensors
  // Fuel hundredths across the 18-bit range, in steps of 7.
  for (int i = 0; i < (1 << 18); i += 7) v.push_back(i / 100.0);                 // fuel
  // Each 14-bit speed in tenths, through both speed divisors.
  for (int i = 0; i < (1 << 14); ++i) {                                          // speed
    v.push_back(i / 10.0 / 1.852);
    v.push_back(i / 10.0 / 1.6093);
  }
  // A fixed seed makes the value set the same on every run.
  std::mt19937_64 random(20200506);
  for (int i = 0; i < 20000; ++i) {
    const auto m = static_cast<uint32_t>(random());
    v.push_back(m / 1.852);                                                       // mileage
    v.push_back(m / 1.6093);
    v.push_back(m / 1000.0);
    v.push_back(m / 1000.0 / 1.852);
    // Reinterpreting the value as signed gives coordinates in millionths, negative ones included.
    v.push_back(static_cast<int32_t>(m) / 1000000.0);                             // coordinates
  }
  // Arbitrary finite doubles of every magnitude.
  while (v.size() < 300000) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (std::isfinite(d)) v.push_back(d);
  }
  return v;
}

const std::vector<double>& Values() {
  // Built once and shared by both comparison tests.
  static const std::vector<double> values = InterestingValues();
  return values;
}

TEST(NumberText, GeneralIsPrintfG) {
  size_t mismatches = 0;
  for (double value : Values()) {
    const std::string expected = Printf("%g", value);
    // The counter rises only on a mismatch, and the short-circuit reports only the first ten.
    if (GeneralText(value) != expected && ++mismatches <= 10)
      ADD_FAILURE() << "value " << Printf("%.17g", value) << ": got " << GeneralText(value) << ", printf gives "
                    << expected;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(NumberText, FixedIsPrintfF) {
  size_t mismatches = 0;
  for (int precision : {6, 1, 0, 3}) {
    for (double value : Values()) {
      const std::string expected = PrintfFixed(precision, value);
      if (FixedText(value, precision) != expected && ++mismatches <= 10)
        ADD_FAILURE() << "%." << precision << "f of " << Printf("%.17g", value) << ": got "
                      << FixedText(value, precision) << ", printf gives " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(NumberText, KnownTexts) {
  // Six significant digits: 2699784 becomes 2.69978 with exponent 6.
  EXPECT_EQ(GeneralText(2699784.0), "2.69978e+06");
  // Exponent -5 switches to e notation with a two-digit exponent, while exponent -4 (0.0001) stays
  // fixed.
  EXPECT_EQ(GeneralText(1e-5), "1e-05");
  EXPECT_EQ(GeneralText(0.0001), "0.0001");
  // Rounding to six digits carries 999999.5 up to 1000000, which moves the exponent to 6.
  EXPECT_EQ(GeneralText(999999.5), "1e+06");
  EXPECT_EQ(GeneralText(123456789), "1.23457e+08");
  EXPECT_EQ(GeneralText(45.2), "45.2");
  EXPECT_EQ(GeneralText(0.0), "0");
  EXPECT_EQ(GeneralText(-0.5), "-0.5");
  EXPECT_EQ(GeneralText(1e300), "1e+300");
  // The double nearest 0.05 lies slightly above it, so it rounds up to 0.1.
  EXPECT_EQ(FixedText(0.05, 1), "0.1");
  // 0.25 is an exact tie, so it is compared with printf rather than with a fixed text.
  EXPECT_EQ(FixedText(0.25, 1), PrintfFixed(1, 0.25));
  EXPECT_EQ(FixedText(-113.123456, 6), "-113.123456");
  EXPECT_EQ(FixedText(90, 1), "90.0");
  // Larger than any fixed buffer would hold at this precision.
  EXPECT_EQ(FixedText(DBL_MAX, 40), PrintfFixed(40, DBL_MAX));
}

TEST(NumberText, IntegerIsPrintfD) {
  const int64_t signedValues[] = {0, 1, -1, 9, 10, -10, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, 123456789};
  for (int64_t v : signedValues) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%" PRId64, v);
    EXPECT_EQ(IntegerText(v), buffer);
  }
  EXPECT_EQ(IntegerText(UINT32_MAX), "4294967295");
  EXPECT_EQ(IntegerText(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(IntegerText(static_cast<int16_t>(-32768)), "-32768");
  // The signedness follows the argument's type: the all-ones 32-bit signed value prints as -1.
  EXPECT_EQ(IntegerText(static_cast<int32_t>(0xFFFFFFFFu)), "-1");
}

TEST(NumberText, SpeedUnitDivisors) {
  // Unit 1 divides by 1.6093, unit 2 divides by 1.852, and any other unit leaves the value
  // unchanged. Exact equality holds because the same division is done.
  EXPECT_EQ(ConvertBySpeedUnit(1.6093, 1), 1.0);
  EXPECT_EQ(ConvertBySpeedUnit(1.852, 2), 1.0);
  EXPECT_EQ(ConvertBySpeedUnit(62.5, 2), 62.5 / 1.852);
  EXPECT_EQ(ConvertBySpeedUnit(62.5, 1), 62.5 / 1.6093);
  for (int unit : {0, 3, -1, 100}) EXPECT_EQ(ConvertBySpeedUnit(62.5, unit), 62.5) << unit;
}

TEST(NumberText, TimeTextsMatchPrintf) {
  using testing::PackTime;
  EXPECT_EQ(FormatTimeDisplay(PackTime(2020, 5, 6, 13, 45, 10)), "2020/05/06 13:45:10");
  EXPECT_EQ(FormatTimeCompact(PackTime(2020, 5, 6, 13, 45, 10)), "20200506134510");
  // A zero word prints as year 2000, month and day 00.
  EXPECT_EQ(FormatTimeDisplay(0), "2000/00/00 00:00:00");
  EXPECT_EQ(FormatTimeCompact(0), "20000000000000");
  // Out-of-range fields are printed as they stand.
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) {
    // The first iteration uses the all-ones word.
    const uint32_t t = i == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(random());
    const int y = 2000 + static_cast<int>(t & 0x3F), mo = (t >> 6) & 0xF, d = (t >> 10) & 0x1F,
              h = (t >> 15) & 0x1F, mi = (t >> 20) & 0x3F, s = (t >> 26) & 0x3F;
    char display[64], compact[64];
    std::snprintf(display, sizeof(display), "%04d/%02d/%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    std::snprintf(compact, sizeof(compact), "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
    ASSERT_EQ(FormatTimeDisplay(t), display) << t;
    ASSERT_EQ(FormatTimeCompact(t), compact) << t;
  }
  // All ones gives year 2000 + 63, month 15, day 31, hour 31, minute 63 and second 63.
  EXPECT_EQ(FormatTimeDisplay(0xFFFFFFFFu), "2063/15/31 31:63:63");
}

TEST(NumberText, FieldTextStopsAtNulOrFieldEnd) {
  const char withNul[8] = {'a', 'b', '\0', 'c', 'd', 'e', 'f', 'g'};
  // Stops at the first NUL. A field with no NUL yields all of its bytes.
  EXPECT_EQ(FieldText(withNul, sizeof(withNul)), "ab");
  const char full[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(FieldText(full, sizeof(full)), "wxyz");
}

}  // namespace
}  // namespace larkway
