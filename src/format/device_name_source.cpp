/*
 * Keeps the process's device name source in one atomic pointer that any thread may read or
 * replace.
 */
#include "format/device_name_source.h"

#include <atomic>

namespace larkway {

namespace {
std::atomic<DeviceNameSource*> g_source{nullptr};
}  // namespace

DeviceNameSource* CurrentDeviceNameSource() { return g_source.load(); }
void SetCurrentDeviceNameSource(DeviceNameSource* source) { g_source = source; }

}  // namespace larkway
