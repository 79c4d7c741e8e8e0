#include "base/ini_file.h"

#include <filesystem>
#include <system_error>

#include "base/environment.h"
#include "base/platform.h"
#include "base/thread.h"

namespace larkway {
namespace {

// Buffer sizes of the profile reads: texts get 260 characters passed as 259,
// so that at most 258 characters come back; section names get 1024.
constexpr uint32_t kTextBufferChars = 260;
constexpr uint32_t kTextPassedSize = 259;
constexpr uint32_t kSectionNamesChars = 1024;

// The process-wide application object: the cached path of the library's own
// file (the module handle itself is recorded by the platform layer).
class xApplication {
 public:
  virtual ~xApplication() = default;

  std::wstring ModulePath() {
    xAutoLock lock(lock_);
    // A failed look-up leaves the cache empty, so the next call tries again.
    if (modulePath_.empty()) modulePath_ = platform::ModuleFilePath();
    return modulePath_;
  }

 private:
  xCriticalSection lock_;
  std::wstring modulePath_;
};

// A process object (base/thread.h): library threads may read settings while
// the process exits.
xApplication& Application() {
  static xApplication* const application = NewProcessObject<xApplication>(ObjectTier::kService);
  return *application;
}

bool IsSeparator(wchar_t c) { return platform::IsPathSeparator(c); }

}  // namespace

xIniFile::xIniFile(std::wstring path) : path_(std::move(path)), document_(ini::Document::Load(path_)) {}

int32_t xIniFile::GetInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue) const {
  return static_cast<int32_t>(document_.ReadInt(section, key, defaultValue));
}

bool xIniFile::GetBool(const std::wstring& section, const std::wstring& key, bool defaultValue) const {
  return document_.ReadInt(section, key, defaultValue ? 1 : 0) == 1;
}

std::wstring xIniFile::GetText(const std::wstring& section, const std::wstring& key,
                               const std::wstring& defaultValue) const {
  wchar_t buffer[kTextBufferChars] = {};
  document_.ReadString(section, key, defaultValue, buffer, kTextPassedSize);
  return std::wstring(buffer);
}

std::string xIniFile::GetTextNarrow(const std::string& section, const std::string& key,
                                    const std::string& defaultValue) const {
  char buffer[kTextBufferChars] = {};
  document_.ReadStringNarrow(section, key, defaultValue, buffer, kTextPassedSize);
  return std::string(buffer);
}

uint32_t xIniFile::GetTextNarrowLarge(const std::string& section, const std::string& key,
                                      const std::string& defaultValue, char* buffer) const {
  if (buffer == nullptr) return 0;
  return document_.ReadStringNarrow(section, key, defaultValue, buffer, kLargeBufferSize);
}

uint32_t xIniFile::GetSectionNames(std::vector<std::wstring>& names) const {
  names.clear();
  std::vector<wchar_t> buffer(kSectionNamesChars, L'\0');
  document_.ReadSectionNames(buffer.data(), kSectionNamesChars);
  // NUL-separated names, closed by an empty one; the zeroed buffer and the
  // bound keep the walk inside it whatever was written.
  size_t pos = 0;
  while (pos < buffer.size() && buffer[pos] != L'\0') {
    size_t end = pos;
    while (end < buffer.size() && buffer[end] != L'\0') ++end;
    names.emplace_back(buffer.data() + pos, end - pos);
    pos = end + 1;
  }
  return static_cast<uint32_t>(names.size());
}

std::wstring ModulePath() {
  const Environment& environment = CurrentEnvironment();
  if (!environment.modulePath.empty()) return environment.modulePath;
  return Application().ModulePath();
}

std::wstring DirectoryOf(std::wstring_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return std::wstring(path.substr(0, i));
  return std::wstring(path);
}

std::wstring ModuleDirectory() { return DirectoryOf(ModulePath()); }

bool FileExists(std::wstring path) {
  // One separator throughout; a name without any is looked for in the
  // library's folder.
  path = platform::ToNativeSeparators(std::move(path));
  if (path.find(platform::kPathSep) == std::wstring::npos) path = ModuleDirectory() + path;
  if (path.empty()) return false;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(platform::FsPath(path), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace larkway
