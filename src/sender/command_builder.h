// The bytes a sender writes for one queued item: the packing plug-in's when
// the sender has one loaded, else the text commands of format/. What the
// command needs from outside the item is looked up here first: the device
// name (when the template prints it) and, for transparent-port data, the
// device's last position.
#pragma once

#include <string>

#include "format/command_settings.h"
#include "larkway/larkway_plugin.h"
#include "sender/device_name_source.h"
#include "sender/last_positions.h"
#include "sender/pack_plugin.h"

namespace larkway {

// What a sender's thread builds its commands with besides the settings.
struct CommandContext {
  const PackPluginBinding* plugin = nullptr;  // null or not loaded: the text forms
  DeviceNameSource* names = nullptr;           // null: no names are known
  const LastPositions* positions = nullptr;    // null: no position is known
};

// Appends the status command of a kind 1 item. When the template mentions
// "devname", the item's deviceName is filled from `names` first, also for the
// plug-in. False when nothing was appended (the plug-in failed or lacks the
// function).
bool BuildStatusCommand(const CommandSettings& settings, const PackPluginBinding* plugin, DeviceNameSource* names,
                        std::string& out, QueueItem& item);

// Appends the command of a kind 2 item. False when nothing was appended (the
// plug-in failed or lacks its alarm function).
bool BuildAlarmCommand(const CommandSettings& settings, const PackPluginBinding* plugin, std::string& out,
                       QueueItem& item);

// Appends the command of a kind 3 item, with the time and position last
// stored for its device in `positions`. False when nothing was appended: no
// stored position (checked before the plug-in is asked), or the plug-in
// failed or lacks its port-data function.
bool BuildPortDataCommand(const CommandSettings& settings, const PackPluginBinding* plugin,
                          const LastPositions& positions, std::string& out, QueueItem& item);

// The command of an item of any kind (other kinds append nothing).
bool BuildCommand(const CommandSettings& settings, const CommandContext& context, std::string& out, QueueItem& item);

}  // namespace larkway
