// Alarm and transparent-port commands in their text forms: the comma body of
// a status command followed by a tail of their own (",+," ... "#"). Pure, like
// the status commands.
#pragma once

#include <cstdint>
#include <string>

#include "format/command_settings.h"
#include "larkway/larkway_plugin.h"

namespace larkway {

// The alarm code that is printed and filtered on: the alarm type, except that
// type 113 gives 11300 + the sub-code (both read as signed 16-bit numbers).
int32_t EffectiveAlarmCode(int16_t alarmType, int16_t alarmInfo);
inline int32_t AlarmCode(const VehicleAlarmRecord& record) {
  return EffectiveAlarmCode(record.alarmType, record.alarmInfo);
}

// Appends the text command of a kind 2 item.
void AppendAlarmText(const CommandSettings& settings, const QueueItem& item, std::string& out);

// Appends the text command of a kind 3 item, with `position` (the time and
// position last stored for its device) in the comma body.
void AppendPortDataText(const CommandSettings& settings, const QueueItem& item, const StatusBlock& position,
                        std::string& out);

}  // namespace larkway
