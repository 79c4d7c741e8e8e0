// Packing plug-ins: libraries that turn queue items into the bytes a server
// receives, in place of the built-in text commands.
#pragma once

#include <string>

#include "larkway/larkway_plugin.h"

namespace larkway {

struct PackPluginBinding {
  void* module = nullptr;
  TAGENT_Initialize_Fn initialize = nullptr;
  TAGENT_Finalize_Fn finalize = nullptr;
  TAGENT_PackGPSData_Fn packGpsData = nullptr;
  TAGENT_PackAlarmData_Fn packAlarmData = nullptr;
  TAGENT_PackTransportData_Fn packTransportData = nullptr;
  bool loaded = false;
};

// Loads the library named by `path` (passed to the system unchanged), looks up
// the five functions and calls TAGENT_Initialize when present. A library that
// does not load leaves the binding unloaded; nothing is logged.
void LoadPackPlugin(PackPluginBinding& binding, const std::wstring& path);

// Calls TAGENT_Finalize when present and clears the binding; the library
// stays mapped.
void ReleasePackPlugin(PackPluginBinding& binding);

// Packs one item with the function of its kind and appends the output (up to
// its first NUL byte) to `out`. False when the function is missing or fails:
// the item then produces no command.
bool PackWithPlugin(const PackPluginBinding& binding, QueueItem& item, std::string& out);

}  // namespace larkway
