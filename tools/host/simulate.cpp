// Synthetic vehicles: each drives a plausible track around a centre point
// (smooth turns, speeds that drift, stops, a growing odometer, a falling fuel
// level) and reports at a steady pace; a share of the reports are alarms and
// transparent-port data.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>

#include "common/os.h"
#include "records.h"
#include "runs.h"

namespace larkway::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Simulates a fleet of vehicles and hands their records to a library session at a target rate.
// RunSimulate checks the device ids, builds a Fleet from the options and starts the session. Its
// loop works out how many records are due from the elapsed time, advances the next vehicle in
// round-robin order and sends a status, alarm or port-data record chosen by a random draw. One
// Mersenne Twister, owned by Fleet, feeds both the vehicle movement and that choice of record.
// After the duration or a stop request, the session is finished and its figures are printed.
constexpr double kKmPerDegree = 111.32;

// State kept between Advance calls; `last` and `reported` let the first call for a vehicle treat
// the elapsed time as zero.
struct Vehicle {
  std::string id;
  double longitude = 0;
  double latitude = 0;
  double heading = 0;  // degrees
  double speed = 0;    // km/h
  double cruise = 0;   // the speed it tends to
  double odometerKm = 0;
  double fuel = 0;
  bool accOn = true;
  double stoppedFor = 0;  // seconds still to stand
  Clock::time_point last;
  bool reported = false;
};

class Fleet {
 public:
  Fleet(const SimulateOptions& o) : o_(o), random_(o.seed) {
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < o.vehicles; ++i) {
      Vehicle v;
      v.id = DeviceIdFor(o.pattern, o.first + i);
      // The square root of a uniform draw spreads starting points evenly over the disc's area
      // instead of bunching them at the centre: a draw of 0.25 puts the vehicle at half the
      // radius.
      const double r = o.radiusKm * std::sqrt(unit(random_));
      const double a = unit(random_) * 2 * std::numbers::pi;
      v.latitude = o.centerLatitude + r * std::cos(a) / kKmPerDegree;
      // A degree of longitude shrinks with the cosine of the latitude, so east-west kilometres are
      // divided by the smaller figure; at latitude 60 a degree is about 55.66 km.
      v.longitude = o.centerLongitude + r * std::sin(a) / (kKmPerDegree * std::cos(o.centerLatitude * std::numbers::pi / 180));
      v.heading = unit(random_) * 360;
      // Cruise speed falls between 30 and 90 km/h, and the starting speed between 0 and the cruise
      // speed.
      v.cruise = 30 + unit(random_) * 60;
      v.speed = v.cruise * unit(random_);
      // The odometer starts between 1000 and 201000 km, and the fuel between 20 and 60.
      v.odometerKm = 1000 + unit(random_) * 200000;
      v.fuel = 20 + unit(random_) * 40;
      vehicles_.push_back(v);
    }
  }

  // Moves the vehicle on to `now` and returns its state.
  VehicleState Advance(size_t index, Clock::time_point now) {
    Vehicle& v = vehicles_[index];
    // The first call has no earlier time, so dt is 0: the vehicle does not move, and no stop can
    // begin, because the stop branch needs dt > 0.
    const double dt = v.reported ? std::chrono::duration<double>(now - v.last).count() : 0;
    v.last = now;
    v.reported = true;
    std::normal_distribution<double> turn(0, 8);
    std::uniform_real_distribution<double> unit(0, 1);

    // A standing vehicle counts down its stop. The call that reaches zero turns ACC back on but
    // still reports speed 0; movement resumes on the next call.
    if (v.stoppedFor > 0) {
      v.stoppedFor -= dt;
      v.speed = 0;
      if (v.stoppedFor <= 0) v.accOn = true;
    } else if (dt > 0 && unit(random_) < 0.01) {
      v.stoppedFor = 5 + unit(random_) * 30;  // a stop at lights or a delivery
      v.speed = 0;
      v.accOn = unit(random_) < 0.7;
    } else {
      // Speed closes 30% of the gap to cruise, plus Gaussian noise with a standard deviation of 3.
      // For example, speed 40 and cruise 60 give 46 before noise, clamped to 0–120.
      v.speed += (v.cruise - v.speed) * 0.3 + std::normal_distribution<double>(0, 3)(random_);
      v.speed = std::clamp(v.speed, 0.0, 120.0);
      // The heading takes a random walk with a standard deviation of 8 degrees. Adding 360 before
      // fmod keeps the result non-negative for turns down to -360.
      v.heading = std::fmod(v.heading + turn(random_) + 360, 360);
      // Distance in km for this step: 72 km/h over 2 s gives 0.04 km.
      const double km = v.speed * dt / 3600;
      const double rad = v.heading * std::numbers::pi / 180;
      v.latitude += km * std::cos(rad) / kKmPerDegree;
      // Uses the latitude just updated, so the longitude step matches the new position.
      v.longitude += km * std::sin(rad) / (kKmPerDegree * std::cos(v.latitude * std::numbers::pi / 180));
      v.odometerKm += km;
      // Fuel falls by 0.09 per km driven.
      v.fuel -= km * 0.09;
      if (v.fuel < 5) v.fuel = 60;  // a visit to the pump
      // Beyond the area: turn back towards the centre.
      const double north = (o_.centerLatitude - v.latitude) * kKmPerDegree;
      const double east = (o_.centerLongitude - v.longitude) * kKmPerDegree * std::cos(v.latitude * std::numbers::pi / 180);
      if (std::hypot(north, east) > o_.radiusKm)
        v.heading = std::fmod(std::atan2(east, north) * 180 / std::numbers::pi + 360, 360);
    }

    VehicleState s;
    s.time = GpsTimeNow();
    s.longitude = v.longitude;
    s.latitude = v.latitude;
    // Speed is rounded to one decimal and fuel to two.
    s.speedKmh = std::round(v.speed * 10) / 10;
    // Truncates the heading to whole degrees.
    s.heading = static_cast<int>(v.heading) % 360;
    // A fixed altitude per vehicle, 40 to 69 m by index.
    s.altitude = 40 + static_cast<int32_t>(index % 30);
    s.mileageMetres = static_cast<uint32_t>(v.odometerKm * 1000);
    s.fuel = std::round(v.fuel * 100) / 100;
    s.accOn = v.accOn;
    return s;
  }

  const std::string& Id(size_t index) const { return vehicles_[index].id; }
  size_t Size() const { return vehicles_.size(); }
  // Lets RunSimulate draw its record choices from the same generator as the movement.
  std::mt19937& Random() { return random_; }

 private:
  // Holds a reference, so the options must outlive the Fleet, as they do in RunSimulate.
  const SimulateOptions& o_;
  std::mt19937 random_;
  std::vector<Vehicle> vehicles_;
};

// Minutes and seconds, with no hour field: 3725 s shows as "62:05".
std::string Duration(double seconds) {
  const int s = static_cast<int>(seconds);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d", s / 60, s % 60);
  return text;
}

}  // namespace

// Replaces the last run of '#' with the number, zero-padded to the run's width: "CAR###" and 7
// give "CAR007", and 1234 gives "CAR1234" without truncation. Earlier '#' runs stay as they are. A
// pattern with no '#' gets the number appended.
std::string DeviceIdFor(const std::string& pattern, int number) {
  const size_t end = pattern.find_last_of('#');
  if (end == std::string::npos) return pattern + std::to_string(number);
  size_t begin = end;
  while (begin > 0 && pattern[begin - 1] == '#') --begin;
  std::string digits = std::to_string(number);
  const size_t width = end - begin + 1;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return pattern.substr(0, begin) + digits + pattern.substr(end + 1);
}

int RunSimulate(const SessionOptions& sessionOptions, const SimulateOptions& o) {
  // Without an explicit rate, each vehicle reports on average once per interval: 50 vehicles every
  // 10 s give 5 records/s.
  const double rate = o.rate > 0 ? o.rate : o.vehicles / o.interval;
  // Checks the ids at the two ends of the range against the 31-character limit before anything
  // starts.
  for (int n : {o.first, o.first + o.vehicles - 1}) {
    if (DeviceIdFor(o.pattern, n).size() > 31) {
      std::fprintf(stderr, "larkway-host: device id \"%s\" has more than 31 characters\n",
                   DeviceIdFor(o.pattern, n).c_str());
      return 2;
    }
  }
  if (DeviceIdFor(o.pattern, o.first).size() >= 12)
    std::fprintf(stderr,
                 "larkway-host: note: the library traces every status record of a device id of 12 characters or "
                 "more on its console\n");

  Fleet fleet(o);
  LibrarySession session(sessionOptions);
  if (!session.Start()) return 1;
  std::fprintf(stderr, "larkway-host: simulating %d vehicle(s), %.1f record(s)/s for %.0f s\n", o.vehicles, rate,
               o.duration);

  std::uniform_real_distribution<double> unit(0, 1);
  uint64_t counts[4] = {0, 0, 0, 0};
  uint64_t sent = 0;
  ProgressLine progress(o.progress);
  const auto start = Clock::now();
  // Set one second in the past so that the first pass shows progress at once.
  auto lastShown = start - std::chrono::seconds(1);
  double elapsed = 0;
  auto show = [&] {
    char text[160];
    std::snprintf(text, sizeof(text), "handed over %llu records (%llu alarms, %llu port data)  %.0f/s  %s / %s",
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(counts[2]),
                  static_cast<unsigned long long>(counts[3]), elapsed > 0 ? sent / elapsed : 0.0,
                  Duration(elapsed).c_str(), Duration(o.duration).c_str());
    progress.Show(text);
  };
  while (!StopRequested()) {
    const auto now = Clock::now();
    elapsed = std::chrono::duration<double>(now - start).count();
    if (elapsed >= o.duration) break;
    // Record j is due at j / rate seconds. A host that falls behind catches
    // up in steps, so that the duration and Ctrl-C are still looked at.
    const auto due = static_cast<uint64_t>(std::min(elapsed * rate + 1, static_cast<double>(sent + 10000)));
    while (sent < due) {
      // Vehicles take turns in index order; each record advances only its own vehicle.
      const size_t index = static_cast<size_t>(sent % fleet.Size());
      const VehicleState state = fleet.Advance(index, now);
      // Every vehicle first reports its position: port data is only sent for
      // devices whose position the library knows.
      const double pick = sent < fleet.Size() ? 1.0 : unit(fleet.Random());
      // A pick below alarmShare gives an alarm, and one below alarmShare + portShare gives port
      // data. An empty type list falls through to a status record.
      if (pick < o.alarmShare && !o.alarmTypes.empty()) {
        VehicleAlarmRecord r{};
        SetDeviceId(r.deviceId, fleet.Id(index));
        r.status = MakeStatusBlock(state);
        // The raw generator output modulo the list size picks one of the configured types.
        r.alarmType = static_cast<int16_t>(o.alarmTypes[fleet.Random()() % o.alarmTypes.size()]);
        std::snprintf(r.alarmText, sizeof(r.alarmText), "simulated alarm %d", r.alarmType);
        session.SendAlarm(r);
        ++counts[2];
      } else if (pick < o.alarmShare + o.portShare && !o.dataTypes.empty()) {
        PortDataRecord r{};
        SetDeviceId(r.deviceId, fleet.Id(index));
        r.portValue = 1;
        r.dataType = o.dataTypes[fleet.Random()() % o.dataTypes.size()];
        std::snprintf(r.data, sizeof(r.data), "temp=%.1f;door=%s", 18 + unit(fleet.Random()) * 8,
                      unit(fleet.Random()) < 0.9 ? "closed" : "open");
        session.SendPortData(r);
        ++counts[3];
      } else {
        VehicleStatusRecord r{};
        SetDeviceId(r.deviceId, fleet.Id(index));
        r.status = MakeStatusBlock(state);
        session.SendStatus(r);
        ++counts[1];
      }
      ++sent;
    }
    if (now - lastShown >= std::chrono::milliseconds(200)) {
      lastShown = now;
      show();
    }
    // Seconds until the next record is due, negative when behind. The sleep is clamped to 1–50 ms,
    // so the loop re-checks the stop request and the duration at least every 50 ms.
    const double next = static_cast<double>(sent) / rate - std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::clamp(next, 0.001, 0.05)));
  }
  // A last progress line with the final counts, however recently one was shown.
  show();
  progress.Done();
  if (StopRequested()) std::fprintf(stderr, "larkway-host: interrupted\n");
  std::fprintf(stderr, "larkway-host: waiting %.1f s for the senders, then shutting the library down\n",
               sessionOptions.linger);
  // Called after the linger notice; the summary below prints once it returns.
  session.Finish();
  std::fprintf(stderr,
               "larkway-host: simulate: %llu records handed over in %.1f s (%.0f/s): %llu status, %llu alarm, %llu "
               "port data, from %d vehicle(s)\n",
               static_cast<unsigned long long>(sent), elapsed, elapsed > 0 ? sent / elapsed : 0.0,
               static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
               static_cast<unsigned long long>(counts[3]), o.vehicles);
  session.ShowMetrics();
  return 0;
}

}  // namespace larkway::tools
