// Linux implementation of the platform layer: the ANSI code page (the
// locale's codeset, converted with iconv) and paths as the file system takes
// them.
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/platform.h"

namespace larkway::platform {

// ---- code page --------------------------------------------------------------

namespace {

// Returns the codeset between the first '.' and the next '@', or empty when there is no '.'. For
// example, "en_US.UTF-8" gives "UTF-8", "C" gives "", and "de_DE.ISO-8859-15@euro" gives
// "ISO-8859-15" (dot at 5, '@' at 17, length 17-5-1=11).
std::string CodesetFromLocale(const char* value) {
  // language_territory.codeset@modifier
  std::string v(value);
  auto dot = v.find('.');
  if (dot == std::string::npos) return {};
  auto at = v.find('@', dot);
  return v.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
}

// A non-empty LARKWAY_CODEPAGE wins. Otherwise only the first non-empty one of LC_ALL, LC_CTYPE
// and LANG decides, so LC_ALL=C with LANG=en_US.ISO-8859-1 yields "UTF-8": the codeset-less LC_ALL
// ends the search.
std::string DetectCodePage() {
  if (const char* cp = std::getenv("LARKWAY_CODEPAGE"); cp && *cp) return cp;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      std::string cs = CodesetFromLocale(v);
      return cs.empty() ? std::string("UTF-8") : cs;
    }
  }
  return "UTF-8";
}

const std::string& CodePage() {
  // Computed once per process on first use. A name that iconv cannot open for conversion to
  // WCHAR_T falls back to "UTF-8".
  static const std::string cp = [] {
    std::string c = DetectCodePage();
    iconv_t probe = ::iconv_open("WCHAR_T", c.c_str());
    if (probe == reinterpret_cast<iconv_t>(-1)) return std::string("UTF-8");
    ::iconv_close(probe);
    return c;
  }();
  return cp;
}

// One converter pair per thread; iconv descriptors are not thread-safe.
struct Converters {
  iconv_t toWide = reinterpret_cast<iconv_t>(-1);
  iconv_t toAnsi = reinterpret_cast<iconv_t>(-1);
  Converters() {
    toWide = ::iconv_open("WCHAR_T", CodePage().c_str());
    toAnsi = ::iconv_open(CodePage().c_str(), "WCHAR_T");
  }
  ~Converters() {
    if (toWide != reinterpret_cast<iconv_t>(-1)) ::iconv_close(toWide);
    if (toAnsi != reinterpret_cast<iconv_t>(-1)) ::iconv_close(toAnsi);
  }
};

// Each thread opens its own descriptor pair on its first call and closes it at thread exit. A
// failed open stays -1, which Convert turns into a false result.
Converters& ThreadConverters() {
  thread_local Converters c;
  return c;
}

// Runs one iconv conversion; on an invalid input unit emits `replacement` and
// skips one unit of `unit` bytes.
bool Convert(iconv_t cd, const char* in, size_t inBytes, size_t unit, std::string& out,
             std::string_view replacement) {
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.clear();
  char chunk[4096];
  char* src = const_cast<char*>(in);
  size_t left = inBytes;
  while (left > 0) {
    char* dst = chunk;
    size_t room = sizeof(chunk);
    size_t r = ::iconv(cd, &src, &left, &dst, &room);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means the chunk filled up; what fitted is already appended, so the loop carries
      // on into a fresh chunk.
      if (errno == E2BIG) continue;
      if (errno == EILSEQ || errno == EINVAL) {
        out.append(replacement);
        // Skips one unit (1 byte for narrow input, sizeof(wchar_t) for wide) and resets the state
        // so conversion resumes. In UTF-8, "a", an invalid byte and "b" become a, the replacement,
        // b. EINVAL for a sequence cut off at the end is handled the same way.
        size_t skip = left < unit ? left : unit;
        src += skip;
        left -= skip;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      return false;
    }
  }
  // Flush any shift state.
  char* dst = chunk;
  size_t room = sizeof(chunk);
  ::iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(chunk, static_cast<size_t>(dst - chunk));
  return true;
}

}  // namespace

std::string AnsiCodePageName() { return CodePage(); }

std::wstring AnsiToWideRaw(std::string_view text, bool* ok) {
  if (ok) *ok = true;
  if (text.empty()) return {};
  std::string bytes;
  const wchar_t rep = 0xFFFD;
  bool good = Convert(ThreadConverters().toWide, text.data(), text.size(), 1, bytes,
                      std::string_view(reinterpret_cast<const char*>(&rep), sizeof(rep)));
  if (ok) *ok = good;
  if (!good) return {};
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

std::string WideToAnsiRaw(std::wstring_view text, bool* ok) {
  if (ok) *ok = true;
  if (text.empty()) return {};
  std::string out;
  bool good = Convert(ThreadConverters().toAnsi, reinterpret_cast<const char*>(text.data()),
                      text.size() * sizeof(wchar_t), sizeof(wchar_t), out, "?");
  if (ok) *ok = good;
  if (!good) return {};
  return out;
}

std::filesystem::path FsPath(const std::wstring& path) {
  // A failed conversion gives an empty path. Backslashes become slashes after conversion, so
  // L"logs\\a.txt" turns into "logs/a.txt".
  std::string bytes = WideToAnsiRaw(path);
  for (char& c : bytes)
    if (c == '\\') c = '/';
  return std::filesystem::path(bytes);
}

std::wstring FromFsPath(const std::filesystem::path& path) { return AnsiToWideRaw(path.native()); }

bool IsAbsolutePath(std::wstring_view path) { return !path.empty() && (path[0] == L'/' || path[0] == L'\\'); }

bool IsFileSystemRoot(std::wstring_view path) { return path.size() == 1 && IsPathSeparator(path[0]); }

std::optional<bool> BareDriveExists(const std::wstring&) { return std::nullopt; }

}  // namespace larkway::platform
