// Text helpers shared by every subsystem, for narrow (code page) and wide text.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GNUC__)
#define LARKWAY_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LARKWAY_PRINTF(fmt, args)
#endif

namespace larkway {

// Conversions between wide text and the system's ANSI code page. An empty
// input, or one that cannot be converted, gives one blank " ".
std::string ToAnsi(std::wstring_view text);
std::wstring ToWide(std::string_view text);

// The runs between separators, empty runs included; an empty text gives no
// parts. An empty separator gives the whole text as one part.
std::vector<std::string> Split(std::string_view text, std::string_view separator);
std::vector<std::wstring> Split(std::wstring_view text, std::wstring_view separator);

// Removes blanks, line feeds and carriage returns at both ends, nothing else.
std::string Trim(std::string_view text);
std::wstring Trim(std::wstring_view text);

// Lowers A to Z only.
std::string ToLower(std::string_view text);
std::wstring ToLower(std::wstring_view text);

// A decimal number read like strtoll (leading white space, optional sign,
// stops at the first non-digit), cut to its low 32 bits; `defaultValue` when
// there is no number or it is outside the 64-bit range.
int32_t ParseInt(std::string_view text, int32_t defaultValue);
int32_t ParseInt(std::wstring_view text, int32_t defaultValue);

// printf-style formatting into a string of any length; a failed formatting
// gives empty text. Wide formats take wide strings as %ls.
std::string StringFormat(const char* format, ...) LARKWAY_PRINTF(1, 2);
std::string StringFormatV(const char* format, va_list args);
std::wstring StringFormat(const wchar_t* format, ...);
std::wstring StringFormatV(const wchar_t* format, va_list args);

// Replaces every occurrence of `key`, left to right; text inserted for the key
// is not searched again. An empty key changes nothing.
std::string& ReplaceAll(std::string& text, std::string_view key, std::string_view value);
std::wstring& ReplaceAll(std::wstring& text, std::wstring_view key, std::wstring_view value);

// The text of a fixed-size character field up to its first NUL, never beyond
// the field.
inline std::string_view FieldText(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return std::string_view(field, n);
}

// Copies a device id of at most 31 characters into a 32-byte field, zero
// filled and always NUL-terminated; reads no byte past the first NUL (or past
// the 32nd byte). Longer ids are cut to 31 characters.
void CopyDeviceId(char (&target)[32], const char* source);

}  // namespace larkway
