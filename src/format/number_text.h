// Number and time texts of the upstream commands. Every text is byte for byte
// what the matching printf conversion prints in the "C" locale; std::to_chars
// does the work, so no locale, stream or format string is involved.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace larkway {

// Integer text: plain decimal, a minus sign for negative values ("%d", "%u").
template <std::integral T>
void AppendInteger(std::string& out, T value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

template <std::integral T>
std::string IntegerText(T value) {
  std::string text;
  AppendInteger(text, value);
  return text;
}

// Fixed text: printf "%.<precision>f" (the commands use 6 and 1 decimals).
// WriteFixed writes into [first, last) and returns the end of the text, or
// null when it does not fit.
char* WriteFixed(char* first, char* last, double value, int precision);
void AppendFixed(std::string& out, double value, int precision);
std::string FixedText(double value, int precision);

// General text: printf "%g", i.e. six significant digits, trailing zeros and
// point dropped, exponent form (at least two exponent digits) below 1e-4 and
// from 1e6 up. This is what an output stream with default settings prints.
void AppendGeneral(std::string& out, double value);
std::string GeneralText(double value);

// Speeds (km/h) and distances (km or m) in the sender's unit: 1 divides by
// 1.6093 (miles), 2 by 1.852 (nautical miles), any other value keeps them.
double ConvertBySpeedUnit(double value, int32_t speedUnit);

// The packed position time: bits 0-5 year - 2000, 6-9 month, 10-14 day,
// 15-19 hour, 20-25 minute, 26-31 second, printed without range checks.
// Display: "%04d/%02d/%02d %02d:%02d:%02d"; compact: "%04d%02d%02d%02d%02d%02d".
std::string FormatTimeDisplay(uint32_t gpsTime);
constexpr size_t kTimeDisplaySize = 19;
char* WriteTimeDisplay(char* first, uint32_t gpsTime);  // writes kTimeDisplaySize bytes
std::string FormatTimeCompact(uint32_t gpsTime);
void AppendTimeCompact(std::string& out, uint32_t gpsTime);

}  // namespace larkway
