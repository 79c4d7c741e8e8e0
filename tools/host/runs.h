// The subcommands of larkway-host that drive the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace larkway::tools {

struct SimulateOptions {
  int vehicles = 100;
  double interval = 1.0;  // seconds between two reports of one vehicle
  double rate = 0;        // records per second for the whole fleet; 0: vehicles / interval
  double duration = 10;   // seconds
  double alarmShare = 0.02;
  double portShare = 0.01;
  std::string pattern = "V#####";  // the run of # becomes the zero-padded vehicle number
  int first = 1;
  std::vector<int> alarmTypes{1, 2, 5};
  std::vector<uint32_t> dataTypes{7};
  double centerLongitude = 116.397428;
  double centerLatitude = 39.909230;
  double radiusKm = 20;
  uint32_t seed = 1;
  bool progress = false;  // draw the progress line even when not on a terminal
};

// The device id of vehicle `number` for a pattern.
std::string DeviceIdFor(const std::string& pattern, int number);

int RunSimulate(const SessionOptions& session, const SimulateOptions& options);

struct ReplayOptions {
  std::string file;
  bool pace = false;   // keep the time between records given by their "at" fields
  double speed = 1.0;  // with pace: 2 replays twice as fast
  bool progress = false;
};

int RunReplay(const SessionOptions& session, const ReplayOptions& options);

}  // namespace larkway::tools
