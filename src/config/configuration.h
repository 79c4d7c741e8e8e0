// Reading liblarkway_client.ini: the global switches of its Settings section
// and one ServerSettings record per enabled server section.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ini_file.h"
#include "config/metrics_settings.h"
#include "config/server_settings.h"
#include "config/spool_settings.h"

namespace larkway {

// One enabled server section, in file order.
struct ServerSection {
  std::wstring name;  // as written in the file; used in log lines only
  ServerSettings settings;
};

// A section of the file as the reading met it: a disabled one (server < 0) or
// the enabled one at `servers[server]`.
struct SectionSeen {
  std::wstring name;
  int server = -1;
};

struct Configuration {
  int32_t CacheSize = 1000;  // at least 1000
  int32_t SubscribeJT808 = 0;
  bool SendToAllSubscribedServers = false;
  SpoolSettings spool;                 // off unless SpoolFolder is set
  MetricsSettings metrics;             // off unless MetricsFile is set
  std::vector<ServerSection> servers;  // enabled sections only
  std::vector<SectionSeen> seen;       // every section but Settings, in file order
  // A stop request ended the reading early: `servers` holds the sections read
  // whole before it, and nothing of the section it interrupted.
  bool stopped = false;
};

// Asked between the steps of a long reading (between server sections, and
// between the blocks of a device-list file); true ends the reading. Once it
// has answered true it is expected to keep doing so. An empty one never stops.
using StopCheck = std::function<bool()>;

// The file in the parent of the library's folder (where it is expected).
std::wstring PreferredConfigurationPath();
// The file in the library's own folder (still read at start).
std::wstring FallbackConfigurationPath();
// The preferred file when it exists, else the fallback.
std::wstring ConfigurationPath();

// Reads the whole configuration from ConfigurationPath(), writing nothing to
// the log; the file is parsed once per call. A missing file gives every
// default and no server. `stopping` can end the reading early (see
// Configuration::stopped).
Configuration ReadConfiguration(const StopCheck& stopping = {});

// The line a section gets at start: "<section> is disalbed." for a disabled
// one, "DeviceIDs=<list>" for an enabled one.
void LogSectionSeen(const Configuration& conf, const SectionSeen& seen);
void LogDeviceList(const ServerSettings& settings);

// ReadConfiguration, then the line of every section seen, in file order.
Configuration LoadConfiguration(const StopCheck& stopping = {});

// Reads one server section (without looking at Enabled), with every default
// and derived field; logs the device list.
ServerSettings ReadServerSettings(const xIniFile& ini, const std::wstring& section);

// A device-list file's text as a server's DeviceIDs takes it: the file's bytes
// from the ANSI code page, with every CR LF pair removed; empty for a missing
// or empty file or one that is not a regular file, one blank when its bytes
// cannot be converted. The file is read in blocks; a stop request between them
// ends the reading, and the result is then false (and `text` incomplete).
bool ReadDeviceListFile(const std::wstring& path, std::wstring& text, const StopCheck& stopping = {});

// Removes every CR LF pair in one pass from the start, as a replacement of
// "\r\n" by nothing working left to right does: characters that a removal
// brings together are not looked at again ("\r\r\n\n" keeps "\r\n").
void RemoveCrLfPairs(std::wstring& text);

// Re-reads SubscribeJT808 from the preferred file into `subscribeJT808`.
// When that file does not exist the value is left unchanged, a line asks for
// the file to be moved, and the result is false.
bool RecheckSubscription(int32_t& subscribeJT808);

}  // namespace larkway
