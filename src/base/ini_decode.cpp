/*
 * Turns an ini file's bytes into wide text, picking the decoder from the leading byte-order mark,
 * which is stripped: EF BB BF gives UTF-8, FF FE and FE FF give little- and big-endian UTF-16, and
 * anything else, including a file shorter than a mark, goes to the ANSI code page.
 */
#include "base/ini_decode.h"

#include <cstdint>
#include <vector>

#include "base/platform.h"
#include "base/utf8.h"

namespace larkway::ini {
namespace {

// UTF-16 code units from byte pairs; an odd last byte counts as a unit of its
// own. Where wchar_t holds full code points, surrogate pairs are joined.
std::wstring DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::vector<uint16_t> units;
  units.reserve(bytes.size() / 2 + 1);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    if (i + 1 == bytes.size()) {
      units.push_back(first);
      break;
    }
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    // Little-endian 41 00 gives 0x0041, and big-endian 00 41 gives the same unit.
    units.push_back(static_cast<uint16_t>(bigEndian ? (first << 8) | second : (second << 8) | first));
  }
  std::wstring out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    // With a two-byte wchar_t, and for any unpaired surrogate, units pass through unchanged; D83D
    // DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (sizeof(wchar_t) > 2 && u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00)));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

}  // namespace

std::wstring DecodeFile(std::string_view bytes) {
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && byteAt(0) == 0xef && byteAt(1) == 0xbb && byteAt(2) == 0xbf)
    return Utf8ToWide(bytes.substr(3), BrokenUtf8::kAsWindows);
  if (bytes.size() >= 2 && byteAt(0) == 0xff && byteAt(1) == 0xfe) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && byteAt(0) == 0xfe && byteAt(1) == 0xff) return DecodeUtf16(bytes.substr(2), true);
  return platform::AnsiToWideRaw(bytes);
}

}  // namespace larkway::ini
