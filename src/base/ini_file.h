// Settings files and the library's own location on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_reader.h"
#include "base/thread.h"

namespace larkway {

// One ini file, read with the rules of the Windows profile functions. A file
// that does not exist yields every default.
//
// The file is read and parsed once, when the object is made; every Get*
// answers from that copy, on both platforms, so a reading of many keys costs
// one pass over the file whatever its size. Make a new object to see later
// changes of the file.
class xIniFile : public xObject {
 public:
  // Buffer size that GetTextNarrowLarge is passed with; callers supply a
  // buffer of at least this many bytes.
  static constexpr uint32_t kLargeBufferSize = 1048575;

  explicit xIniFile(std::wstring path);

  // A non-numeric value gives 0, a missing key (or an empty value) the default.
  int32_t GetInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue) const;
  // True only when the integer read is exactly 1.
  bool GetBool(const std::wstring& section, const std::wstring& key, bool defaultValue) const;
  // At most 258 characters; longer values are cut.
  std::wstring GetText(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue) const;
  // The same in the ANSI code page.
  std::string GetTextNarrow(const std::string& section, const std::string& key,
                            const std::string& defaultValue) const;
  // Reads into the caller's buffer (at least kLargeBufferSize bytes); returns
  // the number of characters copied.
  uint32_t GetTextNarrowLarge(const std::string& section, const std::string& key, const std::string& defaultValue,
                              char* buffer) const;
  // Empties `names` and appends the section names in file order (as many as
  // fit in 1024 characters); returns their number.
  uint32_t GetSectionNames(std::vector<std::wstring>& names) const;

  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
  ini::Document document_;
};

// Full path of the library's own file (cached after the first success), or
// the environment's modulePath when set (base/environment.h).
std::wstring ModulePath();
// The text up to and including the last path separator; a text without one
// is returned unchanged.
std::wstring DirectoryOf(std::wstring_view path);
// The library's folder with a trailing separator.
std::wstring ModuleDirectory();
// True when the path names an existing file (not a folder). A bare name is
// looked for in the library's folder.
bool FileExists(std::wstring path);

}  // namespace larkway
