// One upstream server's settings, read from its section of the configuration
// file and copied into the sender that serves it.
#pragma once

#include <cstdint>
#include <string>

namespace larkway {

struct ServerSettings {
  bool SendStatus = true;
  bool SendAlarm = false;
  bool SendTransparentPortData = false;
  std::wstring Server = L"127.0.0.1";
  int32_t Port = 6610;
  std::wstring DeviceIDs;  // list text: ids, ranges "a-b", "<all>"
  bool RawFuel = false;
  std::wstring AlarmTypes;
  std::wstring TransparentPortDataTypes;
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
  bool NeedHeartBeat = false;
  int32_t MaxPackage = 1;  // upper limit of items per batch, at least 1
  std::wstring PackPlugin;
  int32_t SpeedUnit = 0;   // 1 miles, 2 nautical, else kilometres
};

}  // namespace larkway
