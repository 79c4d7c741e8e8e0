// Per-platform bits of the test host.
#pragma once
#include <string>

#if defined(_WIN32)
#define LARKWAY_TEST_HOST_EXPORT __declspec(dllexport)
#else
#define LARKWAY_TEST_HOST_EXPORT __attribute__((visibility("default")))
#endif

namespace larkway::testing::env {
void Set(const std::string& name, const std::string& value);
}  // namespace larkway::testing::env
