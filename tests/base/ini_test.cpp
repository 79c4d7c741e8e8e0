/*
 * Tests that xIniFile, the portable ini reader (ini::ReadString, ReadInt, ReadSectionNames and
 * ini::Document) and the platform's profile calls give the same answers. A table of cases from
 * Cases() is written into a TempFolder, and each case is read three ways: ThroughIniFile,
 * ThroughReader and ThroughProfileCalls. Each route turns its answer into one wide string that is
 * compared with IniCase::expected. A second test builds random files from a fixed seed and
 * compares the results and whole output buffers, including the untouched '#' tail. The remaining
 * tests check that xIniFile parses once when made, that lookups in a large file stay fast, that
 * text is read in a GBK code page, and that the path helpers behave as expected, with
 * ScopedEnvironment overriding modulePath.
 */
#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/ini_reader.h"
#include "base/platform.h"

namespace larkway {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A folder of its own under the system's temporary folder, removed afterwards.
// Every file gets a name of its own: the Windows profile functions keep recently
// read files in a cache.
class TempFolder {
 public:
  // The name joins the thread id, the boot tick and a process-wide atomic serial. Two folders made
  // by one thread in the same millisecond therefore still differ, and concurrent constructions
  // never take the same serial.
  TempFolder() {
    static std::atomic<int> serial{0};
    path_ = fs::temp_directory_path() / ("larkway_ini_" + std::to_string(platform::CurrentThreadId()) + "_" +
                                         std::to_string(platform::BootTickMs()) + "_" + std::to_string(serial++));
    // This overload throws on failure, so a test stops before it writes into a folder that is not
    // there.
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal, such as a file still open, from throwing out
    // of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Copies are forbidden because two objects would each remove the same folder in their
  // destructors.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& Path() const { return path_; }
  // This is the wide form of the path that xIniFile, the reader and the profile calls take.
  std::wstring Wide() const { return platform::FromFsPath(path_); }
  std::wstring Child(const std::string& name) const { return platform::FromFsPath(path_ / name); }

  // Binary mode writes CR, LF, NUL and byte-order marks exactly as given. An existing file of that
  // name is truncated, which ReadsTheFileOnceWhenMade relies on to replace a file under an open
  // xIniFile.
  std::wstring Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return Child(name);
  }

 private:
  fs::path path_;
};

// The mark is FE FF for big-endian and FF FE for little-endian, and each character adds its low 16
// bits. For example, U+4E2D becomes the bytes 2D 4E in little-endian order and 4E 2D in big-endian
// order.
std::string Utf16(const std::wstring& text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (wchar_t c : text) {
    const char lo = static_cast<char>(c & 0xff);
    const char hi = static_cast<char>((c >> 8) & 0xff);
    bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return bytes;
}

// Narrow and Widen pass text through the platform's raw Ansi conversions, so narrow calls are fed
// and checked with the same characters as wide ones.
std::string Narrow(const std::wstring& text) { return platform::WideToAnsiRaw(text); }
std::wstring Widen(const std::string& text) { return platform::AnsiToWideRaw(text); }

// The separator goes only between names. An empty list gives an empty string and one name gives
// just that name, which is the form the expected values use.
std::wstring Join(const std::vector<std::wstring>& names) {
  std::wstring joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? L"|" : L"") + names[i];
  return joined;
}

// ---- one table of cases, read through xIniFile and through the reader -----------

enum class Call { kInt, kBool, kText, kNarrow, kNarrowLarge, kNames };
// Where the file is: written from `content`, not there in an existing folder,
// in a folder that does not exist, or a folder instead of a file.
enum class Where { kFile, kNoFile, kNoFolder, kFolder };

// One row of the table: the call to make, the file content or place, the lookup names, a default,
// and the expected answer as text.
struct IniCase {
  std::string label;
  std::string content;
  Call call;
  std::wstring section, key;
  std::wstring defaultText;
  // This holds the default for both kInt and kBool. For kBool, any nonzero value means true.
  int32_t defaultNumber = 0;
  std::wstring expected;  // numbers in decimal, booleans as true/false, names joined by "|"
  Where where = Where::kFile;
};

// The expected number is stored as decimal text, so every call kind is compared as a string.
IniCase Int(std::string label, std::string content, std::wstring section, std::wstring key, int32_t def,
            int32_t expected) {
  return {std::move(label), std::move(content), Call::kInt, std::move(section), std::move(key), L"", def,
          std::to_wstring(expected)};
}
// The section is fixed to "S", and the boolean default is stored as 1 or 0 in defaultNumber.
IniCase Bool(std::string label, std::string content, std::wstring key, bool def, bool expected) {
  return {std::move(label), std::move(content), Call::kBool, L"S", std::move(key), L"", def ? 1 : 0,
          expected ? L"true" : L"false"};
}
// The optional where lets a text case read a missing file, a path in a missing folder, or a
// folder.
IniCase Text(std::string label, std::string content, std::wstring section, std::wstring key, std::wstring def,
             std::wstring expected, Where where = Where::kFile) {
  return {std::move(label), std::move(content), Call::kText,  std::move(section), std::move(key),
          std::move(def),   0,                  std::move(expected), where};
}
// The section is always "S". Passing kNarrowLarge instead of kNarrow sends the same row through
// the large-buffer narrow call.
IniCase NarrowText(std::string label, std::string content, std::wstring key, std::wstring def,
                   std::wstring expected, Call call = Call::kNarrow) {
  return {std::move(label), std::move(content), call, L"S", std::move(key), std::move(def), 0, std::move(expected)};
}
// Section, key and default are left empty because listing section names uses none of them.
IniCase Names(std::string label, std::string content, std::vector<std::wstring> expected,
              Where where = Where::kFile) {
  return {std::move(label), std::move(content), Call::kNames, L"", L"", L"", 0, Join(expected), where};
}

// Deterministic bytes of every value, none of them a byte-order mark at the start.
std::string Junk(size_t size) {
  // Each byte is bits 16 to 23 of a linear congruential state with a fixed seed, so every run
  // writes the same junk. The size must be at least one because the first byte is overwritten.
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  // Starting with 'x' keeps the file from opening with a UTF-8 or UTF-16 mark, so it is read as
  // code-page text.
  bytes[0] = 'x';
  return bytes;
}

std::vector<IniCase> Cases() {
  // The settings text has CR LF line ends, blanks around values and a section name containing a
  // blank; several cases share it.
  const std::string settings =
      "; liblarkway_client.ini\r\n"
      "[Settings]\r\n"
      "CacheSize=2000\r\n"
      "SubscribeJT808 = 1 \r\n"
      "[Server One]\r\n"
      "Enabled=1\r\n"
      "Server=  10.1.2.3  \r\n";
  // to_string(100 + i).substr(1) gives i as two digits, for example 7 gives "107" and then "07".
  // The names therefore run from section00 to section99, nine characters each.
  const std::string hundredNames = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "[section" + std::to_string(100 + i).substr(1) + "]\nk=1\n";
    return text + "[abcdefghijklmnopqrstuvwxyz]\n[zz]\n";
  }();
  std::vector<std::wstring> hundredNamesExpected;
  for (int i = 0; i < 100; ++i) hundredNamesExpected.push_back(L"section" + std::to_wstring(100 + i).substr(1));
  // 100 names of 9 characters fill 1000 of the 1023 usable characters; the
  // next name is cut to what is left before the closing NULs, the rest is lost.
  hundredNamesExpected.push_back(L"abcdefghijklmnopqrstuv");

  // A case's position in this list gives its file name case<i>.ini, so inserting a case renames
  // the files after it without changing any result.
  return {
      // Booleans: only the integer 1 is true.
      Bool("bool 1", "[S]\nb=1\n", L"b", false, true),
      Bool("bool 1 with blanks", "[S]\nb =  1  \n", L"b", false, true),
      Bool("bool 2", "[S]\nb=2\n", L"b", true, false),
      Bool("bool yes", "[S]\nb=yes\n", L"b", true, false),
      Bool("bool true", "[S]\nb=true\n", L"b", true, false),
      Bool("bool 0", "[S]\nb=0\n", L"b", true, false),
      Bool("bool missing, default true", "[S]\n", L"b", true, true),
      Bool("bool missing, default false", "[S]\n", L"b", false, false),
      Bool("bool empty value gives the default", "[S]\nb=\n", L"b", true, true),

      // Integers.
      Int("int plain", settings, L"Settings", L"CacheSize", 1000, 2000),
      Int("int blanks around", settings, L"Settings", L"SubscribeJT808", 0, 1),
      Int("int negative", "[S]\nn=-5\n", L"S", L"n", 0, -5),
      Int("int plus", "[S]\nn=+7\n", L"S", L"n", 0, 7),
      Int("int quoted", "[S]\nn=\" 42\"\n", L"S", L"n", 0, 42),
      Int("int leading zero is decimal", "[S]\nn=017\n", L"S", L"n", 0, 17),
      Int("int 0x prefix", "[S]\nn=0x1F\n", L"S", L"n", 0, 31),
      Int("int 0X is not a prefix", "[S]\nn=0X1F\n", L"S", L"n", 9, 0),
      Int("int 0b prefix", "[S]\nn=0b101\n", L"S", L"n", 0, 5),
      Int("int 0o prefix", "[S]\nn=0o17\n", L"S", L"n", 0, 15),
      Int("int negative hex", "[S]\nn=-0x10\n", L"S", L"n", 0, -16),
      Int("int trailing garbage", "[S]\nn=12abc\n", L"S", L"n", 0, 12),
      Int("int non-numeric", "[S]\nn=abc\n", L"S", L"n", 77, 0),
      Int("int blank after sign", "[S]\nn=- 5\n", L"S", L"n", 77, 0),
      Int("int empty value", "[S]\nn=\n", L"S", L"n", 77, 77),
      Int("int empty quotes", "[S]\nn=\"\"\n", L"S", L"n", 77, 77),
      Int("int missing key", "[S]\n", L"S", L"n", 77, 77),
      Int("int missing section", "[S]\nn=1\n", L"T", L"n", -3, -3),
      Int("int wraps at 32 bits", "[S]\nn=4294967295\n", L"S", L"n", 0, -1),
      Int("int wraps to zero", "[S]\nn=4294967296\n", L"S", L"n", 7, 0),
      Int("int 2^31", "[S]\nn=2147483648\n", L"S", L"n", 0, INT32_MIN),
      Int("int only 29 characters count", "[S]\nn=000000000000000000000000000012345\n", L"S", L"n", 0, 1),

      // Texts: trimming, quotes, the 258-character cut, defaults.
      Text("text trimmed", settings, L"Server One", L"Server", L"127.0.0.1", L"10.1.2.3"),
      Text("text inner blanks kept", "[S]\n  k  =  v \t v  \n", L"S", L"k", L"", L"v \t v"),
      Text("text names looked up trimmed", "[S]\nk=v\n", L" S\t", L" k ", L"", L"v"),
      Text("text first = splits", "[S]\na=b=c\n", L"S", L"a", L"", L"b=c"),
      Text("text 300 characters cut to 258", "[S]\nk=" + std::string(300, 'x') + "\n", L"S", L"k", L"",
           std::wstring(258, L'x')),
      Text("text quoted 300 characters cut to 258", "[S]\nk='" + std::string(298, 'y') + "'\n", L"S", L"k", L"",
           std::wstring(258, L'y')),
      Text("text quoted 257 characters", "[S]\nk='" + std::string(257, 'w') + "'\n", L"S", L"k", L"",
           std::wstring(257, L'w')),
      // The closing quote falls just outside the buffer, and the last character
      // kept is dropped in its place.
      Text("text quoted 258 characters lose one", "[S]\nk='" + std::string(258, 'z') + "'\n", L"S", L"k", L"",
           std::wstring(257, L'z')),
      Text("text double quotes", "[S]\nk=\"abc\"\n", L"S", L"k", L"", L"abc"),
      Text("text single quotes", "[S]\nk='abc'\n", L"S", L"k", L"", L"abc"),
      Text("text quotes keep inner blanks", "[S]\nk=\" a \"\n", L"S", L"k", L"", L" a "),
      Text("text mixed quotes stay", "[S]\nk=\"abc'\n", L"S", L"k", L"", L"\"abc'"),
      Text("text lone quote stays", "[S]\nk=\"\n", L"S", L"k", L"", L"\""),
      Text("text empty quotes", "[S]\nk=\"\"\n", L"S", L"k", L"d", L""),
      Text("text inner quotes stay", "[S]\nk=x\"y\"\n", L"S", L"k", L"", L"x\"y\""),
      Text("text empty value is not the default", "[S]\nk=\n", L"S", L"k", L"d", L""),
      Text("text missing key", "[S]\n", L"S", L"k", L"dflt", L"dflt"),
      Text("text default loses trailing blanks", "[S]\n", L"S", L"k", L"ab  ", L"ab"),
      Text("text default of blanks keeps one", "[S]\n", L"S", L"k", L"   ", L" "),
      Text("text default keeps leading blanks and tabs", "[S]\n", L"S", L"k", L"  x\t ", L"  x\t"),
      Text("text default loses its quotes", "[S]\n", L"S", L"k", L"'q'", L"q"),
      Text("text missing file: quotes removed", "", L"S", L"k", L"'q'", L"q", Where::kNoFile),
      Text("text missing folder: default as it stands", "", L"S", L"k", L"'q'  ", L"'q'", Where::kNoFolder),
      Text("text folder: default as it stands", "", L"S", L"k", L"'q'", L"'q'", Where::kFolder),

      // Section and key names.
      Text("section case", settings, L"SETTINGS", L"cachesize", L"", L"2000"),
      Text("section name with blank", settings, L"server one", L"ENABLED", L"", L"1"),
      Text("section header trimmed", "[ \tSpaced\t ]\nk=1\n", L"Spaced", L"k", L"", L"1"),
      Text("section name up to the last ]", "[a]b]\nk=1\n", L"a]b", L"k", L"", L"1"),
      Text("text after ] ignored", "[a] junk\nk=1\n", L"a", L"k", L"", L"1"),
      Text("[ without ] is a key line", "[a]\n[b=2\n", L"a", L"[b", L"", L"2"),
      // Only A to Z are matched without regard to case.
      Text("non-ASCII names match exactly", "\xEF\xBB\xBF[\xC3\x89t\xC3\xA9]\nk=1\n", L"\u00c9t\u00e9", L"K", L"d",
           L"1"),
      Text("non-ASCII names keep their case", "\xEF\xBB\xBF[\xC3\x89t\xC3\xA9]\nk=1\n", L"\u00c9T\u00c9", L"k", L"d",
           L"d"),
      Text("duplicate key: first wins", "[S]\nk=1\nK=2\n", L"S", L"k", L"", L"1"),
      Text("duplicate section: only the first is searched", "[S]\nk=1\n[s]\nj=2\n", L"S", L"j", L"d", L"d"),
      Text("duplicate section: first wins", "[S]\nk=1\n[s]\nk=2\n", L"s", L"k", L"d", L"1"),
      Text("line without = gives the default", "[S]\nk\n", L"S", L"k", L"d", L"d"),
      Text("line without = hides a later key", "[S]\nk\nk=2\n", L"S", L"k", L"d", L"d"),
      Text("comment lines do not hide keys", "[S]\n;k=1\n#k=2\nk=3\n", L"S", L"k", L"", L"3"),
      Text("comment lines are keys themselves", "[S]\n;k=1\n", L"S", L";k", L"", L"1"),
      Text("keys before the first section", "k=top\n[S]\nk=s\n", L"", L"k", L"", L"top"),
      Text("key with empty name", "[S]\n=e\n", L"S", L"", L"", L"e"),

      // Encodings and line ends.
      Text("UTF-8 with BOM", "\xEF\xBB\xBF[S]\r\nk=\xC3\xA9t\xC3\xA9\r\n", L"S", L"k", L"", L"\u00e9t\u00e9"),
      Text("UTF-8 invalid bytes", "\xEF\xBB\xBF[S]\nk=a\x80z\xE4\xB8z\xC0\xAFz\n", L"S", L"k", L"",
           L"a\ufffdz\ufffdz\ufffd\ufffdz"),
      Text("UTF-8 cut at the end", "\xEF\xBB\xBF[S]\nk=ab\xE4", L"S", L"k", L"", L"ab\ufffd"),
      Text("UTF-16LE with BOM", Utf16(L"[S]\r\nk=\u00e9t\u00e9\u4e2d\r\n", false), L"S", L"k", L"",
           L"\u00e9t\u00e9\u4e2d"),
      Text("UTF-16BE with BOM", Utf16(L"[S]\r\nk=\u00e9t\u00e9\u4e2d\r\n", true), L"S", L"k", L"",
           L"\u00e9t\u00e9\u4e2d"),
      Text("UTF-16 without BOM is not UTF-16", Utf16(L"[S]\r\nk=v\r\n", false).substr(2), L"S", L"k", L"d", L"d"),
      Text("CR LF", "[S]\r\nk=crlf\r\nj=2\r\n", L"S", L"k", L"", L"crlf"),
      Text("CR only", "[S]\rk=cr\rj=2\r", L"S", L"j", L"", L"2"),
      Text("no line end at the end", "[S]\nk=end", L"S", L"k", L"", L"end"),
      Text("blanks of the file", "[S]\n\x1a\vk\f=\x1a v\t\n", L"S", L"k", L"", L"v"),
      Text("NUL ends a value", "[S]\nk=ab\0cd\nj=2\n"s, L"S", L"k", L"", L"ab"),
      Text("NUL ends a key name", "[S]\nk\0x=1\n"s, L"S", L"k", L"", L"1"),
      Text("binary junk, then a section", Junk(65536) + "\n[S]\nk=v\n", L"S", L"k", L"d", L"v"),
      Text("huge line", "[S]\nbig=" + std::string(2000000, 'a') + "\nk=after\n", L"S", L"big", L"",
           std::wstring(258, L'a')),
      Text("after a huge line", "[S]\nbig=" + std::string(2000000, 'a') + "\nk=after\n", L"S", L"k", L"", L"after"),
      Text("empty file", "", L"S", L"k", L"'d'", L"d"),

      // Narrow texts.
      NarrowText("narrow value", "[S]\nIP= 10.0.0.5 \n", L"IP", L"127.0.0.1", L"10.0.0.5"),
      NarrowText("narrow default", "[S]\n", L"IP", L"127.0.0.1", L"127.0.0.1"),
      NarrowText("narrow 300 characters cut to 258", "[S]\nk=" + std::string(300, 'n') + "\n", L"k", L"",
                 std::wstring(258, L'n')),
      NarrowText("narrow large 5000 characters", "[S]\nids=" + std::string(5000, '7') + "\n", L"ids", L"",
                 std::wstring(5000, L'7'), Call::kNarrowLarge),
      NarrowText("narrow large cut at 1048574", "[S]\nids=" + std::string(1100000, '1') + "\n", L"ids", L"",
                 std::wstring(1048574, L'1'), Call::kNarrowLarge),
      NarrowText("narrow large default", "[S]\n", L"ids", L" ", L" ", Call::kNarrowLarge),

      // Section names.
      Names("names in file order", settings, {L"Settings", L"Server One"}),
      Names("names: duplicates kept, empty dropped, trimmed",
            "k=0\n[b]\n[a]\n[B]\n[]\n[ ]\n[ c ]\n[d]x]\n[e\n", {L"b", L"a", L"B", L"c", L"d]x"}),
      Names("names: NUL ends a name", "[T\0U]\n[V]\n"s, {L"T", L"V"}),
      Names("names of UTF-16 file", Utf16(L"[\u4e2d]\r\n[b]\r\n", false), {L"\u4e2d", L"b"}),
      Names("names cut at 1024 characters", hundredNames, hundredNamesExpected),
      Names("names of empty file", "", {}),
      Names("names of missing file", "", {}, Where::kNoFile),
      Names("names of a folder", "", {}, Where::kFolder),
  };
}

// A fresh xIniFile is built for each case, and its answer is put into the same text form as
// IniCase::expected.
std::wstring ThroughIniFile(const IniCase& c, const std::wstring& path) {
  const xIniFile ini(path);
  switch (c.call) {
    case Call::kInt:
      return std::to_wstring(ini.GetInt(c.section, c.key, c.defaultNumber));
    case Call::kBool:
      // Any nonzero defaultNumber is passed as the default true.
      return ini.GetBool(c.section, c.key, c.defaultNumber != 0) ? L"true" : L"false";
    case Call::kText:
      return ini.GetText(c.section, c.key, c.defaultText);
    case Call::kNarrow:
      // Section, key and default are narrowed, and the answer is widened back, so the same wide
      // expectation serves the narrow call.
      return Widen(ini.GetTextNarrow(Narrow(c.section), Narrow(c.key), Narrow(c.defaultText)));
    case Call::kNarrowLarge: {
      // The extra zeroed element keeps buffer.data() terminated even when kLargeBufferSize
      // characters are written. The returned count must then match the length up to the first NUL.
      std::vector<char> buffer(xIniFile::kLargeBufferSize + 1, '\0');
      const uint32_t n = ini.GetTextNarrowLarge(Narrow(c.section), Narrow(c.key), Narrow(c.defaultText), buffer.data());
      const std::string text(buffer.data());
      EXPECT_EQ(n, text.size()) << c.label;
      return Widen(text);
    }
    case Call::kNames: {
      // The vector is seeded with "stale", so an append instead of a replace would show up both in
      // the joined names and in the count check.
      std::vector<std::wstring> names{L"stale"};
      const uint32_t n = ini.GetSectionNames(names);
      EXPECT_EQ(n, names.size()) << c.label;
      return Join(names);
    }
  }
  // This is reached only for a Call value outside the enum, and it keeps the function returning on
  // every path.
  return L"?";
}

// The same reads straight from the portable reader, with the buffers that
// xIniFile uses.
// The names of a double-NUL-terminated list, joined.
std::wstring JoinedNames(const std::vector<wchar_t>& buffer) {
  std::vector<std::wstring> names;
  // The walk stops at an empty string, which is the second NUL of the list's end, or at the end of
  // the buffer. Each name is read up to its own NUL. The buffers are zero-filled beforehand, so
  // the last name is terminated.
  for (size_t pos = 0; pos < buffer.size() && buffer[pos] != L'\0';) {
    names.emplace_back(buffer.data() + pos);
    pos += names.back().size() + 1;
  }
  return Join(names);
}

std::wstring ThroughReader(const IniCase& c, const std::wstring& path) {
  switch (c.call) {
    case Call::kInt:
      // The result is cast to int32_t so wrapped values print signed. For example, 4294967295
      // reads as -1, as the expected text says.
      return std::to_wstring(static_cast<int32_t>(ini::ReadInt(path, c.section, c.key, c.defaultNumber)));
    case Call::kBool:
      // Only exactly 1 is true, as the bool cases expect: 2, "yes" and "true" all give false.
      return ini::ReadInt(path, c.section, c.key, c.defaultNumber) == 1 ? L"true" : L"false";
    case Call::kText:
    case Call::kNarrow: {
      // A size of 259 leaves room for 258 characters and the terminator, which is the
      // 258-character cut the text cases expect. The 260th element stays zero.
      wchar_t buffer[260] = {};
      // kNarrow cases take this wide route too, because their expected values are the same wide
      // text.
      ini::ReadString(path, c.section, c.key, c.defaultText, buffer, 259);
      return buffer;
    }
    case Call::kNarrowLarge: {
      std::vector<wchar_t> buffer(xIniFile::kLargeBufferSize + 1, L'\0');
      const uint32_t n = ini::ReadString(path, c.section, c.key, c.defaultText, buffer.data(), xIniFile::kLargeBufferSize);
      // The string is built from the returned count rather than by looking for a NUL, so a wrong
      // count changes the result.
      return std::wstring(buffer.data(), n);
    }
    case Call::kNames: {
      // A buffer of 1024 characters is the size whose cut the "names cut at 1024 characters" case
      // describes.
      std::vector<wchar_t> buffer(1024, L'\0');
      ini::ReadSectionNames(path, buffer.data(), 1024);
      return JoinedNames(buffer);
    }
  }
  return L"?";
}

// The same reads through the platform's profile calls: on Windows the
// system's functions, which every expected value is thus held against; on
// Linux the reader once more.
std::wstring ThroughProfileCalls(const IniCase& c, const std::wstring& path) {
  switch (c.call) {
    case Call::kInt:
      // The cast makes wrapped 32-bit results print as signed numbers, as in ThroughReader.
      return std::to_wstring(static_cast<int32_t>(platform::ProfileInt(path, c.section, c.key, c.defaultNumber)));
    case Call::kBool:
      return platform::ProfileInt(path, c.section, c.key, c.defaultNumber) == 1 ? L"true" : L"false";
    case Call::kText: {
      wchar_t buffer[260] = {};
      platform::ProfileString(path, c.section, c.key, c.defaultText, buffer, 259);
      return buffer;
    }
    case Call::kNarrow:
    case Call::kNarrowLarge: {
      // A narrow read gets the same 259 characters as a wide read, and a large read gets
      // kLargeBufferSize. The extra zeroed element always terminates the buffer.
      const uint32_t size = c.call == Call::kNarrow ? 259 : xIniFile::kLargeBufferSize;
      std::vector<char> buffer(size + 1, '\0');
      platform::ProfileStringNarrow(Narrow(path), Narrow(c.section), Narrow(c.key), Narrow(c.defaultText),
                                    buffer.data(), size);
      // Widen reads only up to the first NUL in the buffer.
      return Widen(buffer.data());
    }
    case Call::kNames: {
      std::vector<wchar_t> buffer(1024, L'\0');
      platform::ProfileSectionNames(path, buffer.data(), 1024);
      return JoinedNames(buffer);
    }
  }
  return L"?";
}

// xIniFile answers from the file parsed once by the portable reader, on both
// platforms; on Windows every case also holds the expected values against the
// system's profile functions, so that the reader is known to read as they do.
TEST(IniFile, ReadsLikeTheProfileFunctions) {
  TempFolder folder;
  // This subfolder is the path given to kFolder cases, so a folder is opened where a file is
  // expected.
  fs::create_directories(folder.Path() / "folder");
  const std::vector<IniCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const IniCase& c = cases[i];
    // File names come from the case index, so no two cases share a file.
    const std::string name = "case" + std::to_string(i) + ".ini";
    std::wstring path;
    switch (c.where) {
      case Where::kFile: path = folder.Write(name, c.content); break;
      // The folder exists but nothing is written, so the file is missing.
      case Where::kNoFile: path = folder.Child(name); break;
      // no_such_folder is never created, so the whole folder is missing.
      case Where::kNoFolder: path = folder.Child("no_such_folder") + platform::kPathSep + L"x.ini"; break;
      case Where::kFolder: path = folder.Child("folder"); break;
    }
    // The suffixes on the next two checks show which of the three routes gave a wrong answer.
    EXPECT_EQ(ThroughIniFile(c, path), c.expected) << c.label;
    EXPECT_EQ(ThroughReader(c, path), c.expected) << c.label << " (reader)";
    EXPECT_EQ(ThroughProfileCalls(c, path), c.expected) << c.label << " (profile calls)";
  }
}

// Files made of ini fragments, random bytes and every encoding, read with
// small buffers: the portable reader must give the same results and fill the
// buffers the same way as the platform's profile calls. On Windows these are
// the system's functions; on Linux they are the reader itself, and the run
// checks that no content upsets it.
TEST(IniReader, AgreesWithTheProfileCallsOnGeneratedFiles) {
  TempFolder folder;
  // A fixed seed regenerates the same 150 files and queries on every run, so a reported file and
  // query number can be reproduced.
  std::mt19937 rng(20240611);
  // pick returns a value from 0 to n-1, so n must be above zero.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Single characters of ini syntax are mixed with whole lines, so random sequences hit headers,
  // keys, quotes, comments, blanks and odd line ends.
  const std::wstring pieces[] = {L"[",   L"]",      L"=",  L" ",  L"\t", L"\r",      L"\n",       L"\r\n",
                                 L"\"",  L"'",      L"a",  L"A",  L"b",  L"k",       L"K",        L"0",
                                 L"1",   L"x",      L"-",  L";",  L"#",  L"\x1a",    L"\v",       L"\u00e9",
                                 L"0x1f", L"\n[a]\n", L"\n[ A ]\n", L"\nk=v\n", L"\nk = 'q' \n", L"\n=e\n", L"\n[]\n",
                                 L"\n[b]x]\n"};
  const std::wstring sections[] = {L"", L"a", L"A", L" a ", L"b", L"b]x", L"x", L"[a]"};
  const std::wstring keys[] = {L"", L"k", L"K", L" k ", L"a", L";", L"#", L"x", L"1", L"[a", L"kk"};
  const std::wstring defaults[] = {L"", L" ", L"   ", L"d", L"d  ", L"'q'", L"\"q\"", L"'", L"\"x'", L"''"};
  // The very small sizes make answers be cut within a single character or name. 1024 matches the
  // names buffer used elsewhere.
  const uint32_t sizes[] = {1, 2, 3, 4, 5, 8, 30, 259, 1024};

  int mismatches = 0;
  for (int file = 0; file < 150; ++file) {
    std::wstring text;
    // Up to 59 pieces are added, each replaced by a NUL with a one-in-thirty chance.
    for (size_t n = pick(60); n > 0; --n) text += pick(30) == 0 ? std::wstring(1, L'\0') : pieces[pick(std::size(pieces))];
    std::string bytes;
    switch (pick(4)) {
      case 0:
        // After a UTF-8 mark, with stray bytes: é is valid UTF-8 only where the code page is UTF-8.
        bytes = "\xEF\xBB\xBF" + platform::WideToAnsiRaw(text);
        // Up to three bytes from 0x80 to 0xFF are inserted. The position 3 + pick(size - 2) falls
        // between 3 and the end, so the three-byte mark stays whole.
        for (size_t n = pick(4); n > 0; --n) bytes.insert(3 + pick(bytes.size() - 2), 1, static_cast<char>(0x80 + pick(128)));
        break;
      // The UTF-16 text takes a random byte order, with the matching mark.
      case 1: bytes = Utf16(text, pick(2) == 1); break;
      default:
        bytes = platform::WideToAnsiRaw(text);
        // With a one-in-three chance, one high byte goes anywhere, including at the end.
        if (pick(3) == 0) bytes.insert(pick(bytes.size() + 1), 1, static_cast<char>(0x80 + pick(128)));
        break;
    }
    // With a one-in-twenty chance, the file is cut short, possibly within a mark or a UTF-16 pair.
    // The empty check keeps pick from being called with zero.
    if (pick(20) == 0 && !bytes.empty()) bytes.resize(pick(bytes.size()));
    const std::wstring path = folder.Write("gen" + std::to_string(file) + ".ini", bytes);
    // The file parsed once, as xIniFile keeps it, answers every query too.
    const ini::Document document = ini::Document::Load(path);

    for (int query = 0; query < 20; ++query) {
      const uint32_t size = sizes[pick(std::size(sizes))];
      // Each buffer has two elements more than the size passed and starts as '#'. Comparing whole
      // vectors therefore also checks what is left beyond the written text and past the stated
      // size.
      std::vector<wchar_t> theirs(size + 2, L'#');
      std::vector<wchar_t> ours(size + 2, L'#');
      std::vector<wchar_t> parsedOnce(size + 2, L'#');
      std::vector<char> theirsNarrow(size + 2, '#');
      std::vector<char> parsedOnceNarrow(size + 2, '#');
      uint32_t theirResult = 0;
      uint32_t ourResult = 0;
      uint32_t parsedOnceResult = 0;
      const std::wstring& section = sections[pick(std::size(sections))];
      const std::wstring& key = keys[pick(std::size(keys))];
      switch (pick(3)) {
        case 0: {
          const std::wstring& def = defaults[pick(std::size(defaults))];
          theirResult = platform::ProfileString(path, section, key, def, theirs.data(), size);
          ourResult = ini::ReadString(path, section, key, def, ours.data(), size);
          parsedOnceResult = document.ReadString(section, key, def, parsedOnce.data(), size);
          // The narrow form of the same read.
          const uint32_t theirNarrow = platform::ProfileStringNarrow(Narrow(path), Narrow(section), Narrow(key),
                                                                     Narrow(def), theirsNarrow.data(), size);
          const uint32_t ourNarrow =
              document.ReadStringNarrow(Narrow(section), Narrow(key), Narrow(def), parsedOnceNarrow.data(), size);
          if (theirNarrow != ourNarrow || theirsNarrow != parsedOnceNarrow) {
            ADD_FAILURE() << "file " << file << " query " << query << " size " << size << " (narrow): " << theirNarrow
                          << " vs " << ourNarrow;
            // After more than ten mismatches the test returns, so a systematic difference does not
            // flood the output.
            if (++mismatches > 10) return;
          }
          break;
        }
        case 1: {
          // The default is -1, 0 or 1.
          const int32_t def = static_cast<int32_t>(pick(3)) - 1;
          theirResult = platform::ProfileInt(path, section, key, def);
          ourResult = ini::ReadInt(path, section, key, def);
          parsedOnceResult = document.ReadInt(section, key, def);
          break;
        }
        default:
          theirResult = platform::ProfileSectionNames(path, theirs.data(), size);
          ourResult = ini::ReadSectionNames(path, ours.data(), size);
          parsedOnceResult = document.ReadSectionNames(parsedOnce.data(), size);
          break;
      }
      // For an int query the buffers stay all '#', so only the three results decide.
      if (theirResult != ourResult || theirs != ours || theirResult != parsedOnceResult || theirs != parsedOnce) {
        ADD_FAILURE() << "file " << file << " query " << query << " size " << size << ": " << theirResult << " vs "
                      << ourResult << " vs " << parsedOnceResult << " (parsed once)";
        if (++mismatches > 10) return;
      }
    }
  }
}

// One xIniFile is one reading: the file is parsed when the object is made and
// every read answers from that, so a file changed meanwhile does not mix two
// versions into one reading. A new object sees the change.
TEST(IniFile, ReadsTheFileOnceWhenMade) {
  TempFolder folder;
  const std::wstring path = folder.Write("once.ini", "[A]\nk=1\ntext=first\n[B]\nk=2\n");
  const xIniFile ini(path);
  // The file is replaced after ini was made, and the reads below must still see the first content.
  folder.Write("once.ini", "[B]\nk=20\n[C]\nk=30\n");
  EXPECT_EQ(ini.GetInt(L"A", L"k", 0), 1);
  EXPECT_EQ(ini.GetText(L"A", L"text", L""), L"first");
  EXPECT_EQ(ini.GetTextNarrow("B", "k", ""), "2");
  std::vector<std::wstring> names;
  // Only A and B count here, not the rewritten file's B and C.
  EXPECT_EQ(ini.GetSectionNames(names), 2u);
  EXPECT_EQ(Join(names), L"A|B");

  const xIniFile again(path);
  // Section A is gone from the new file, so the default 0 is returned.
  EXPECT_EQ(again.GetInt(L"A", L"k", 0), 0);
  EXPECT_EQ(again.GetInt(L"B", L"k", 0), 20);
  // The names vector still holds A and B from before, and this read replaces them with B and C.
  again.GetSectionNames(names);
  EXPECT_EQ(Join(names), L"B|C");
}

// Looking a section up does not walk the sections: 20 000 sections of which
// each is read, in a file with a 4 MB line at the top.
TEST(IniFile, ManyReadsOfALargeFileStayCheap) {
  TempFolder folder;
  constexpr int kSections = 20000;
  // The 4 MB line before the first section makes any re-reading of the file for each key costly.
  std::string text = "junk=" + std::string(4 * 1024 * 1024, 'j') + "\n";
  // Sections are written as s0 to s19999 but queried as "S" and "port", so each lookup also needs
  // names to match without regard to case.
  for (int i = 0; i < kSections; ++i) text += "[s" + std::to_string(i) + "]\nPort=" + std::to_string(i) + "\n";
  text += "[S7]\nPort=-1\n";  // a later section of a name is never searched
  const std::wstring path = folder.Write("many.ini", text);
  // The timing starts before ini is made, so it includes parsing the file.
  const auto start = std::chrono::steady_clock::now();
  const xIniFile ini(path);
  int wrong = 0;
  for (int i = 0; i < kSections; ++i)
    if (ini.GetInt(L"S" + std::to_wstring(i), L"port", -2) != i) ++wrong;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d sections of a %zu-byte file read in %.3f s\n", kSections, text.size(), seconds);
  EXPECT_EQ(wrong, 0);
  // There is no s20000 section, so the default -2 comes back.
  EXPECT_EQ(ini.GetInt(L"s20000", L"Port", -2), -2);
  // Parsing the file again for every key would take many minutes here.
  EXPECT_LT(seconds, 20.0);
}

// Runs in a process whose code page is GBK (see the CMake test entry).
TEST(CodePage, IniFileWithoutBomReadsInTheCodePage) {
  const std::string cp = platform::AnsiCodePageName();
  // The test is skipped unless the process code page is GBK or CP936, because the bytes below read
  // differently in other code pages.
  if (cp != "GBK" && cp != "CP936") GTEST_SKIP() << "code page is " << cp;
  TempFolder folder;
  const std::string gbk = "\xC9\xE8\xB1\xB8\xBA\xC5";  // device number
  const std::wstring path = folder.Write("gbk.ini", "[S]\r\nName=" + gbk + "\r\n");
  const xIniFile ini(path);
  // Without a mark, the file's bytes are turned into wide text through the code page.
  EXPECT_EQ(ini.GetText(L"S", L"Name", L""), L"\u8bbe\u5907\u53f7");
  // The narrow call returns the file's bytes unchanged.
  EXPECT_EQ(ini.GetTextNarrow("S", "Name", ""), gbk);
  wchar_t buffer[260] = {};
  ini::ReadString(path, L"S", L"Name", L"", buffer, 259);
  EXPECT_STREQ(buffer, L"\u8bbe\u5907\u53f7");
}

// ---- paths ------------------------------------------------------------------

TEST(IniPaths, DirectoryOfKeepsEverythingUpToTheLastSeparator) {
  // The cases show that the path is kept up to and including its last separator, and a path
  // without one comes back whole. Off Windows, both '/' and '\\' count as separators, while on
  // Windows "C:\\a/b" is cut only after the backslash.
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
  } cases[] = {
#ifdef _WIN32
      {L"C:\\host\\lib\\liblarkway_raveder.dll", L"C:\\host\\lib\\"},
      {L"C:\\host\\lib\\", L"C:\\host\\lib\\"},
      {L"C:\\a/b", L"C:\\"},
#else
      {L"/opt/host/lib/liblarkway_raveder.so", L"/opt/host/lib/"},
      {L"/opt/host/lib/", L"/opt/host/lib/"},
      {L"lib\\..\\database.ini", L"lib\\..\\"},
      {L"/a\\b/c", L"/a\\b/"},
#endif
      {L"liblarkway_raveder.dll", L"liblarkway_raveder.dll"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.expected) << c.path;
}

TEST(IniPaths, ModulePathIsThisProgramWithoutOverride) {
  // This needs no modulePath override to be active, which holds outside the IniDeployment fixture.
  // The path must stay the same across calls and name an existing file.
  ASSERT_TRUE(CurrentEnvironment().modulePath.empty());
  const std::wstring path = ModulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(ModulePath(), path);
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(ModuleDirectory(), DirectoryOf(path));
}

// A deployment folder of our own: <tmp>/lib holds the library, the settings
// file and a sub-folder; <tmp> holds the parent's settings file.
class IniDeployment : public ::testing::Test {
 protected:
  // lib_ ends with a separator. modulePath names a library file in lib that is never created, so
  // the module directory comes only from the override.
  void SetUp() override {
    fs::create_directories(folder_.Path() / "lib" / "sub");
    // Each temporary ofstream is closed at the end of its statement, so the content is on disk
    // before a test reads it.
    std::ofstream(folder_.Path() / "lib" / "liblarkway_client.ini") << "[Settings]\nCacheSize=3000\n";
    std::ofstream(folder_.Path() / "database.ini") << "[DATABASE]\nPort=3307\n";
    lib_ = folder_.Child("lib") + platform::kPathSep;
    environment_->modulePath = lib_ + L"liblarkway_raveder" + Widen(platform::kLibrarySuffix);
  }

  // The path with the other platform's separator.
  static std::wstring OtherSeparators(std::wstring path) {
    // Every native separator is swapped for the other kind, so the tests can check that either
    // kind is accepted.
    for (wchar_t& c : path)
      if (c == platform::kPathSep) c = platform::kPathSep == L'/' ? L'\\' : L'/';
    return path;
  }

  // Members are destroyed in reverse order, so folder_ is removed before environment_ is
  // destroyed.
  ScopedEnvironment environment_;
  TempFolder folder_;
  std::wstring lib_;
};

TEST_F(IniDeployment, ModuleDirectoryIsTheLibraryFolderWithSeparator) {
  // The directory comes from the overridden modulePath and keeps its trailing separator.
  EXPECT_EQ(ModuleDirectory(), lib_);
  EXPECT_EQ(ModulePath(), lib_ + L"liblarkway_raveder" + Widen(platform::kLibrarySuffix));
}

TEST_F(IniDeployment, FileExistsFindsFilesNotFolders) {
  EXPECT_TRUE(FileExists(lib_ + L"liblarkway_client.ini"));
  // A bare name is found in the library's folder.
  EXPECT_TRUE(FileExists(L"liblarkway_client.ini")) << "a bare name is looked for in the library's folder";
  EXPECT_TRUE(FileExists(OtherSeparators(lib_ + L"liblarkway_client.ini")));
  // A backslash "..\\" climbs from lib to the temporary folder, where database.ini is.
  EXPECT_TRUE(FileExists(lib_ + L"..\\database.ini"));
  EXPECT_FALSE(FileExists(lib_ + L"..\\liblarkway_client.ini"));
  EXPECT_FALSE(FileExists(L"database.ini"));
  EXPECT_FALSE(FileExists(L"missing.ini"));
  // Folders are not files, whether given by full path, by bare name, or as the library folder
  // itself.
  EXPECT_FALSE(FileExists(lib_ + L"sub"));
  EXPECT_FALSE(FileExists(L"sub")) << "a folder is not a file";
  EXPECT_FALSE(FileExists(lib_));
  // An empty path never names a file.
  EXPECT_FALSE(FileExists(L""));
}

TEST_F(IniDeployment, SettingsFilesAreReadRelativeToTheLibrary) {
  // The settings file is opened through ModuleDirectory, so it is the one in lib, and CacheSize
  // reads 3000 rather than the default 1000.
  EXPECT_EQ(xIniFile(ModuleDirectory() + L"liblarkway_client.ini").GetInt(L"Settings", L"CacheSize", 1000), 3000);
  // "..\" with a backslash, as the settings paths are written.
  EXPECT_EQ(xIniFile(ModuleDirectory() + L"..\\database.ini").GetInt(L"DATABASE", L"Port", 3306), 3307);
  // The swapped separators still reach the file, and section and key names match without regard to
  // case.
  EXPECT_EQ(xIniFile(OtherSeparators(ModuleDirectory() + L"liblarkway_client.ini")).GetInt(L"settings", L"cachesize", 0),
            3000);
}

}  // namespace
}  // namespace larkway
