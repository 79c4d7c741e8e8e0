// Alarm and transparent-port commands: the comma body of a status command
// followed by a tail of their own (",+," ... "#"). Like the status builder they
// take what they read from the sender: its settings and its pack plug-in
// binding (null or not loaded: the text forms are used).
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/server_settings.h"
#include "larkway/larkway_plugin.h"
#include "sender/pack_plugin.h"

namespace larkway {

// The alarm code that is printed and filtered on: alarmType, except that type
// 113 gives 11300 + alarmInfo.
int32_t EffectiveAlarmCode(int16_t alarmType, int16_t alarmInfo);

// Appends the command of a kind 2 item. False when nothing was appended (the
// plug-in failed or lacks its alarm function).
bool BuildAlarmCommand(const ServerSettings& settings, const PackPluginBinding* plugin, std::string& out,
                       QueueItem& item);

// Appends the command of a kind 3 item, with the time and position last
// stored for its device in LastStatusByDevice. False when nothing was
// appended: no stored position (checked before the plug-in is asked), or the
// plug-in failed or lacks its port-data function.
bool BuildPortDataCommand(const ServerSettings& settings, const PackPluginBinding* plugin, std::string& out,
                          QueueItem& item);

}  // namespace larkway
