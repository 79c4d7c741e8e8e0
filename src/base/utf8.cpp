#include "base/utf8.h"

#include <cstdint>

namespace larkway {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// What DecodeSequence gives for a broken sequence: above any code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendWide(std::wstring& out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(c));
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One multi-byte sequence whose lead byte `lead` has been taken; `i` is the
// position after it. Returns the code point, or kInvalid for a broken
// sequence. `i` ends after the bytes the Windows conversion takes as one piece:
// for a sequence cut short by the end of the text that is the rest of the text,
// otherwise the lead and every continuation byte that still fitted.
char32_t DecodeSequence(unsigned char lead, std::string_view bytes, size_t& i) {
  const unsigned trail = lead >= 0xF0 ? (lead <= 0xF4 ? 3 : 0) : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
  if (trail == 0) return kInvalid;
  if (bytes.size() - i < trail) {
    // Cut short by the end of the text: the rest goes with it.
    i = bytes.size();
    return kInvalid;
  }
  static constexpr unsigned char kLeadMask[4] = {0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = lead & kLeadMask[trail];
  auto next = [&](char32_t& bits) {
    bits = static_cast<unsigned char>(bytes[i]) ^ 0x80u;
    return bits < 0x40;
  };
  char32_t bits = 0;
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
    if (cp >= (0xD800 >> 6) && cp <= (0xDFFF >> 6)) return kInvalid;  // surrogate
  }
  if (!next(bits)) return kInvalid;
  cp = (cp << 6) | bits;
  ++i;
  if (cp < 0x80) return kInvalid;
  return cp;
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      c &= 0xFFFF;
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
        const char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    if (IsSurrogate(c) || c > 0x10FFFF) c = kReplacement;
    AppendUtf8(out, c);
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view text, BrokenUtf8 broken) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    size_t end = i + 1;
    const char32_t cp = DecodeSequence(lead, text, end);
    if (cp == kInvalid) {
      AppendWide(out, kReplacement);
      i = broken == BrokenUtf8::kAsWindows ? end : i + 1;
      continue;
    }
    AppendWide(out, cp);
    i = end;
  }
  return out;
}

}  // namespace larkway
