// A sender's subscription lists: parsing and matching. The input is text in
// lines: the device list, then the type list (alarm or data types), then any
// number of device ids, each of which is also read as a type code. The tables
// are checked for their shape and the matches against the matching rule
// written out plainly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "config/subscription_lists.h"

namespace {

using namespace larkway;

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Byte strings compared as unsigned bytes, a shorter text first on a tie.
int Compare(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool ReferenceMatchDevice(const std::vector<DeviceRange>& ranges, std::string_view id) {
  for (const DeviceRange& r : ranges) {
    const std::string_view first(r.first, strnlen(r.first, sizeof(r.first)));
    const std::string_view last(r.last, strnlen(r.last, sizeof(r.last)));
    if (id.size() >= first.size() && id.size() <= last.size() && Compare(first, id) <= 0 &&
        Compare(id, last) <= 0)
      return true;
  }
  return false;
}

bool ReferenceMatchType(const std::vector<TypeRange>& types, uint32_t code) {
  for (const TypeRange& t : types) {
    const auto v = static_cast<int64_t>(static_cast<int32_t>(code));
    if (v >= t.lo && v <= t.hi) return true;
  }
  return false;
}

void CheckDevices(const std::vector<DeviceRange>& ranges, bool all) {
  if (all) LARKWAY_FUZZ_CHECK(ranges.empty());
  for (const DeviceRange& r : ranges) {
    LARKWAY_FUZZ_CHECK(std::memchr(r.first, '\0', sizeof(r.first)) != nullptr);
    LARKWAY_FUZZ_CHECK(std::memchr(r.last, '\0', sizeof(r.last)) != nullptr);
  }
}

void CheckTypes(const std::vector<TypeRange>& types, bool all) {
  if (all) LARKWAY_FUZZ_CHECK(types.empty());
  for (const TypeRange& t : types) LARKWAY_FUZZ_CHECK(t.lo <= t.hi);
}

// Wide text with one character per byte, so that every byte value, NUL
// included, reaches the parser as it is.
std::wstring BytesAsWide(std::string_view bytes) {
  std::wstring text;
  for (char c : bytes) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> lines = Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view deviceText = lines[0];
  const std::string_view typeText = lines.size() > 1 ? lines[1] : std::string_view();

  // The device list as it reaches the sender: converted from wide text.
  std::vector<DeviceRange> raw, converted;
  bool rawAll = false, convertedAll = false;
  ParseDeviceList(deviceText, raw, rawAll);
  CheckDevices(raw, rawAll);
  ParseDeviceList(ToAnsi(ToWide(deviceText)), converted, convertedAll);
  CheckDevices(converted, convertedAll);

  std::vector<TypeRange> types, byteTypes;
  bool typesAll = false, byteTypesAll = false;
  ParseTypeList(platform::AnsiToWideRaw(typeText), types, typesAll);
  CheckTypes(types, typesAll);
  ParseTypeList(BytesAsWide(typeText), byteTypes, byteTypesAll);
  CheckTypes(byteTypes, byteTypesAll);

  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string_view id = lines[i];
    for (std::string_view candidate : {id, id.substr(0, 31)}) {
      LARKWAY_FUZZ_CHECK(MatchDevice(raw, candidate) == ReferenceMatchDevice(raw, candidate));
      LARKWAY_FUZZ_CHECK(MatchDevice(converted, candidate) == ReferenceMatchDevice(converted, candidate));
    }
    uint32_t code = static_cast<uint32_t>(ParseInt(id, 0));
    for (uint32_t c : {code, code + 1, code - 1}) {
      LARKWAY_FUZZ_CHECK(MatchType(types, c) == ReferenceMatchType(types, c));
      LARKWAY_FUZZ_CHECK(MatchType(byteTypes, c) == ReferenceMatchType(byteTypes, c));
    }
  }
  return 0;
}
