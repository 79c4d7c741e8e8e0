// The spool's keys in the Settings section of liblarkway_client.ini. With no
// SpoolFolder the spool is off and senders keep what they accept in memory
// only.
#pragma once

#include <cstdint>
#include <string>

namespace larkway {

class xIniFile;

struct SpoolSettings {
  // SpoolFolder as written; empty: the spool is off.
  std::wstring folder;
  // The folder as a full path: relative names are taken from the folder of
  // the configuration file. Empty when off.
  std::wstring path;
  // SpoolMaxMB: the most each server's spool holds (megabytes, at least 1).
  int32_t maxMB = 1024;
  // SpoolFlushIntervalMs: how often spooled items are made durable (at least
  // 10 ms); a crash of the process or the machine loses at most this much of
  // what was spooled.
  int32_t flushIntervalMs = 1000;
  // ResendWindowSeconds and ResendWindowKB: what a connection wrote in the
  // last seconds or kilobytes (whichever holds more) is written again on the
  // next connection when the link broke.
  int32_t resendWindowSeconds = 5;
  int32_t resendWindowKB = 256;

  bool enabled() const { return !path.empty(); }
  uint64_t MaxBytes() const { return static_cast<uint64_t>(maxMB) << 20; }
};

// Reads the keys from the Settings section of `ini` (the configuration file
// itself, which also anchors a relative folder).
SpoolSettings ReadSpoolSettings(const xIniFile& ini);

// The name of a server section's own folder inside the spool folder: the
// section's name with every character outside letters, digits, '-', '_' and
// '.' (and a name made of dots only) written as "%XXXX", so that any section
// name stays one folder below the spool folder.
std::wstring SpoolFolderName(const std::wstring& section);

}  // namespace larkway
