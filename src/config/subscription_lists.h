// The device and type lists of a server section: parsing the list texts
// (DeviceIDs, AlarmTypes, TransparentPortDataTypes) into ranges, and matching
// a device id or a type code against them. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace larkway {

// Subscribed device ids from `first` to `last` (one id: both equal). Both are
// NUL-terminated texts of at most 31 characters.
struct DeviceRange {
  char first[32];
  char last[32];
};

// Accepted type codes from `lo` to `hi` inclusive, counted as signed 32-bit
// numbers; a single code has lo == hi.
struct TypeRange {
  int32_t lo;
  int32_t hi;
};

// Parses a device list ("<all>", ids and "first-last" ranges separated by
// commas). Parts are trimmed; "<all>" in any letter case clears the ranges and
// ends parsing with `all` set. Parts or bounds of 32 characters or more cannot
// be device ids: they are skipped and logged.
void ParseDeviceList(std::string_view text, std::vector<DeviceRange>& ranges, bool& all);

// Parses a type list (codes and "lo-hi" ranges separated by commas). Parts are
// not trimmed except for the bounds of a range; "<all>" (any letter case, no
// blanks) clears the list and ends parsing with `all` set. A range of any
// width is kept as one entry; an empty range (lo > hi) adds nothing.
void ParseTypeList(std::wstring_view text, std::vector<TypeRange>& types, bool& all);

// True when the device id falls in one of the ranges: its length lies between
// the lengths of `first` and `last` and it sorts between them as a byte string.
bool MatchDevice(const std::vector<DeviceRange>& ranges, std::string_view deviceId);

// True when the code, read as a signed 32-bit number, is in one of the ranges.
bool MatchType(const std::vector<TypeRange>& types, uint32_t code);

}  // namespace larkway
