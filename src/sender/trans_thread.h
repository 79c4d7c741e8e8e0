// One upstream sender: its settings, its subscription tables, its own queue
// of accepted items and its plug-in binding. The dispatcher offers it every
// queued item; its thread writes the accepted ones to the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "dispatch/server_settings.h"
#include "larkway/larkway_plugin.h"
#include "sender/pack_plugin.h"

namespace larkway {
class xClientSocket;
}  // namespace larkway

namespace larkway {

// Subscribed device ids from `first` to `last` (one id: both equal). Both are
// NUL-terminated texts of at most 31 characters.
struct DeviceRange {
  char first[32];
  char last[32];
};

// Accepted type codes from `lo` to `hi` inclusive, counted as signed 32-bit
// numbers; a single code has lo == hi.
struct TypeRange {
  int32_t lo;
  int32_t hi;
};

// Parses a device list ("<all>", ids and "first-last" ranges separated by
// commas). Parts are trimmed; "<all>" in any letter case clears the ranges and
// ends parsing with `all` set. Parts or bounds of 32 characters or more cannot
// be device ids: they are skipped and logged.
void ParseDeviceList(std::string_view text, std::vector<DeviceRange>& ranges, bool& all);

// Parses a type list (codes and "lo-hi" ranges separated by commas). Parts are
// not trimmed except for the bounds of a range; "<all>" (any letter case, no
// blanks) clears the list and ends parsing with `all` set. A range of any
// width is kept as one entry; an empty range (lo > hi) adds nothing.
void ParseTypeList(std::wstring_view text, std::vector<TypeRange>& types, bool& all);

// True when the device id falls in one of the ranges: its length lies between
// the lengths of `first` and `last` and it sorts between them as a byte string.
bool MatchDevice(const std::vector<DeviceRange>& ranges, std::string_view deviceId);

// True when the code, read as a signed 32-bit number, is in one of the ranges.
bool MatchType(const std::vector<TypeRange>& types, uint32_t code);

// The alarm code of an alarm record: its type, or for type 113 the sub-code
// plus 11300 (both read as signed 16-bit numbers).
int32_t AlarmCode(const VehicleAlarmRecord& record);

class xTransThread : public xThread {
 public:
  // A sender's queue that finds more than this many items drops the oldest
  // before appending, so it holds at most kQueueCap + 1 items.
  static constexpr size_t kQueueCap = 30000;
  // How long a stopping sender waits for its server to take what was written
  // and close its end, and how long a stop of all senders waits for that
  // before cutting the connections (real time).
  static constexpr uint32_t kStopLingerMs = 1500;
  static constexpr uint32_t kStopGraceMs = 2000;
  // Status items of device ids at least this long are traced on the console.
  static constexpr size_t kTraceIdLength = 12;

  xTransThread() = default;
  // Calls the plug-in's finalize function (when loaded) and frees every item
  // still queued. The thread must have finished.
  ~xTransThread() override;

  // Copies the settings and builds the device, alarm and data type tables.
  // Called once, before the thread starts.
  void Configure(const ServerSettings& settings);

  // True when this sender serves the item's device, whether or not the item
  // was queued (its kind may be switched off or its type not subscribed). A
  // queued item is a copy.
  bool Offer(const QueueItem& item);
  // The same for the item at `at` in `source`, but a queued item keeps its
  // node: the node moves from `source` to the back of this sender's queue
  // (no allocation, no copy) and `taken` is set.
  bool Offer(std::list<QueueItem>& source, std::list<QueueItem>::iterator at, bool& taken);

  // True when (a copy of) the item was appended to the sender's queue.
  bool PushStatus(const QueueItem& item) { return PushStatus(item, NodeSource{}); }
  bool PushAlarm(const QueueItem& item) { return PushAlarm(item, NodeSource{}); }
  bool PushPortData(const QueueItem& item) { return PushPortData(item, NodeSource{}); }

  // ---- what the sender's thread works with -----------------------------------

  const ServerSettings& Settings() const { return settings_; }

  // Guards the queue. A push holds it while it stores the item's position in
  // LastStatusByDevice (taking that lock inside it); the batch step holds it
  // only to move items out and formats outside it.
  xCriticalSection& QueueLock() { return queueLock_; }
  // Moves up to `maxItems` items (at least one when any is queued) from the
  // front of the queue to the back of `out`; returns how many were moved.
  size_t TakeBatch(int32_t maxItems, std::list<QueueItem>& out);
  size_t QueuedCount();

  // Set after every append; the thread may wait on it instead of polling.
  xEvent& ItemQueued() { return itemQueued_; }

  // Items dropped because the queue was over its cap, per kind (1, 2, 3).
  uint64_t OverflowDrops(uint32_t kind) const;

  // The plug-in binding of the current run; null before the first run.
  PackPluginBinding* PackPlugin() { return packPlugin_.get(); }
  // Loads the plug-in named by PackPlugin into a new binding for this run. A
  // binding left by an earlier run is released first (its finalize is called).
  PackPluginBinding& LoadPackPluginForRun();

  // The subscription tables, for inspection.
  const std::vector<DeviceRange>& DeviceRanges() const { return deviceRanges_; }
  const std::vector<TypeRange>& AlarmTypes() const { return alarmTypes_; }
  const std::vector<TypeRange>& DataTypes() const { return dataTypes_; }
  bool AllDevices() const { return allDevices_; }
  bool AllAlarmTypes() const { return allAlarmTypes_; }
  bool AllDataTypes() const { return allDataTypes_; }

  // Makes the current connection attempt, write or read fail at once, so that
  // a run blocked on its server ends that connection and reconnects. Used by
  // the dispatcher for a sender whose liveness tick has gone stale.
  void AbortConnection();

  // Formats the next batch (at most maxItems items, at least one when any is
  // queued) into `out`; false when nothing was queued.
  bool FillBatch(std::string& out, int32_t maxItems);

 protected:
  // The sender's thread: connect, write batches, reconnect.
  uint32_t Execute() override;

 private:
  // Where a queued item's node comes from: a new copy of the item when
  // `source` is null, otherwise the node at `at`, moved out of `source`.
  struct NodeSource {
    std::list<QueueItem>* source = nullptr;
    std::list<QueueItem>::iterator at{};
  };
  // Offer's body; `queued` tells whether the item was appended.
  bool OfferFrom(const QueueItem& item, NodeSource from, bool& queued);
  bool PushStatus(const QueueItem& item, NodeSource from);
  bool PushAlarm(const QueueItem& item, NodeSource from);
  bool PushPortData(const QueueItem& item, NodeSource from);
  // Appends the item's node under queueLock_, calling `underLock` first while
  // the lock is held, then wakes the sender's thread.
  template <typename UnderLock>
  void Append(const QueueItem& item, NodeSource from, UnderLock&& underLock);
  // Appends the node; the caller holds queueLock_. An item pushed out by the
  // cap goes to `dropped`.
  void AppendLocked(NodeSource node, std::list<QueueItem>& dropped);

  std::list<QueueItem> queue_;
  size_t queueCount_ = 0;
  xCriticalSection queueLock_;
  std::vector<DeviceRange> deviceRanges_;
  std::vector<TypeRange> alarmTypes_;
  std::vector<TypeRange> dataTypes_;
  bool allDevices_ = false;
  ServerSettings settings_;
  bool allAlarmTypes_ = false;
  bool allDataTypes_ = false;
  std::unique_ptr<PackPluginBinding> packPlugin_;
  xEvent itemQueued_{false, false};
  std::atomic<uint64_t> overflowDrops_[3] = {};

  // A batch the previous connection could not write in full; written first,
  // whole, on the next connection.
  std::string unsentBatch_;
  // The socket of the connection in progress, for AbortConnection.
  void SetCurrentSocket(xClientSocket* socket);
  std::mutex connectionMutex_;
  xClientSocket* currentSocket_ = nullptr;
  bool abortRequested_ = false;
};

}  // namespace larkway
