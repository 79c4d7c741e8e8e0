// How much slower a sanitizer build runs the same work. Tests that guard
// against a fault of complexity (minutes of work instead of a fraction of a
// second) scale their generous bounds by it; the bounds stay far below what
// the fault costs in the same build.
#pragma once

namespace larkway::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr double kBuildSlowdown = 6.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kBuildSlowdown = 3.0;
#else
inline constexpr double kBuildSlowdown = 1.0;
#endif

}  // namespace larkway::testing
