// The ini reader on arbitrary file bytes. The input is written to a file of
// its own and read back the way the library reads settings: section names,
// texts and integers of sections and keys taken from the file itself and of
// fixed ones, into buffers from one character up to the large-value size.
// Every buffer is allocated at exactly the size passed, so that a write past
// it is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"
#include "base/ini_reader.h"
#include "base/platform.h"
#include "fuzz_support.h"

namespace {

using namespace larkway;

constexpr uint32_t kStringSizes[] = {1, 2, 3, 4, 7, 30, 259, 260, 1024, 65536};
constexpr uint32_t kNameListSizes[] = {0, 1, 2, 3, 5, 16, 1024, 65536};
// Every read loads the file anew; these bounds keep a run near a thousand
// inputs a second.
constexpr size_t kMostSections = 3;
constexpr size_t kMostKeys = 4;
constexpr size_t kMostReads = 12;

struct State {
  fuzz::ScratchFolder folder{"ini"};
  std::wstring file;
  std::unique_ptr<char[]> large = std::make_unique<char[]>(xIniFile::kLargeBufferSize);

  State() { file = platform::FromFsPath(folder.Path() / "profile.ini"); }
};

State& Scratch() {
  static State state;
  return state;
}

// Text to pick key names from, decoded roughly like the reader decodes the
// file (the reader's own decoding is private to it).
std::wstring RoughText(std::string_view bytes) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && ((at(0) == 0xff && at(1) == 0xfe) || (at(0) == 0xfe && at(1) == 0xff))) {
    const bool big = at(0) == 0xfe;
    std::wstring text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<wchar_t>(big ? (at(i) << 8) | at(i + 1) : (at(i + 1) << 8) | at(i)));
    return text;
  }
  return platform::AnsiToWideRaw(bytes);
}

// The part before "=" of the first lines that have one, as written.
std::vector<std::wstring> KeysOf(std::wstring_view text) {
  std::vector<std::wstring> keys;
  size_t pos = 0;
  while (pos < text.size() && keys.size() < kMostKeys) {
    size_t end = text.find_first_of(L"\r\n", pos);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring_view line = text.substr(pos, end - pos);
    size_t eq = line.find(L'=');
    if (eq != std::wstring_view::npos) keys.emplace_back(line.substr(0, eq));
    pos = end + 1;
  }
  return keys;
}

// Names from a section-name list: NUL-separated, ended by an empty name.
std::vector<std::wstring> NamesOf(const wchar_t* list, uint32_t length) {
  std::vector<std::wstring> names;
  size_t pos = 0;
  while (pos < length && names.size() < kMostSections) {
    std::wstring name(list + pos);
    pos += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return text;
}

uint32_t ReadNames(const std::wstring& file, uint32_t size, std::unique_ptr<wchar_t[]>& buffer) {
  buffer.reset(new wchar_t[size]);
  std::wmemset(buffer.get(), static_cast<wchar_t>(0x5a5a), size);
  const uint32_t n = ini::ReadSectionNames(file, buffer.get(), size);
  if (size >= 2) {
    // A list of names closed by one more NUL, cut to fit when too long.
    LARKWAY_FUZZ_CHECK(n <= size - 2);
    LARKWAY_FUZZ_CHECK(buffer[n] == L'\0');
  } else {
    LARKWAY_FUZZ_CHECK(n == 0);
  }
  return n;
}

void ReadOne(const std::wstring& file, const std::wstring& section, const std::wstring& key,
             const std::wstring& defaultValue, uint32_t size, bool withInt) {
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[size]);
  std::wmemset(buffer.get(), static_cast<wchar_t>(0x5a5a), size);
  const uint32_t n = ini::ReadString(file, section, key, defaultValue, buffer.get(), size);
  LARKWAY_FUZZ_CHECK(n < size);
  LARKWAY_FUZZ_CHECK(buffer[n] == L'\0');
  if (withInt) ini::ReadInt(file, section, key, static_cast<int32_t>(n) - 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State& state = Scratch();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::WriteFile(state.folder.Path() / "profile.ini", bytes);
  const std::wstring& file = state.file;

  // Section names into a list of a size chosen by the first byte, then into a
  // large one, which gives the names to ask for.
  const size_t salt = size == 0 ? 0 : data[0];
  std::unique_ptr<wchar_t[]> list;
  ReadNames(file, kNameListSizes[salt % std::size(kNameListSizes)], list);
  const uint32_t listLength = ReadNames(file, 4096, list);
  std::vector<std::wstring> sections = NamesOf(list.get(), listLength);
  if (!sections.empty()) sections.push_back(L" " + Upper(sections.front()) + L"\t");
  sections.emplace_back(salt % 2 ? L"" : L"Settings");

  std::vector<std::wstring> keys = KeysOf(RoughText(bytes));
  if (!keys.empty()) keys.push_back(Upper(keys.front()) + L" ");
  keys.emplace_back(salt % 3 == 0 ? std::wstring(L"a\0b", 3) : std::wstring(salt % 3 == 1 ? L"" : L"Enabled"));

  static const std::wstring kDefaults[] = {L"", L"   ", L"'quoted'", L"\"", L"text  ", std::wstring(300, L'd')};
  // At most kMostReads of the section and key pairs, spread over all of them.
  const size_t pairs = sections.size() * keys.size();
  const size_t step = (pairs + kMostReads - 1) / kMostReads;
  for (size_t p = salt % step; p < pairs; p += step) {
    const size_t t = salt + p;
    ReadOne(file, sections[p / keys.size()], keys[p % keys.size()], kDefaults[t % std::size(kDefaults)],
            kStringSizes[t % std::size(kStringSizes)], t % 2 == 0);
  }

  // The same through the settings object. The large read costs a buffer of
  // four megabytes, so only one input in sixteen makes it.
  const xIniFile ini(file);
  const std::wstring& section = sections.front();
  const std::wstring& key = keys.front();
  ini.GetInt(section, key, -1);
  ini.GetBool(section, key, true);
  ini.GetText(section, key, L"default");
  const std::string narrowSection = platform::WideToAnsiRaw(section);
  const std::string narrowKey = platform::WideToAnsiRaw(key);
  const std::string narrow = ini.GetTextNarrow(narrowSection, narrowKey, "x");
  LARKWAY_FUZZ_CHECK(narrow.size() < 260);
  if (salt % 16 == 0) {
    const uint32_t large = ini.GetTextNarrowLarge(narrowSection, narrowKey, "", state.large.get());
    LARKWAY_FUZZ_CHECK(large < xIniFile::kLargeBufferSize);
    LARKWAY_FUZZ_CHECK(state.large[large] == '\0');
  }
  std::vector<std::wstring> names;
  ini.GetSectionNames(names);
  return 0;
}
