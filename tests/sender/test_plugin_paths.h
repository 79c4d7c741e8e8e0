// Where the build put the test plug-ins. The Windows test programs run under
// Wine, where the build tree is reached as drive Z:.
#pragma once

#include <string>

namespace larkway::test_plugins {

inline std::wstring BuiltLibraryPath(const char* built) {
  std::string p(built);
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p)
      if (c == '/') c = '\\';
  }
#endif
  return std::wstring(p.begin(), p.end());
}

inline std::wstring FullPluginPath() { return BuiltLibraryPath(TEST_PACK_PLUGIN_PATH); }
inline std::wstring GpsOnlyPluginPath() { return BuiltLibraryPath(TEST_PACK_PLUGIN_GPS_ONLY_PATH); }

}  // namespace larkway::test_plugins
