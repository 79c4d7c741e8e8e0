// Where the build put the test plug-ins. The Windows test programs run under
// Wine, where the build tree is reached as drive Z:.
#pragma once

#include <string>

#include "build_tree_path.h"

namespace larkway::test_plugins {

inline std::wstring BuiltLibraryPath(const char* built) { return testing::BuildTreePath(built).wstring(); }

inline std::wstring FullPluginPath() { return BuiltLibraryPath(TEST_PACK_PLUGIN_PATH); }
inline std::wstring GpsOnlyPluginPath() { return BuiltLibraryPath(TEST_PACK_PLUGIN_GPS_ONLY_PATH); }

}  // namespace larkway::test_plugins
