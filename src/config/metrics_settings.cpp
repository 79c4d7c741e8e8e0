/*
 * Turns the metrics keys of the Settings section into a resolved file path and a write interval of
 * at least one second.
 */
#include "config/metrics_settings.h"

#include "base/ini_file.h"
#include "base/platform.h"

namespace larkway {

MetricsSettings ReadMetricsSettings(const xIniFile& ini) {
  MetricsSettings m;
  m.file = ini.GetText(L"Settings", L"MetricsFile", L"");
  if (!m.file.empty()) {
    const std::wstring native = platform::ToNativeSeparators(m.file);
    // A relative name is resolved against the configuration file's folder, not the process's
    // working directory.
    m.path = platform::IsAbsolutePath(native) ? native : DirectoryOf(ini.Path()) + native;
  }
  m.intervalSeconds = ini.GetInt(L"Settings", L"MetricsIntervalSeconds", 10);
  if (m.intervalSeconds < 1) m.intervalSeconds = 1;
  return m;
}

}  // namespace larkway
