/*
 * Builds alarm and transparent-port commands. Each copies its fixed record out of a queued item's
 * bytes, writes the shared comma body, and then adds a tail of its own ending in "#". The alarm
 * body takes its time and position from the alarm record's status. The port-data body takes them
 * from the block the caller passes.
 */
#include "format/port_alarm_command.h"

#include <algorithm>
#include <cstring>

#include "format/number_text.h"
#include "format/status_command.h"

namespace larkway {

namespace {

// Appends a free text as one field: a comma inside it becomes "|", so the
// text can never add fields to the command. Nothing else is escaped.
void AppendTextField(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += text;
  // Only the bytes appended here are rewritten, so commas already in out stay as they are: "a,b"
  // becomes "a|b".
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), ',', '|');
}

}  // namespace

int32_t EffectiveAlarmCode(int16_t alarmType, int16_t alarmInfo) {
  // Example: type 113 with sub-code 5 gives 11305, and with sub-code -1 it gives 11299.
  if (alarmType == 113) return 11300 + alarmInfo;
  return alarmType;
}

void AppendAlarmText(const CommandSettings& settings, const QueueItem& item, std::string& out) {
  VehicleAlarmRecord alarm;
  std::memcpy(&alarm, item.record, sizeof(alarm));
  AppendCommaBody(settings, kAlarmCommandCode, settings.AlarmCmdHeader, out,
                  FieldText(item.deviceId, sizeof(item.deviceId)), alarm.status);

  out += ",+,";
  AppendInteger(out, EffectiveAlarmCode(alarm.alarmType, alarm.alarmInfo));
  out += ',';
  AppendInteger(out, alarm.alarmInfo);
  out += ',';
  for (int i = 0; i < 4; ++i) {
    AppendInteger(out, alarm.alarmParams[i]);
    out += ',';
  }
  AppendTextField(out, FieldText(alarm.alarmText, sizeof(alarm.alarmText)));
  // Alarm commands end in "#" whatever StatusCmdEndFlag holds.
  out += ",Reserve1,Reserve2#";
}

void AppendPortDataText(const CommandSettings& settings, const QueueItem& item, const StatusBlock& position,
                        std::string& out) {
  const std::string_view deviceId = FieldText(item.deviceId, sizeof(item.deviceId));
  PortDataRecord port;
  std::memcpy(&port, item.record, sizeof(port));
  AppendCommaBody(settings, kPortDataCommandCode, settings.TransparentPortDataCmdHeader, out, deviceId, position);

  out += ",+,";
  AppendInteger(out, static_cast<int32_t>(port.dataType));
  out += ',';
  AppendInteger(out, static_cast<int32_t>(port.dataParam));
  out += ',';
  AppendTextField(out, FieldText(port.data, sizeof(port.data)));
  out += '#';
}

}  // namespace larkway
