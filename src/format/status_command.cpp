/*
 * Turns queued status items into text commands and writes the comma body that alarm and port-data
 * commands share. StoreDeviceName fits the device name into the item's fixed field ahead of time,
 * so AppendStatusText only reads bytes already in the item. The template form is handed to
 * FormatStatusTemplate, and the comma form is built here field by field.
 */
#include "format/status_command.h"

#include <cstring>

#include "base/text.h"
#include "format/number_text.h"
#include "format/status_fields.h"

namespace larkway {

namespace {

using namespace status_fields;

bool IsBlankOrEmpty(std::string_view text) { return text.empty() || text == " "; }

// Wide units that make up the character starting at `pos` (a UTF-16
// surrogate pair where wchar_t is 16 bits wide).
size_t CharacterUnits(std::wstring_view text, size_t pos) {
  // With a wider wchar_t every unit is one character, so only 16-bit builds pair surrogates.
  if constexpr (sizeof(wchar_t) == 2) {
    const auto u = static_cast<uint32_t>(text[pos]);
    if (u >= 0xD800 && u <= 0xDBFF && pos + 1 < text.size()) {
      const auto v = static_cast<uint32_t>(text[pos + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) return 2;
    }
  }
  return 1;
}

size_t PreviousCharacterUnits(std::wstring_view text, size_t end) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (end >= 2) {
      const auto u = static_cast<uint32_t>(text[end - 2]);
      const auto v = static_cast<uint32_t>(text[end - 1]);
      if (u >= 0xD800 && u <= 0xDBFF && v >= 0xDC00 && v <= 0xDFFF) return 2;
    }
  }
  return 1;
}

}  // namespace

StatusBlock StatusOfStatusItem(const QueueItem& item) {
  StatusBlock status;
  std::memcpy(&status, item.record + offsetof(VehicleStatusRecord, status), sizeof(status));
  return status;
}

std::string DeviceNameForField(std::wstring_view name, size_t maxBytes) {
  std::string ansi = ToAnsi(name);
  if (ansi.size() <= maxBytes) return ansi;

  // Too long: keep the whole characters that fit, measuring each one in the
  // code page, so that a multi-byte character is never cut in two.
  size_t used = 0;
  size_t end = 0;
  while (end < name.size()) {
    const size_t units = CharacterUnits(name, end);
    // Each character is converted on its own to learn its width in the code page.
    const size_t bytes = ToAnsi(name.substr(end, units)).size();
    if (used + bytes > maxBytes) break;
    used += bytes;
    end += units;
  }
  // Converting the prefix as a whole may give more bytes than the characters measured one by one,
  // so trailing characters are dropped until it fits; if none fits, the result is empty.
  for (;;) {
    if (end == 0) return std::string();
    std::string cut = ToAnsi(name.substr(0, end));
    if (cut.size() <= maxBytes) return cut;
    end -= PreviousCharacterUnits(name, end);
  }
}

void StoreDeviceName(QueueItem& item, std::wstring_view name) {
  // One byte less than the field leaves room for the terminating NUL, and the memset clears
  // whatever a longer earlier name left behind.
  const std::string ansi = DeviceNameForField(name, sizeof(item.deviceName) - 1);
  std::memset(item.deviceName, 0, sizeof(item.deviceName));
  std::memcpy(item.deviceName, ansi.data(), ansi.size());
}

void AppendStatusText(const CommandSettings& settings, const QueueItem& item, std::string& out) {
  const std::string_view deviceId = FieldText(item.deviceId, sizeof(item.deviceId));
  const StatusBlock status = StatusOfStatusItem(item);
  if (settings.customFormat) {
    FormatStatusTemplate(settings, out, deviceId, FieldText(item.deviceName, sizeof(item.deviceName)), status);
  } else {
    AppendCommaBody(settings, kStatusCommandCode, settings.StatusCmdHeader, out, deviceId, status);
  }
  out += settings.StatusCmdEndFlag;
}


bool AppendCommaBody(const CommandSettings& settings, int32_t commandCode, std::string_view header, std::string& out,
                     std::string_view deviceId, const StatusBlock& status) {
  // The settings read a missing key as one blank, so both empty and " " mean no header.
  if (!IsBlankOrEmpty(header)) {
    out += header;
    out += ',';
  }
  out += deviceId;
  out += ',';
  AppendTimeCompact(out, status.gpsTime);
  out += ',';
  // Example: longitude 116397128 prints as "116.397128".
  AppendFixed(out, status.longitude / 1000000.0, 6);
  out += ',';
  AppendFixed(out, status.latitude / 1000000.0, 6);
  out += ',';
  // Example: speed tenths 605 give 60.5 km/h, which prints as "37.594" with unit 1.
  AppendGeneral(out, ConvertBySpeedUnit(SpeedTenths(status) / 10.0, settings.SpeedUnit));
  out += ',';
  AppendInteger(out, Direction(status));
  out += ',';
  AppendInteger(out, status.altitude);
  out += ",-1,";
  AppendInteger(out, commandCode);
  out += ',';
  // Metres, or the metre value divided by the unit's factor.
  if (settings.SpeedUnit == 1 || settings.SpeedUnit == 2) {
    // Example: 123456 m prints "66660.9" with unit 2, and "123456" with unit 0.
    AppendGeneral(out, ConvertBySpeedUnit(static_cast<double>(status.mileage), settings.SpeedUnit));
  } else {
    AppendInteger(out, status.mileage);
  }
  out += ',';
  AppendInteger(out, status.statusFlags);
  out += ',';
  if (settings.RawFuel) {
    AppendInteger(out, Fuel(status));
  } else {
    // Raw fuel prints the upper bits as an integer; otherwise a value of 1234 prints as "12.34".
    AppendGeneral(out, Fuel(status) / 100.0);
  }
  for (int i = 0; i < 4; ++i) {
    out += ',';
    AppendGeneral(out, status.sensorValues[i] / 10.0);
  }
  // The body ends in a constant 0 field, and the caller adds the tail or the end flag.
  out += ",0";
  return true;
}

}  // namespace larkway
