/*
 * Checks the text helpers in narrow and wide forms, the ANSI code-page conversions and the console
 * trace prefix. Table-driven tests pass each input as the failure message, so a failing row is
 * named.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/platform.h"

namespace larkway {
namespace {

using Parts = std::vector<std::string>;

// Empty text gives no parts at all, yet text that is only the separator gives two empty ones.
TEST(Text, SplitKeepsEmptyRunsAndGivesNothingForEmptyText) {
  struct Case {
    std::string text, sep;
    Parts parts;
  } cases[] = {
      {"", ",", {}},
      {"a", ",", {"a"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {",", ",", {"", ""}},
      {"1-2-3", "-", {"1", "2", "3"}},
      {"a::b", "::", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.sep), c.parts) << c.text;
  EXPECT_EQ(Split(std::wstring_view(L"x,,y"), L","), (std::vector<std::wstring>{L"x", L"", L"y"}));
}

// Only spaces, CR and LF are stripped; a tab or U+3000 counts as content.
TEST(Text, TrimStripsOnlyBlanksAndLineEnds) {
  EXPECT_EQ(Trim(std::string_view(" \r\n a b \n\r ")), "a b");
  EXPECT_EQ(Trim(std::string_view("\ta\t")), "\ta\t");
  EXPECT_EQ(Trim(std::string_view("   ")), "");
  EXPECT_EQ(Trim(std::wstring_view(L" \u3000x ")), L"\u3000x");
}

// Only A to Z change; @ and [ sit just outside that range.
TEST(Text, ToLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ToLower(std::string_view("<ALL> Zz@[")), "<all> zz@[");
  EXPECT_EQ(ToLower(std::string_view("\xC3\x89")), "\xC3\x89");
  EXPECT_EQ(ToLower(std::wstring_view(L"DevName \u00C9")), L"devname \u00C9");
}

// Parsing is base 10 and cut to the low 32 bits: 4294967297 is 2^32 + 1, so 1; 2147483648 becomes
// INT32_MIN; INT64_MIN has zero low bits. No digits, or a value beyond 64 bits, gives the
// fallback, and 0x10 stops at the x.
TEST(Text, ParseIntFollowsStrtollAndKeepsLow32Bits) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"12", 12},         {"  -7x", -7},          {"+5", 5},
      {"", 99},           {"abc", 99},            {"- 3", 99},
      {"4294967297", 1},  {"2147483648", INT32_MIN}, {"99999999999999999999", 99},
      {"-9223372036854775808", 0}, {"0x10", 0},    {"\t\n 42", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt(std::string_view(c.text), 99), c.expected) << c.text;
    std::wstring wide(c.text, c.text + std::char_traits<char>::length(c.text));
    EXPECT_EQ(ParseInt(std::wstring_view(wide), 99), c.expected) << c.text;
  }
  // A view is read only up to its end.
  EXPECT_EQ(ParseInt(std::string_view("123456").substr(0, 2), 0), 12);
}

TEST(Text, StringFormatHandlesLongTextInBothWidths) {
  std::string longText(5000, 'x');
  EXPECT_EQ(StringFormat("[%s]", longText.c_str()), "[" + longText + "]");
  // 2.25 is exact in binary, so %.1f meets a true tie, and the expected 2.2 is that tie rounded to
  // even.
  EXPECT_EQ(StringFormat("%d|%.1f|%g", 7, 2.25, 1e6), "7|2.2|1e+06");
  std::wstring longWide(5000, L'y');
  EXPECT_EQ(StringFormat(L"<%ls>", longWide.c_str()), L"<" + longWide + L">");
  EXPECT_EQ(StringFormat(L"%04d-%02d", 2020, 5), L"2020-05");
}

// Scanning resumes after each inserted value, so aaa with a replaced by aa ends at six a's instead
// of looping.
TEST(Text, ReplaceAllDoesNotSearchInsertedText) {
  struct Case {
    std::string text, key, value, expected;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"abab", "ab", "b", "bb"},
      {"a,b,,c", ",", "|", "a|b||c"},
      {"xyz", "", "q", "xyz"},
      {"speed", "speed", "speedspeed", "speedspeed"},
      {"", "a", "b", ""},
  };
  for (auto c : cases) EXPECT_EQ(ReplaceAll(c.text, c.key, c.value), c.expected);
  std::wstring w = L"mm:mm";
  EXPECT_EQ(ReplaceAll(w, L"mm", L"05"), L"05:05");
}

TEST(Text, ConversionsGiveOneBlankForEmptyText) {
  EXPECT_EQ(ToAnsi(L""), " ");
  EXPECT_EQ(ToWide(""), L" ");
  EXPECT_EQ(ToAnsi(L"127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ToWide("DeviceID.txt"), L"DeviceID.txt");
}

// Runs in a process whose code page is GBK (see the CMake test entry).
TEST(CodePage, GbkRoundTrip) {
  const std::string cp = platform::AnsiCodePageName();
  if (cp != "GBK" && cp != "CP936") GTEST_SKIP() << "code page is " << cp;
  const std::wstring wide = L"\u8bbe\u5907\u53f7";  // device number
  const std::string gbk = "\xC9\xE8\xB1\xB8\xBA\xC5";
  EXPECT_EQ(ToAnsi(wide), gbk);
  EXPECT_EQ(ToWide(gbk), wide);
}

TEST(Console, TracePrefixLayout) {
  const std::string prefix = ConsoleTracePrefix();
  // [yyyy-mm-dd hh:mm:ss][nnnnn]
  ASSERT_GE(prefix.size(), 29u);
  EXPECT_EQ(prefix[0], '[');
  EXPECT_EQ(prefix[5], '-');
  EXPECT_EQ(prefix[11], ' ');
  EXPECT_EQ(prefix[20], ']');
  EXPECT_EQ(prefix[21], '[');
  EXPECT_EQ(prefix.substr(prefix.size() - 2), "] ");
  EXPECT_EQ(prefix.substr(22, prefix.size() - 24), StringFormat("%05u", platform::CurrentThreadId()));
}

}  // namespace
}  // namespace larkway
