// A private-profile (ini) reader that follows the rules of the Windows
// profile functions. xIniFile reads every settings file with it on both
// platforms; Linux also answers the platform layer's profile calls with it,
// and the Windows tests hold it against the real Windows functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace larkway::ini {

struct Profile;

// One ini file, read and parsed once. Its reads answer as the functions below
// answer for the file as it was when loaded, without touching the file again;
// a copy shares the parsed text. Section look-ups go through an index, so the
// cost of a read does not grow with the number of sections.
class Document {
 public:
  // An empty file.
  Document();
  // Reads `file` (a path of the file system) at once.
  static Document Load(const std::wstring& file);

  uint32_t ReadInt(const std::wstring& section, const std::wstring& key, int32_t defaultValue) const;
  uint32_t ReadString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue,
                      wchar_t* buffer, uint32_t size) const;
  // The same in the ANSI code page, as GetPrivateProfileStringA: the names and
  // the default are taken from the code page, the text is read into `size`
  // wide characters and handed back cut to size - 1 bytes.
  uint32_t ReadStringNarrow(const std::string& section, const std::string& key, const std::string& defaultValue,
                            char* buffer, uint32_t size) const;
  uint32_t ReadSectionNames(wchar_t* buffer, uint32_t size) const;

 private:
  std::shared_ptr<const Profile> profile_;
  // The file could not be opened (and was not simply absent): texts give
  // their default as it stands, the section-name buffer is left alone.
  bool failed_ = false;
};

// Same contracts as GetPrivateProfileIntW, GetPrivateProfileStringW and
// GetPrivateProfileSectionNamesW; `file` is a path of the file system. Each
// call reads the file anew.
uint32_t ReadInt(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                 int32_t defaultValue);
uint32_t ReadString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    const std::wstring& defaultValue, wchar_t* buffer, uint32_t size);
uint32_t ReadSectionNames(const std::wstring& file, wchar_t* buffer, uint32_t size);

}  // namespace larkway::ini
