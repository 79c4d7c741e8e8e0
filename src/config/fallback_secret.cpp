/*
 * Reads one key of section Fallback from the file beside the library, reopening that file on each
 * call.
 */
#include "config/fallback_secret.h"

#include "base/ini_file.h"
#include "base/platform.h"

namespace larkway {

std::string FallbackSecret(const std::wstring& key) {
  xIniFile file(ModuleDirectory() + kFallbackFileName);
  return file.GetTextNarrow("Fallback", platform::WideToAnsiRaw(key), "");
}

}  // namespace larkway
