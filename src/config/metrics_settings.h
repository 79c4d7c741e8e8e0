// The metrics keys in the Settings section of liblarkway_client.ini. With no
// MetricsFile nothing is written.
#pragma once

#include <cstdint>
#include <string>

namespace larkway {

class xIniFile;

struct MetricsSettings {
  // MetricsFile as written; empty: off.
  std::wstring file;
  // The file as a full path (a relative name is taken from the folder of the
  // configuration file). Empty when off.
  std::wstring path;
  // MetricsIntervalSeconds: how often the file is written again (at least 1).
  int32_t intervalSeconds = 10;

  bool enabled() const { return !path.empty(); }
};

MetricsSettings ReadMetricsSettings(const xIniFile& ini);

}  // namespace larkway
