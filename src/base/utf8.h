// UTF-8 text to and from wide text (UTF-16 on Windows, UTF-32 elsewhere): the
// one decoder of the library, for the database connection's text and for ini
// files written in UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace larkway {

// What becomes of bytes that do not form a well-formed sequence (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or a
// value above U+10FFFF). Each broken piece becomes one U+FFFD; the two ways
// differ in how many bytes make up a piece.
enum class BrokenUtf8 {
  // Every byte that does not start a well-formed sequence is a piece of its
  // own; decoding goes on at the next byte.
  kEachByte,
  // As the Windows UTF-8 conversion takes them: the lead byte and the bytes
  // after it that could still have continued the sequence are one piece, and a
  // sequence cut short by the end of the text takes the rest of the text with
  // it.
  kAsWindows,
};

// Wide text to UTF-8. An unpaired surrogate or a value outside Unicode
// becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// UTF-8 to wide text; broken sequences become U+FFFD as `broken` says.
std::wstring Utf8ToWide(std::string_view text, BrokenUtf8 broken = BrokenUtf8::kEachByte);

}  // namespace larkway
