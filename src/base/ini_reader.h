// A private-profile (ini) reader that follows the rules of the Windows
// profile functions. Linux answers the platform layer's profile calls with it;
// the Windows build compiles it too, so that tests can hold it against the
// real Windows functions.
#pragma once

#include <cstdint>
#include <string>

namespace larkway::ini {

// Same contracts as GetPrivateProfileIntW, GetPrivateProfileStringW and
// GetPrivateProfileSectionNamesW; `file` is a path of the file system.
uint32_t ReadInt(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                 int32_t defaultValue);
uint32_t ReadString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    const std::wstring& defaultValue, wchar_t* buffer, uint32_t size);
uint32_t ReadSectionNames(const std::wstring& file, wchar_t* buffer, uint32_t size);

}  // namespace larkway::ini
