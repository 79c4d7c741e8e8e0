/*
 * Parses comma-separated device and type lists into ranges and tests ids and codes against them.
 * Device bounds live in fixed 32-byte NUL-terminated fields, so over-long ids are logged and
 * skipped rather than cut short. A list containing <all> sets the flag and leaves no ranges; the
 * match functions look only at the ranges.
 */
#include "config/subscription_lists.h"

#include <cstring>
#include <string>

#include "base/file_log.h"
#include "base/text.h"

namespace larkway {

namespace {

// The field is 32 bytes, which leaves 31 characters for an id since the NUL needs the last byte;
// FitsDeviceField's strict less-than keeps that room.
constexpr size_t kDeviceIdField = sizeof(DeviceRange::first);

bool FitsDeviceField(const std::string& text) { return text.size() < kDeviceIdField; }

void AppendRange(std::vector<DeviceRange>& ranges, const std::string& first, const std::string& last) {
  DeviceRange r;
  // Zeroing first leaves both fields NUL-terminated after at most 31 bytes are copied into each.
  std::memset(&r, 0, sizeof(r));
  std::memcpy(r.first, first.data(), first.size());
  std::memcpy(r.last, last.data(), last.size());
  ranges.push_back(r);
}

void LogSkippedDevicePart(const std::string& part) {
  xFileLog::Instance().Write("Device list entry [%s] skipped: a device id has at most 31 characters.",
                             part.c_str());
}

}  // namespace

void ParseDeviceList(std::string_view text, std::vector<DeviceRange>& ranges, bool& all) {
  ranges.clear();
  all = false;
  for (const std::string& part : Split(text, ",")) {
    std::string t = Trim(part);
    if (t.empty()) continue;
    if (ToLower(t) == "<all>") {
      ranges.clear();
      all = true;
      return;
    }
    if (t.find('-') != std::string::npos) {
      std::vector<std::string> bounds = Split(t, "-");
      if (bounds.size() != 2) continue;
      std::string first = Trim(bounds[0]);
      std::string last = Trim(bounds[1]);
      if (!FitsDeviceField(first) || !FitsDeviceField(last)) {
        LogSkippedDevicePart(t);
        continue;
      }
      AppendRange(ranges, first, last);
    } else {
      if (!FitsDeviceField(t)) {
        LogSkippedDevicePart(t);
        continue;
      }
      AppendRange(ranges, t, t);
    }
  }
}

void ParseTypeList(std::wstring_view text, std::vector<TypeRange>& types, bool& all) {
  types.clear();
  all = false;
  for (const std::wstring& part : Split(text, L",")) {
    if (part.empty()) continue;
    if (ToLower(part) == L"<all>") {
      types.clear();
      all = true;
      return;
    }
    if (part.find(L'-') != std::wstring::npos) {
      std::vector<std::wstring> bounds = Split(part, L"-");
      if (bounds.size() != 2) continue;
      int32_t lo = ParseInt(Trim(bounds[0]), 0);
      int32_t hi = ParseInt(Trim(bounds[1]), -1);
      if (lo <= hi) types.push_back(TypeRange{lo, hi});
    } else {
      int32_t v = ParseInt(part, 0);
      types.push_back(TypeRange{v, v});
    }
  }
}

bool MatchDevice(const std::vector<DeviceRange>& ranges, std::string_view deviceId) {
  const size_t n = deviceId.size();
  for (const DeviceRange& r : ranges) {
    std::string_view first(r.first);
    std::string_view last(r.last);
    // Length is checked before byte order so that ids compare as numbers would: with range
    // 100-999, "55" is too short and "1000" too long, though by bytes alone both sort between
    // "100" and "999".
    if (n >= first.size() && n <= last.size() && first <= deviceId && deviceId <= last) return true;
  }
  return false;
}

bool MatchType(const std::vector<TypeRange>& types, uint32_t code) {
  // The code is reinterpreted as signed, so 0xFFFFFFFF matches a range that contains -1.
  const int32_t v = static_cast<int32_t>(code);
  for (const TypeRange& t : types)
    if (t.lo <= v && v <= t.hi) return true;
  return false;
}

}  // namespace larkway
