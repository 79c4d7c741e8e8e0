// UTF-8 to and from wide text, with both ways of taking broken input.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace larkway {
namespace {

TEST(Utf8, RoundTrips) {
  for (const std::wstring& text : {std::wstring(), std::wstring(L"plain"), std::wstring(L"\u00e9\u00df"),
                                   std::wstring(L"\u4eac\u6d25\uffff"), std::wstring(L"\U0001F69A truck")}) {
    EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
    EXPECT_EQ(Utf8ToWide(WideToUtf8(text), BrokenUtf8::kAsWindows), text);
  }
  EXPECT_EQ(WideToUtf8(L"\u4eac"), "\xe4\xba\xac");
  EXPECT_EQ(WideToUtf8(L"\U0001F69A"), "\xf0\x9f\x9a\x9a");
}

TEST(Utf8, BrokenSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::wstring eachByte;   // BrokenUtf8::kEachByte, the default
    std::wstring asWindows;  // BrokenUtf8::kAsWindows
  };
  for (const Case& c : {
           Case{"a\x80z", L"a\ufffdz", L"a\ufffdz"},                      // stray continuation byte
           Case{"\xe4\xba", L"\ufffd\ufffd", L"\ufffd"},                  // cut short at the end
           Case{"ab\xf0\x9f\x9a", L"ab\ufffd\ufffd\ufffd", L"ab\ufffd"},  // the end takes the rest
           Case{"\xe4zz", L"\ufffdzz", L"\ufffdzz"},                      // cut short by a letter
           Case{"\xf0\x9f\x9az", L"\ufffd\ufffd\ufffdz", L"\ufffdz"},     // later, by a letter
           Case{"\xc0\xaf", L"\ufffd\ufffd", L"\ufffd\ufffd"},            // overlong
           Case{"\xe0\x80\xaf", L"\ufffd\ufffd\ufffd", L"\ufffd\ufffd"},  // overlong, three bytes
           Case{"\xf0\x80\x80\x80", L"\ufffd\ufffd\ufffd\ufffd", L"\ufffd\ufffd\ufffd"},  // overlong, four
           Case{"\xed\xa0\x80", L"\ufffd\ufffd\ufffd", L"\ufffd\ufffd"},                  // surrogate
           Case{"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd", L"\ufffd\ufffd\ufffd"},  // above U+10FFFF
           Case{"\xf5\x80", L"\ufffd\ufffd", L"\ufffd\ufffd"},                            // lead above U+10FFFF
           Case{"\xff", L"\ufffd", L"\ufffd"},
       }) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.eachByte) << c.utf8;
    EXPECT_EQ(Utf8ToWide(c.utf8, BrokenUtf8::kEachByte), c.eachByte) << c.utf8;
    EXPECT_EQ(Utf8ToWide(c.utf8, BrokenUtf8::kAsWindows), c.asWindows) << c.utf8;
  }
}

}  // namespace
}  // namespace larkway
