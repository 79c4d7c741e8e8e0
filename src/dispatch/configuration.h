// Reading liblarkway_client.ini: the global switches of its Settings section
// and one ServerSettings record per enabled server section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ini_file.h"
#include "dispatch/server_settings.h"

namespace larkway {

// One enabled server section, in file order.
struct ServerSection {
  std::wstring name;  // as written in the file; used in log lines only
  ServerSettings settings;
};

struct Configuration {
  int32_t CacheSize = 1000;  // at least 1000
  int32_t SubscribeJT808 = 0;
  bool SendToAllSubscribedServers = false;
  std::vector<ServerSection> servers;  // enabled sections only
};

// The file in the parent of the library's folder (where it is expected).
std::wstring PreferredConfigurationPath();
// The file in the library's own folder (still read at start).
std::wstring FallbackConfigurationPath();
// The preferred file when it exists, else the fallback.
std::wstring ConfigurationPath();

// Reads the whole configuration from ConfigurationPath(). A missing file gives
// every default and no server. Logs "<section> is disalbed." for every server
// section that is not enabled and "DeviceIDs=<list>" for every enabled one.
Configuration LoadConfiguration();

// Reads one server section (without looking at Enabled), with every default
// and derived field; logs the device list.
ServerSettings ReadServerSettings(const xIniFile& ini, const std::wstring& section);

// Re-reads SubscribeJT808 from the preferred file into `subscribeJT808`.
// When that file does not exist the value is left unchanged, a line asks for
// the file to be moved, and the result is false.
bool RecheckSubscription(int32_t& subscribeJT808);

}  // namespace larkway
