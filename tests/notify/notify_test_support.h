// Builders of notification messages and a queue that catches what the
// decoders deliver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/file_log.h"
#include "base/ini_file.h"
#include "base/platform.h"
#include "base/thread.h"
#include "dispatch/ingestion_queue.h"
#include "notify/notification_decoder.h"

namespace larkway::notify_test {

namespace fs = std::filesystem;

template <typename T>
void Put(std::string& bytes, size_t offset, T value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T), '\0');
  std::memcpy(&bytes[offset], &value, sizeof(T));
}

template <typename T>
std::string Bytes(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(&bytes[0], &value, sizeof(T));
  return bytes;
}

// Header (type at 4, whole length at 12), the device id from 16, the body
// from 98. `lengthField` replaces the true length when not negative.
inline std::string Message(uint32_t type, const std::string& deviceId, const std::string& body,
                           int64_t lengthField = -1) {
  std::string m(98, '\0');
  Put<uint32_t>(m, 0, 0xA5A5A5A5u);  // not read
  Put<uint32_t>(m, 4, type);
  Put<uint32_t>(m, 8, 0x5A5A5A5Au);  // not read
  Put<uint32_t>(m, 12, lengthField >= 0 ? static_cast<uint32_t>(lengthField) : static_cast<uint32_t>(98 + body.size()));
  std::memcpy(&m[16], deviceId.data(), deviceId.size() < 82 ? deviceId.size() : 82);
  return m + body;
}

struct Position {
  uint32_t alarm = 0;
  uint32_t status = 0x3;  // ACC on, positioned
  double latitude = 30.512345;
  double longitude = 114.254321;
  uint16_t altitude = 52;
  float speed = 62.57f;
  uint16_t direction = 359;
  uint16_t time[8] = {2020, 5, 2, 17, 13, 45, 59, 999};
  uint32_t word48 = 0;
  std::string items;  // additional items, as bytes
};

inline std::string PositionBody(const Position& p) {
  std::string b(88, '\0');
  Put(b, 0, p.alarm);
  Put(b, 4, p.status);
  Put(b, 8, p.latitude);
  Put(b, 16, p.longitude);
  Put(b, 24, p.altitude);
  Put(b, 26, p.speed);
  Put(b, 30, p.direction);
  for (int i = 0; i < 8; ++i) Put(b, 32 + 2 * i, p.time[i]);
  Put(b, 48, p.word48);
  for (size_t i = 52; i < 88; ++i) b[i] = static_cast<char>(0xEE);  // not read
  return b + p.items;
}

inline std::string Item(uint8_t id, const std::string& value) {
  return std::string(1, static_cast<char>(id)) + std::string(1, static_cast<char>(value.size())) + value;
}

inline std::string PositionMessage(const std::string& deviceId, const Position& p = Position()) {
  return Message(kNotifyPositionReport, deviceId, PositionBody(p));
}

inline VehicleAlarmRecord AlarmRecord(const std::string& deviceId) {
  VehicleAlarmRecord r;
  auto* bytes = reinterpret_cast<unsigned char*>(&r);
  for (size_t i = 0; i < sizeof(r); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  std::memset(r.deviceId, 0, sizeof(r.deviceId));
  std::memcpy(r.deviceId, deviceId.data(), deviceId.size());
  return r;
}

inline std::string AlarmMessage(const std::string& deviceId, const VehicleAlarmRecord& r) {
  return Message(kNotifyAlarmNotice, deviceId, std::string(reinterpret_cast<const char*>(&r), sizeof(r)));
}

// A received buffer holding `bytes` (cut to the buffer), its length field
// the byte count unless given.
inline std::unique_ptr<MessageBuffer> Buffer(const std::string& bytes,
                                                std::optional<int32_t> length = std::nullopt) {
  auto buffer = std::make_unique<MessageBuffer>();
  std::memset(buffer.get(), 0, sizeof(MessageBuffer));
  std::memcpy(buffer->data, bytes.data(), bytes.size() < sizeof(buffer->data) ? bytes.size() : sizeof(buffer->data));
  buffer->length = length ? *length : static_cast<int32_t>(bytes.size());
  return buffer;
}

// A queue of its own as the decoders' record sink, with a switch of its own
// (on). While `gateOpen` is false every delivery waits: the decoding thread
// stalls inside its batch.
class CaptureQueue : public NotificationSink {
 public:
  CaptureQueue() { queue.SetSenderCount(1); }
  void DeliverStatus(const VehicleStatusRecord& record) override {
    WaitForGate();
    queue.EnqueueStatus(&record);
  }
  void DeliverAlarm(const VehicleAlarmRecord& record) override {
    WaitForGate();
    queue.EnqueueAlarm(&record);
  }
  void WaitForGate() {
    while (!gateOpen.load()) platform::SleepMs(1);
  }
  std::vector<QueueItem> TakeAll() {
    std::vector<QueueItem> items;
    QueueItem item;
    while (queue.TakeFront(item) > 0) items.push_back(item);
    return items;
  }
  // Waits (real time) until `count` items are queued.
  bool WaitForCount(uint64_t count, uint32_t timeoutMs) {
    const uint64_t deadline = platform::BootTickMs() + timeoutMs;
    while (queue.Count() < count) {
      if (platform::BootTickMs() > deadline) return false;
      platform::SleepMs(2);
    }
    return true;
  }

  IngestionQueue queue;
  std::atomic<int32_t> subscribeJT808{1};
  std::atomic<bool> gateOpen{true};
  // Decoded records go to this queue while the switch is on.
  const NotificationRoad road{this, &subscribeJT808};
};

inline const VehicleStatusRecord& StatusOf(const QueueItem& item) {
  return *reinterpret_cast<const VehicleStatusRecord*>(item.record);
}

inline std::wstring W(const fs::path& p) { return platform::FromFsPath(p); }

// A folder of its own under the system's temporary folder, the library's
// folder pointed at root/bin while it lives.
class TempDeployment {
 public:
  TempDeployment() {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("larkway_notify_" + std::to_string(platform::CurrentThreadId()) + "_" +
             std::to_string(platform::BootTickMs()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    environment_->modulePath = W(bin() / (std::string("liblarkway_raveder") + platform::kLibrarySuffix));
  }
  ~TempDeployment() {
    std::error_code ec;
    fs::remove_all(root_, ec);  // a library still loaded may keep its file (Windows)
  }
  fs::path root() const { return root_; }
  fs::path bin() const { return root_ / "bin"; }
  void Write(const fs::path& relative, const std::string& bytes) {
    std::ofstream out(root_ / relative, std::ios::binary);
    out << bytes;
  }

 private:
  // The library's folder is root/bin for the code linked into the test.
  ScopedEnvironment environment_;
  fs::path root_;
};

// The process's file log, opened once in a folder of its own; Lines() gives
// the lines written after the mark, without their time and thread prefix.
class LogTail {
 public:
  LogTail() {
    xFileLog& log = xFileLog::Instance();
    if (!log.IsOpen()) {
      const fs::path dir = fs::temp_directory_path() / ("larkway_notify_log_" +
                                                        std::to_string(platform::CurrentThreadId()) + "_" +
                                                        std::to_string(platform::BootTickMs()));
      fs::create_directories(dir);
      log.Open(W(dir), L"test_notify.txt");
    }
    start_ = Text().size();
  }
  std::vector<std::string> Lines() const {
    const std::string all = Text();
    std::vector<std::string> lines;
    size_t at = start_ < all.size() ? start_ : all.size();
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t prefix = line.find("] ");
      if (!line.empty() && line[0] == '[' && prefix != std::string::npos) line = line.substr(prefix + 2);
      if (!line.empty()) lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }

 private:
  static std::string Text() {
    std::ifstream in(platform::FsPath(xFileLog::Instance().FilePath()), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  size_t start_ = 0;
};

}  // namespace larkway::notify_test
