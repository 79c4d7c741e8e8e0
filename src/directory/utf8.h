// UTF-8 text as the database connection speaks it, to and from wide text.
#pragma once

#include <string>
#include <string_view>

namespace larkway {

// Wide text (UTF-16 on Windows, UTF-32 elsewhere) to UTF-8. An unpaired
// surrogate or a value outside Unicode becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// UTF-8 to wide text. Every byte that does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) becomes one
// U+FFFD.
std::wstring Utf8ToWide(std::string_view text);

}  // namespace larkway
