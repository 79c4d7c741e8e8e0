// Paths of the build tree as a test program sees them. The Windows test
// programs run under Wine, where the (Unix) build tree is reached as drive Z:.
#pragma once

#include <filesystem>
#include <string>

namespace larkway::testing {

inline std::filesystem::path BuildTreePath(const char* built) {
  std::string p(built);
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p)
      if (c == '/') c = '\\';
  }
#endif
  return std::filesystem::path(p);
}

}  // namespace larkway::testing
