// Secrets that stand in for settings left empty: the database password used
// when DBPWD is empty and the key-value server's default password. They are
// kept out of the code, in liblarkway_fallback.ini beside the library
// (section [Fallback]), and are never written to the log.
#pragma once

#include <string>

namespace larkway {

// Name of the file, looked for in the library's own folder.
inline constexpr wchar_t kFallbackFileName[] = L"liblarkway_fallback.ini";

// The value of `key` in section [Fallback] of the file, in the ANSI code
// page; empty when the file or the key is missing.
std::string FallbackSecret(const std::wstring& key);

}  // namespace larkway
