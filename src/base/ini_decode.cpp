#include "base/ini_decode.h"

#include <cstdint>
#include <vector>

#include "base/platform.h"

namespace larkway::ini {
namespace {

void AppendCodePoint(std::wstring& out, uint32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xd800 | (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xdc00 | (cp & 0x3ff)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(cp));
}

// One multi-byte sequence whose lead byte `lead` has been taken; `i` is the
// position after it. Returns the code point, or a value above 0x10FFFF for an
// invalid sequence. The bytes that belong to a broken sequence are consumed the
// way the Windows UTF-8 conversion consumes them, so that the number of U+FFFD
// characters matches.
uint32_t DecodeUtf8Sequence(unsigned char lead, std::string_view bytes, size_t& i) {
  constexpr uint32_t kInvalid = 0xffffffff;
  const unsigned trail = lead >= 0xf0 ? (lead <= 0xf4 ? 3 : 0) : lead >= 0xe0 ? 2 : lead >= 0xc2 ? 1 : 0;
  if (trail == 0) return kInvalid;
  if (bytes.size() - i < trail) {
    // Cut short by the end of the text: the rest goes with it.
    i = bytes.size();
    return kInvalid;
  }
  static constexpr unsigned char kLeadMask[4] = {0x7f, 0x1f, 0x0f, 0x07};
  uint32_t cp = lead & kLeadMask[trail];
  auto next = [&](uint32_t& bits) {
    bits = static_cast<unsigned char>(bytes[i]) ^ 0x80u;
    return bits < 0x40;
  };
  uint32_t bits = 0;
  if (trail == 3) {
    if (!next(bits)) return kInvalid;
    cp = (cp << 6) | bits;
    ++i;
    if (cp < 0x10) return kInvalid;  // overlong four-byte form
  }
  if (trail >= 2) {
    if (!next(bits)) return kInvalid;
    cp = (cp << 6) | bits;
    if (cp >= (0x110000 >> 6)) return kInvalid;  // beyond U+10FFFF; this byte is not taken
    ++i;
    if (cp < 0x20) return kInvalid;                                  // overlong three-byte form
    if (cp >= (0xd800 >> 6) && cp <= (0xdfff >> 6)) return kInvalid;  // surrogate
  }
  if (!next(bits)) return kInvalid;
  cp = (cp << 6) | bits;
  ++i;
  if (cp < 0x80) return kInvalid;
  return cp;
}

std::wstring DecodeUtf8(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i++]);
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      continue;
    }
    const uint32_t cp = DecodeUtf8Sequence(c, bytes, i);
    AppendCodePoint(out, cp <= 0x10ffff ? cp : 0xfffd);
  }
  return out;
}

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
    units.push_back(static_cast<uint16_t>(bigEndian ? (first << 8) | second : (second << 8) | first));
  }
  std::wstring out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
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
    return DecodeUtf8(bytes.substr(3));
  if (bytes.size() >= 2 && byteAt(0) == 0xff && byteAt(1) == 0xfe) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && byteAt(0) == 0xfe && byteAt(1) == 0xff) return DecodeUtf16(bytes.substr(2), true);
  return platform::AnsiToWideRaw(bytes);
}

}  // namespace larkway::ini
