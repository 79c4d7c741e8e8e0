/*
 * Turns doubles, integers and packed position times into command texts through std::to_chars, and
 * falls back to the printf family only when the fixed buffer cannot hold the result. The Write
 * functions fill a caller's buffer and return its end, the Append functions add to a string, and
 * the Text and Format functions wrap those in a new string. Time texts unpack the six bit fields
 * once and print each one at a fixed width.
 */
#include "format/number_text.h"

#include "base/text.h"

namespace larkway {

namespace {

// Room for "%.20f" of the largest double (309 integer digits); larger
// precisions fall back to the printf family.
constexpr size_t kFixedRoom = 352;

}  // namespace

char* WriteFixed(char* first, char* last, double value, int precision) {
  // A negative precision returns null, so callers treat it like text that does not fit.
  if (precision < 0) return nullptr;
  auto result = std::to_chars(first, last, value, std::chars_format::fixed, precision);
  return result.ec == std::errc() ? result.ptr : nullptr;
}

void AppendFixed(std::string& out, double value, int precision) {
  char buffer[kFixedRoom];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, precision);
  // A negative precision, or a text longer than kFixedRoom, goes through StringFormat with the
  // same "%.*f" conversion instead.
  if (result.ec == std::errc() && precision >= 0) {
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
    return;
  }
  out += StringFormat("%.*f", precision, value);
}

std::string FixedText(double value, int precision) {
  std::string text;
  AppendFixed(text, value, precision);
  return text;
}

void AppendGeneral(std::string& out, double value) {
  char buffer[32];  // "-1.23457e+308" at most
  // Six significant digits in general form, as with "%g": 12.5 gives "12.5" and 1234567 gives
  // "1.23457e+06".
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
  out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

std::string GeneralText(double value) {
  std::string text;
  AppendGeneral(text, value);
  return text;
}

double ConvertBySpeedUnit(double value, int32_t speedUnit) {
  // Example: 100 km/h gives about 62.14 with unit 1 and about 54.0 with unit 2.
  if (speedUnit == 1) return value / 1.6093;
  if (speedUnit == 2) return value / 1.852;
  return value;
}

namespace {

struct TimeFields {
  unsigned year, month, day, hour, minute, second;
};

TimeFields Unpack(uint32_t t) {
  // Example: year bits 24, month 3, day 15, hour 8, minute 30 and second 45 print "2024/03/15
  // 08:30:45" in display form and "20240315083045" in compact form.
  return {2000 + (t & 0x3F),        (t >> 6) & 0x0F,  (t >> 10) & 0x1F,
          (t >> 15) & 0x1F,         (t >> 20) & 0x3F, (t >> 26) & 0x3F};
}

// Every field but the year is below 100, the year is 2000-2063: fixed widths.
char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

char* Put4(char* p, unsigned v) {
  p = Put2(p, v / 100);
  return Put2(p, v % 100);
}

}  // namespace

char* WriteTimeDisplay(char* first, uint32_t gpsTime) {
  const TimeFields f = Unpack(gpsTime);
  char* p = Put4(first, f.year);
  *p++ = '/';
  p = Put2(p, f.month);
  *p++ = '/';
  p = Put2(p, f.day);
  *p++ = ' ';
  p = Put2(p, f.hour);
  *p++ = ':';
  p = Put2(p, f.minute);
  *p++ = ':';
  return Put2(p, f.second);
}

std::string FormatTimeDisplay(uint32_t gpsTime) {
  char buffer[kTimeDisplaySize];
  return std::string(buffer, WriteTimeDisplay(buffer, gpsTime));
}

void AppendTimeCompact(std::string& out, uint32_t gpsTime) {
  const TimeFields f = Unpack(gpsTime);
  char buffer[14];
  char* p = Put4(buffer, f.year);
  p = Put2(p, f.month);
  p = Put2(p, f.day);
  p = Put2(p, f.hour);
  p = Put2(p, f.minute);
  p = Put2(p, f.second);
  out.append(buffer, static_cast<size_t>(p - buffer));
}

std::string FormatTimeCompact(uint32_t gpsTime) {
  std::string text;
  AppendTimeCompact(text, gpsTime);
  return text;
}

}  // namespace larkway
