// The library as a platform server runs it: loaded by path from its folder,
// brought up with LARKWAY_Initialize, fed through the record exports and shut
// down with LARKWAY_UnInitialize.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "larkway/larkway_raveder.h"

namespace larkway::tools {

struct SessionOptions {
  std::string library;      // path of the library file; empty: beside this program
  std::string logDir;       // sets LARKWAY_LOG_DIR when not empty
  double waitSenders = 10;  // seconds to wait for the senders to start
  double linger = 2;        // seconds given to the senders before shutting down
};

// The library file name of this platform (liblarkway_raveder.so or .dll).
std::string LibraryFileName();

class LibrarySession {
 public:
  explicit LibrarySession(SessionOptions options);
  ~LibrarySession();
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;

  // Loads and initialises the library, then waits until its dispatcher has
  // started the senders of every enabled server section (records handed over
  // before that are dropped by the library). Messages go to standard error.
  // False when the library cannot be loaded.
  bool Start();
  // Waits `linger` seconds for the senders to write what is queued, then shuts
  // the library down and unloads it.
  void Finish();
  // After Finish: when the configuration names a metrics file (MetricsFile),
  // its table as `status` shows it (the library writes the file a last time
  // at its stop) on standard error.
  void ShowMetrics() const;

  void SendStatus(const VehicleStatusRecord& record) { tranVehiStatus_(&record); }
  void SendAlarm(const VehicleAlarmRecord& record) { tranVehiAlarm_(&record); }
  void SendPortData(const PortDataRecord& record) {
    transPortData_(record.deviceId, &record.portValue, record.dataType, record.dataParam, record.data);
  }

  const std::filesystem::path& LibraryPath() const { return libraryPath_; }
  size_t ExpectedSenders() const { return expectedSenders_; }

 private:
  std::filesystem::path LogFolder() const;
  // The log text written after `Start` began.
  std::string NewLogText();

  SessionOptions options_;
  std::filesystem::path libraryPath_;
  size_t expectedSenders_ = 0;
  std::string metricsFile_;  // the configuration's metrics file; empty: none
  std::map<std::filesystem::path, uintmax_t> logSizes_;  // log files and their sizes before start
  void* library_ = nullptr;
  bool initialised_ = false;
  uint64_t (*initialize_)() = nullptr;
  void (*uninitialize_)() = nullptr;
  void (*tranVehiStatus_)(const VehicleStatusRecord*) = nullptr;
  void (*tranVehiAlarm_)(const VehicleAlarmRecord*) = nullptr;
  void (*transPortData_)(const char*, const uint32_t*, uint32_t, uint32_t, const void*) = nullptr;
};

// A status line on standard error: redrawn in place on a terminal (or when
// forced), silent otherwise.
class ProgressLine {
 public:
  explicit ProgressLine(bool force = false);
  void Show(const std::string& text);
  // Ends the line (when one was shown).
  void Done();

 private:
  bool enabled_;
  bool shown_ = false;
  size_t width_ = 0;
};

}  // namespace larkway::tools
