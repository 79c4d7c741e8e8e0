// Status commands in their text forms: one queued status item becomes one
// command appended to the text of the batch being built (commands go back to
// back, nothing between). Pure: settings and item in, bytes out; whatever the
// command needs from outside (the device name) is in the item already.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/command_settings.h"
#include "larkway/larkway_plugin.h"

namespace larkway {

// Command codes inside the comma body.
enum CommandCode : int32_t { kStatusCommandCode = 2, kAlarmCommandCode = 3, kPortDataCommandCode = 4 };

// Appends the text command of a kind 1 item: the template form
// (customFormat, with the name already in item.deviceName) or the comma form,
// followed by StatusCmdEndFlag.
void AppendStatusText(const CommandSettings& settings, const QueueItem& item, std::string& out);

// The template form without the end flag: StatusCmdFormat with every
// placeholder word replaced, one word after the other (a value inserted early
// is searched by the later words). Always true.
bool FormatStatusTemplate(const CommandSettings& settings, std::string& out, std::string_view deviceId,
                          std::string_view deviceName, const StatusBlock& status);

// The comma body shared by status, alarm and port-data commands, led by
// `header` and a comma unless the header is empty or one blank. Reads RawFuel
// and SpeedUnit from the settings. Always true.
bool AppendCommaBody(const CommandSettings& settings, int32_t commandCode, std::string_view header, std::string& out,
                     std::string_view deviceId, const StatusBlock& status);

// The name in the ANSI code page as it is stored in the 50-byte deviceName:
// ToAnsi of the wide name (empty gives one blank), cut after at most
// `maxBytes` bytes at a character boundary, so that no multi-byte character
// of the code page is split.
std::string DeviceNameForField(std::wstring_view name, size_t maxBytes);

// Stores the name in item.deviceName, NUL-terminated and zero-filled.
void StoreDeviceName(QueueItem& item, std::wstring_view name);

// The StatusBlock of a kind 1 item (a copy; the record area is unaligned).
StatusBlock StatusOfStatusItem(const QueueItem& item);

}  // namespace larkway
