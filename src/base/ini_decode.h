// The text of an ini file from its bytes, decoded as a whole the way the
// Windows profile functions decode it:
// - UTF-8 after the bytes EF BB BF. Invalid UTF-8 becomes U+FFFD; a sequence
//   cut short by the end of the file swallows the rest of the file.
// - UTF-16 after FF FE (little-endian) or FE FF (big-endian).
// - Otherwise the ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace larkway::ini {

std::wstring DecodeFile(std::string_view bytes);

}  // namespace larkway::ini
