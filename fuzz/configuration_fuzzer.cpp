// Reading the configuration from arbitrary file bytes. The input is the text
// of liblarkway_client.ini, optionally followed by a line "%%devicefile%%" and
// the content of the device list file DeviceID.txt. Both are laid out in a
// deployment folder of this process (the library's folder is lib/ inside it,
// the configuration and the device list file sit in its parent), then the
// configuration is read and every enabled server's lists are parsed the way a
// sender does, and one status command is built with its settings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/configuration.h"
#include "format/status_command.h"
#include "fuzz_support.h"
#include "sender/command_builder.h"
#include "config/subscription_lists.h"

namespace {

using namespace larkway;
namespace fs = std::filesystem;

constexpr std::string_view kDeviceFileMarker = "\n%%devicefile%%\n";
// Every enabled server costs two buffers of the large-value size; inputs with
// more are not run, to keep the rate of executions up.
constexpr size_t kMostEnabledServers = 2;

struct State {
  fuzz::ScratchFolder folder{"conf"};
  fs::path root = folder.Path();
  ScopedEnvironment environment;

  State() {
    fs::create_directories(root / "lib");
    environment->modulePath = platform::FromFsPath(root / "lib" / "liblarkway_raveder.so");
  }
};

State& Deployment() {
  static State state;
  return state;
}

// True when the path stays inside `root` once "." and ".." are resolved. The
// folder holds no links, so the file system resolves it the same way.
bool Inside(const fs::path& root, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  const auto [end, unused] = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end());
  return end == root.end();
}

// The configuration names its device list file: a name that leads out of the
// deployment folder (an absolute path, "..", a device such as /dev/zero) must
// not be opened by the fuzzer, so such inputs are skipped. The test uses the
// same profile reads as the configuration.
bool SafeToLoad(const State& state) {
  const xIniFile ini(ConfigurationPath());
  std::vector<std::wstring> sections;
  ini.GetSectionNames(sections);
  size_t enabled = 0;
  for (const std::wstring& name : sections) {
    if (ToLower(name) == L"settings" || !ini.GetBool(name, L"Enabled", false)) continue;
    if (++enabled > kMostEnabledServers) return false;
    if (!ini.GetBool(name, L"DeviceIDFromFile", false)) continue;
    const std::wstring file = ini.GetText(name, L"DeviceIDFile", L"DeviceID.txt");
    if (file.find(L'\0') != std::wstring::npos || platform::IsAbsolutePath(file)) return false;
    if (!Inside(state.root, platform::FsPath(ModuleDirectory() + L".." + platform::kPathSep + file))) return false;
  }
  return true;
}

void UseSettings(const ServerSettings& settings) {
  LARKWAY_FUZZ_CHECK(settings.MaxPackage >= 1);
  LARKWAY_FUZZ_CHECK(settings.customFormat == (!settings.StatusCmdFormat.empty() && settings.StatusCmdFormat != " "));
  LARKWAY_FUZZ_CHECK(ToLower(settings.StatusCmdFormat) == settings.StatusCmdFormat);

  std::vector<DeviceRange> ranges;
  bool allDevices = false;
  ParseDeviceList(ToAnsi(settings.DeviceIDs), ranges, allDevices);
  std::vector<TypeRange> types;
  bool allTypes = false;
  ParseTypeList(settings.AlarmTypes, types, allTypes);
  ParseTypeList(settings.TransparentPortDataTypes, types, allTypes);

  QueueItem item;
  std::memset(&item, 0, sizeof(item));
  item.kind = QUEUE_ITEM_STATUS;
  std::memcpy(item.deviceId, "013812345678", 12);
  std::string out;
  LARKWAY_FUZZ_CHECK(BuildStatusCommand(settings, nullptr, nullptr, out, item));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State& state = Deployment();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  fs::remove(state.root / "DeviceID.txt", ec);
  const size_t marker = bytes.find(kDeviceFileMarker);
  if (marker != std::string_view::npos) {
    fuzz::WriteFile(state.root / "DeviceID.txt", bytes.substr(marker + kDeviceFileMarker.size()));
    bytes = bytes.substr(0, marker);
  }
  fuzz::WriteFile(state.root / "liblarkway_client.ini", bytes);
  if (!SafeToLoad(state)) return -1;

  const Configuration conf = LoadConfiguration();
  LARKWAY_FUZZ_CHECK(conf.CacheSize >= 1000);
  LARKWAY_FUZZ_CHECK(conf.servers.size() <= kMostEnabledServers);
  for (const ServerSection& server : conf.servers) UseSettings(server.settings);

  int32_t subscribe = conf.SubscribeJT808;
  LARKWAY_FUZZ_CHECK(RecheckSubscription(subscribe));
  LARKWAY_FUZZ_CHECK(subscribe == conf.SubscribeJT808);
  return 0;
}
