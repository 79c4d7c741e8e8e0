// A host for tests: lays out a deployment folder, loads the real library from
// it by path, as a platform server does, and calls its seven exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "larkway/larkway_plugin.h"

namespace larkway::testing {

// Moves the clock of every library this process loaded (and of the library
// code linked into it) forward by `ms`: the environment the process exports.
// Stop-aware sleeps in the library see the change within a second.
void AdvanceLibraryClock(int64_t ms);

void SetEnvironment(const std::string& name, const std::string& value);

class LibraryHost {
 public:
  // A fresh deployment folder under the system's temporary folder:
  //   <root>/bin/<library file>      the library, copied from `libraryPath`
  //   <root>/liblarkway_client.ini   written by WriteConfiguration
  //   <root>/database.ini            points at a closed port unless replaced
  //   <root>/log/                    the log folder (LARKWAY_LOG_DIR)
  explicit LibraryHost(const std::filesystem::path& libraryPath);
  ~LibraryHost();
  LibraryHost(const LibraryHost&) = delete;
  LibraryHost& operator=(const LibraryHost&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path binDir() const { return root_ / "bin"; }
  void WriteConfiguration(const std::string& iniText);
  void WriteDatabaseSettings(const std::string& iniText);
  void WriteFile(const std::filesystem::path& relative, const std::string& bytes);
  // Copies a file into the library's folder; returns the copy's path.
  std::filesystem::path CopyToBin(const std::filesystem::path& file);

  // Loads the copied library and resolves the seven exports.
  bool Load();
  bool IsLoaded() const { return library_ != nullptr; }
  // UnInitialize (when initialised) and unload.
  void Unload();

  uint64_t Initialize();
  void UnInitialize();
  int32_t StartWork();
  int32_t StopWork();
  void SendStatus(const VehicleStatusRecord& record);
  void SendAlarm(const VehicleAlarmRecord& record);
  void SendPortData(const char* deviceId, uint32_t value, uint32_t dataType, uint32_t dataParam,
                    const char (&data)[256]);

  // The text of every log file written so far, oldest first.
  std::string LogText();
  // Waits (real time) until the log contains `text` `count` times.
  bool WaitForLog(const std::string& text, int count = 1, int timeoutMs = 10000);

 private:
  std::filesystem::path source_;
  std::filesystem::path root_;
  void* library_ = nullptr;
  // Host threads may start and stop the library at the same moment.
  std::atomic<bool> initialised_{false};
  uint64_t (*initialize_)() = nullptr;
  void (*uninitialize_)() = nullptr;
  int32_t (*startWork_)() = nullptr;
  int32_t (*stopWork_)() = nullptr;
  void (*tranVehiStatus_)(const VehicleStatusRecord*) = nullptr;
  void (*tranVehiAlarm_)(const VehicleAlarmRecord*) = nullptr;
  void (*transPortData_)(const char*, const uint32_t*, uint32_t, uint32_t, const void*) = nullptr;
};

// Records for tests.
VehicleStatusRecord MakeStatus(const std::string& deviceId, int32_t longitude = 116397428,
                               int32_t latitude = 39909230, uint32_t speedTenths = 605);
VehicleAlarmRecord MakeAlarm(const std::string& deviceId, int16_t alarmType, const std::string& text);
// Packs a date and time into the gpsTime word.
uint32_t PackGpsTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace larkway::testing
