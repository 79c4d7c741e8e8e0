// Device names from the platform's database, cached and refreshed by a thread
// of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/thread.h"
#include "directory/connection_pool.h"
#include "format/device_name_source.h"

namespace larkway {

struct DeviceNameEntry {
  std::wstring name;      // empty when the database gave none
  std::string deviceId;   // the map key
  uint32_t fetchedAt = 0; // GetTickCount32 when the name was last read
};

class xDeviceNameCache : public xThread, public DeviceNameSource {
 public:
  // An entry older than this at the start of a refresh pass is read again.
  static constexpr uint32_t kRefreshAgeMs = 60000;
  // Pause between two refresh passes.
  static constexpr uint32_t kPassIntervalMs = 60000;

  explicit xDeviceNameCache(xMySQLConnectionPool* pool = &xMySQLConnectionPool::Instance());
  // Stops the thread if it still runs, then destroys every entry.
  ~xDeviceNameCache() override;

  // The cached name; an unknown id, or one whose name is empty, is read from
  // the database first. Empty when no name is known.
  std::wstring GetDeviceName(const std::string& deviceId) override;
  // One database round trip; empty when there is no connection, no result
  // or no row.
  std::wstring FetchDeviceName(const std::string& deviceId);
  // One refresh pass at the tick `now`: every entry older than kRefreshAgeMs
  // is read again. `stopping` is asked before each entry; true ends the pass.
  void RefreshPass(uint32_t now, const std::function<bool()>& stopping);

  // A copy of the entry for `deviceId`; false when there is none.
  bool FindEntry(const std::string& deviceId, DeviceNameEntry& entry);
  size_t EntryCount();

 protected:
  uint32_t Execute() override;

 private:
  xMySQLConnectionPool* pool_;
  xCriticalSection lock_;
  std::map<std::string, std::unique_ptr<DeviceNameEntry>> entries_;
};

}  // namespace larkway
