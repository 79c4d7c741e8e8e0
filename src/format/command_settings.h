// What the command builders read of a server section: the headers, the
// template, the end flag and the unit switches. A server's full settings
// (config/server_settings.h) extend this record.
#pragma once

#include <cstdint>
#include <string>

namespace larkway {

struct CommandSettings {
  bool RawFuel = false;
  // Narrow texts are in the ANSI code page; an empty or missing key reads as
  // one blank " ".
  std::string StatusCmdHeader = " ";
  bool customFormat = false;          // StatusCmdFormat is neither empty nor " "
  std::string StatusCmdFormat = " ";  // lowered A-Z to a-z
  std::string StatusCmdEndFlag = "#"; // "\r" as typed in the file became byte 13
  std::string VenderID = " ";
  bool formatHasDevName = false;      // StatusCmdFormat contains "devname"
  std::string AlarmCmdHeader = " ";
  std::string TransparentPortDataCmdHeader = " ";
  int32_t SpeedUnit = 0;   // 1 miles, 2 nautical, else kilometres
};

}  // namespace larkway
