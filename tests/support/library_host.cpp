/*
 * Implements LibraryHost, which gives each test a fresh deployment folder under the temporary
 * folder, copies the library into its bin folder and writes a database.ini that points at a closed
 * port. Load sets the log folder in the environment, loads the copy and binds the seven exports to
 * function pointers, and each wrapper calls through one of them. Unload runs UnInitialize first
 * when Initialize was called, and then frees the module. LogText and WaitForLog read back what the
 * library logged. The file also defines the environment symbol that loaded libraries look up,
 * along with helpers that build records.
 */
#include "library_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/environment.h"
#include "base/platform.h"
#include "library_host_env.h"

// The environment of every library this process loads (base/environment.h):
// the library looks this symbol up in its host.
extern "C" {
LARKWAY_TEST_HOST_EXPORT larkway::Environment larkway_test_environment;
}

namespace larkway::testing {

// Every library looks up this one process-wide object, so the skew applies to all of them at once.
void AdvanceLibraryClock(int64_t ms) { larkway_test_environment.tickSkewMs.fetch_add(ms); }

void SetEnvironment(const std::string& name, const std::string& value) { env::Set(name, value); }

namespace {
// The random number and the process-wide counter keep names apart between processes and between
// hosts. create_directories returns false for a folder that already exists, so a name clash just
// tries the next name.
std::filesystem::path FreshRoot() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("larkway-host-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (std::filesystem::create_directories(p, ec)) return p;
  }
}
}  // namespace

LibraryHost::LibraryHost(const std::filesystem::path& libraryPath) : source_(libraryPath), root_(FreshRoot()) {
  std::filesystem::create_directories(binDir());
  std::filesystem::create_directories(root_ / "log");
  // The root is new, so the copy cannot collide and needs no overwrite option, unlike CopyToBin.
  std::filesystem::copy_file(source_, binDir() / source_.filename());
  // A closed port on loopback: the pool gives no connection, quickly.
  WriteDatabaseSettings("[DATABASE]\r\nDBIP=127.0.0.1\r\nDBPORT=1\r\nDBUSR=nobody\r\nDBPWD=none\r\nDBNAME=none\r\n");
}

LibraryHost::~LibraryHost() {
  Unload();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void LibraryHost::WriteFile(const std::filesystem::path& relative, const std::string& bytes) {
  std::ofstream out(root_ / relative, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::filesystem::path LibraryHost::CopyToBin(const std::filesystem::path& file) {
  const auto target = binDir() / file.filename();
  // Overwrites an earlier copy of the same name.
  std::filesystem::copy_file(file, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

void LibraryHost::WriteConfiguration(const std::string& iniText) { WriteFile("liblarkway_client.ini", iniText); }
void LibraryHost::WriteDatabaseSettings(const std::string& iniText) { WriteFile("database.ini", iniText); }

bool LibraryHost::Load() {
  // The log folder is set before the library is loaded, so it is already in place when library
  // code first runs.
  SetEnvironment("LARKWAY_LOG_DIR", (root_ / "log").string());
  library_ = platform::LoadSharedLibrary((binDir() / source_.filename()).wstring());
  if (library_ == nullptr) return false;
  // Casts each symbol to the exact pointer type of the member it fills, read through decltype.
  // Because && short-circuits, the first missing export returns false and the pointers after it
  // stay null.
  auto bind = [this](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::SharedLibrarySymbol(library_, name));
    return fn != nullptr;
  };
  return bind(initialize_, "LARKWAY_Initialize") && bind(uninitialize_, "LARKWAY_UnInitialize") &&
         bind(startWork_, "LARKWAY_StartWork") && bind(stopWork_, "LARKWAY_StopWork") &&
         bind(tranVehiStatus_, "LARKWAY_TranVehiStatus") && bind(tranVehiAlarm_, "LARKWAY_TranVehiAlarm") &&
         bind(transPortData_, "LARKWAY_TransPortData");
}

void LibraryHost::Unload() {
  // UnInitialize runs while the module is still mapped, because its code lives in the library.
  if (initialised_) UnInitialize();
  if (library_) platform::FreeSharedLibrary(library_);
  library_ = nullptr;
}

uint64_t LibraryHost::Initialize() {
  // The flag is set before the call, so Unload still uninitializes after a call that has already
  // started the library's work.
  initialised_ = true;
  return initialize_();
}

void LibraryHost::UnInitialize() {
  initialised_ = false;
  uninitialize_();
}

int32_t LibraryHost::StartWork() { return startWork_(); }
int32_t LibraryHost::StopWork() { return stopWork_(); }
void LibraryHost::SendStatus(const VehicleStatusRecord& record) { tranVehiStatus_(&record); }
void LibraryHost::SendAlarm(const VehicleAlarmRecord& record) { tranVehiAlarm_(&record); }

void LibraryHost::SendPortData(const char* deviceId, uint32_t value, uint32_t dataType, uint32_t dataParam,
                               const char (&data)[256]) {
  transPortData_(deviceId, &value, dataType, dataParam, data);
}

std::string LibraryHost::LogText() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code overloads turn a missing or unreadable log folder into an empty result instead
  // of an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(root_ / "log", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  // Sorting by path fixes the order of the files, so the concatenation is the same from call to
  // call.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

bool LibraryHost::WaitForLog(const std::string& text, int count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::string log = LogText();
    int found = 0;
    // The search restarts one byte past each hit, so overlapping matches count: "aa" appears twice
    // in "aaa".
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++found;
    // The log is checked before the deadline, so a text already present is found even with a zero
    // timeout.
    if (found >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Packs the fields without masking: the year offset from 2000 takes bits 0-5, the month starts at
// bit 6, the day at 10, the hour at 15, the minute at 20 and the second at 26. For 2020-05-06
// 13:45:10 this is 20 | 5<<6 | 6<<10 | 13<<15 | 45<<20 | 10<<26. A value too large for its field
// runs into the next one.
uint32_t PackGpsTime(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(year - 2000) | static_cast<uint32_t>(month) << 6 | static_cast<uint32_t>(day) << 10 |
         static_cast<uint32_t>(hour) << 15 | static_cast<uint32_t>(minute) << 20 |
         static_cast<uint32_t>(second) << 26;
}

VehicleStatusRecord MakeStatus(const std::string& deviceId, int32_t longitude, int32_t latitude,
                               uint32_t speedTenths) {
  VehicleStatusRecord r;
  std::memset(&r, 0, sizeof(r));
  // Copying at most size-1 bytes into the zeroed record keeps the id NUL-terminated and cuts off
  // longer ids.
  std::strncpy(r.deviceId, deviceId.c_str(), sizeof(r.deviceId) - 1);
  r.status.gpsTime = PackGpsTime(2020, 5, 6, 13, 45, 10);
  r.status.speedFuel = speedTenths | (1234u << 14);
  r.status.mileage = 123456;
  r.status.directionWord = 90;
  r.status.statusFlags = 0x3;
  r.status.longitude = longitude;
  r.status.latitude = latitude;
  r.status.altitude = 50;
  return r;
}

VehicleAlarmRecord MakeAlarm(const std::string& deviceId, int16_t alarmType, const std::string& text) {
  VehicleAlarmRecord r;
  std::memset(&r, 0, sizeof(r));
  std::strncpy(r.deviceId, deviceId.c_str(), sizeof(r.deviceId) - 1);
  // The status block comes from MakeStatus with its default position and speed, so every alarm
  // carries the same fixed time and mileage.
  const VehicleStatusRecord s = MakeStatus(deviceId);
  r.status = s.status;
  r.alarmType = alarmType;
  std::strncpy(r.alarmText, text.c_str(), sizeof(r.alarmText) - 1);
  return r;
}

}  // namespace larkway::testing
