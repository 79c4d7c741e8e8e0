#include "sender/pack_plugin.h"

#include <cstring>

#include "base/platform.h"

namespace larkway {

namespace {

template <typename Fn>
Fn Lookup(void* module, const char* name) {
  return reinterpret_cast<Fn>(platform::SharedLibrarySymbol(module, name));
}

}  // namespace

void LoadPackPlugin(PackPluginBinding& binding, const std::wstring& path) {
  binding = PackPluginBinding{};
  // No name means no plug-in (an empty name would otherwise give the main
  // program on some systems).
  if (path.empty()) return;
  void* module = platform::LoadSharedLibrary(path);
  if (module == nullptr) return;
  binding.module = module;
  binding.initialize = Lookup<TAGENT_Initialize_Fn>(module, "TAGENT_Initialize");
  binding.finalize = Lookup<TAGENT_Finalize_Fn>(module, "TAGENT_Finalize");
  binding.packGpsData = Lookup<TAGENT_PackGPSData_Fn>(module, "TAGENT_PackGPSData");
  binding.packAlarmData = Lookup<TAGENT_PackAlarmData_Fn>(module, "TAGENT_PackAlarmData");
  binding.packTransportData = Lookup<TAGENT_PackTransportData_Fn>(module, "TAGENT_PackTransportData");
  if (binding.initialize != nullptr) binding.initialize();
  binding.loaded = true;
}

void ReleasePackPlugin(PackPluginBinding& binding) {
  if (binding.finalize != nullptr) binding.finalize();
  binding = PackPluginBinding{};
}

bool PackWithPlugin(const PackPluginBinding& binding, QueueItem& item, std::string& out) {
  using PackFn = int32_t (*)(QueueItem*, char*, int32_t, int32_t*);
  PackFn pack = nullptr;
  switch (item.kind) {
    case QUEUE_ITEM_STATUS:
      pack = binding.packGpsData;
      break;
    case QUEUE_ITEM_ALARM:
      pack = binding.packAlarmData;
      break;
    case QUEUE_ITEM_PORT_DATA:
      pack = binding.packTransportData;
      break;
    default:
      break;
  }
  if (pack == nullptr) return false;

  char buffer[TAGENT_BUFFER_SIZE];
  if (item.kind == QUEUE_ITEM_ALARM) std::memset(buffer, 0, sizeof(buffer));
  int32_t length = 0;
  if (pack(&item, buffer, TAGENT_BUFFER_SIZE, &length) != 0) return false;
  // The terminating NUL goes at the reported length; a length that leaves no
  // room for it inside the buffer makes the output unusable.
  if (length < 0 || length >= TAGENT_BUFFER_SIZE) return false;
  buffer[length] = '\0';
  out.append(buffer, std::strlen(buffer));
  return true;
}

}  // namespace larkway
