/*
 * Turns one queued item into the bytes a sender writes, choosing the builder by the item's kind.
 * Each builder first does the look-ups its command needs. It then hands the item to the packing
 * plug-in when one is loaded, or else appends the text form, so the plug-in sees the same
 * filled-in item.
 */
#include "sender/command_builder.h"

#include "base/text.h"
#include "format/port_alarm_command.h"
#include "format/status_command.h"

namespace larkway {

namespace {
// A binding that exists but did not load counts as absent, so the text forms are used.
bool PluginLoaded(const PackPluginBinding* plugin) { return plugin != nullptr && plugin->loaded; }
}  // namespace

bool BuildStatusCommand(const CommandSettings& settings, const PackPluginBinding* plugin, DeviceNameSource* names,
                        std::string& out, QueueItem& item) {
  if (settings.formatHasDevName) {
    std::wstring name;
    // With no name source, an empty name is stored.
    if (names != nullptr) name = names->GetDeviceName(std::string(FieldText(item.deviceId, sizeof(item.deviceId))));
    StoreDeviceName(item, name);
  }
  if (PluginLoaded(plugin)) return PackWithPlugin(*plugin, item, out);
  AppendStatusText(settings, item, out);
  return true;
}

bool BuildAlarmCommand(const CommandSettings& settings, const PackPluginBinding* plugin, std::string& out,
                       QueueItem& item) {
  if (PluginLoaded(plugin)) return PackWithPlugin(*plugin, item, out);
  AppendAlarmText(settings, item, out);
  return true;
}

bool BuildPortDataCommand(const CommandSettings& settings, const PackPluginBinding* plugin,
                          const LastPositions& positions, std::string& out, QueueItem& item) {
  StatusBlock position;
  // Checked before the plug-in is asked, so a device with no stored position yields false on
  // either path.
  if (!positions.FindPosition(FieldText(item.deviceId, sizeof(item.deviceId)), position)) return false;
  if (PluginLoaded(plugin)) return PackWithPlugin(*plugin, item, out);
  AppendPortDataText(settings, item, position, out);
  return true;
}

bool BuildCommand(const CommandSettings& settings, const CommandContext& context, std::string& out, QueueItem& item) {
  switch (item.kind) {
    case QUEUE_ITEM_STATUS:
      return BuildStatusCommand(settings, context.plugin, context.names, out, item);
    case QUEUE_ITEM_ALARM:
      return BuildAlarmCommand(settings, context.plugin, out, item);
    case QUEUE_ITEM_PORT_DATA:
      // A null positions pointer gives false without any look-up.
      return context.positions != nullptr &&
             BuildPortDataCommand(settings, context.plugin, *context.positions, out, item);
    default:
      return false;
  }
}

}  // namespace larkway
