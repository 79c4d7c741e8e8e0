// One upstream server's settings, read from its section of the configuration
// file and copied into the sender that serves it.
#pragma once

#include <cstdint>
#include <string>

#include "format/command_settings.h"

namespace larkway {

// The command texts and units (CommandSettings) and what the sender itself
// uses: what to send, where, for which devices and types, and how.
struct ServerSettings : CommandSettings {
  bool SendStatus = true;
  bool SendAlarm = false;
  bool SendTransparentPortData = false;
  std::wstring Server = L"127.0.0.1";
  int32_t Port = 6610;
  std::wstring DeviceIDs;  // list text: ids, ranges "a-b", "<all>"
  std::wstring AlarmTypes;
  std::wstring TransparentPortDataTypes;
  bool NeedHeartBeat = false;
  int32_t MaxPackage = 1;  // upper limit of items per batch, at least 1
  std::wstring PackPlugin;
};

}  // namespace larkway
