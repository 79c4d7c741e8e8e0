/*
 * Turns a sender's device and type lists into range tables, filters offered items by device, kind
 * and type, and moves accepted items onto the sender's capped queue. OfferFrom checks the device
 * and hands the item to the Push method for its kind, which checks its switch and type table and
 * calls Append. Append runs the push's side step and AppendLocked under queueLock_, returns nodes
 * dropped by the cap to the pool outside the lock, and signals itemQueued_. The sender's thread
 * takes nodes back out with TakeBatch.
 */
#include "sender/trans_thread.h"

#include <cstring>
#include <iterator>

#include "base/console.h"
#include "base/file_log.h"
#include "base/text.h"
#include "sender/item_pool.h"
#include "sender/last_status.h"

namespace larkway {

namespace {

// "部标设备数据转发，设备号：%s\n" in the GBK code page.
constexpr char kPushTrace[] =
    "\xB2\xBF\xB1\xEA\xC9\xE8\xB1\xB8\xCA\xFD\xBE\xDD\xD7\xAA\xB7\xA2\xA3\xAC\xC9\xE8\xB1\xB8\xBA\xC5\xA3\xBA%s\n";

// This is 32, so an id fits with its terminating NUL only when it is shorter than that.
constexpr size_t kDeviceIdField = sizeof(DeviceRange::first);

// The item's device id, stopping at its NUL or at the end of the field.
std::string_view DeviceIdOf(const QueueItem& item) {
  // The field need not hold a NUL, so the scan is bounded by its size.
  size_t n = 0;
  while (n < sizeof(item.deviceId) && item.deviceId[n] != '\0') ++n;
  return std::string_view(item.deviceId, n);
}

// For example, 31 characters fit and 32 do not, which keeps room for the NUL.
bool FitsDeviceField(const std::string& text) { return text.size() < kDeviceIdField; }

void AppendRange(std::vector<DeviceRange>& ranges, const std::string& first, const std::string& last) {
  DeviceRange r;
  // Zeroing first leaves a NUL after each copied text, because memcpy copies only size() bytes.
  std::memset(&r, 0, sizeof(r));
  std::memcpy(r.first, first.data(), first.size());
  std::memcpy(r.last, last.data(), last.size());
  ranges.push_back(r);
}

void LogSkippedDevicePart(const std::string& part) {
  xFileLog::Instance().Write("Device list entry [%s] skipped: a device id has at most 31 characters.",
                             part.c_str());
}

}  // namespace

// ---- list parsing and matching -----------------------------------------------

void ParseDeviceList(std::string_view text, std::vector<DeviceRange>& ranges, bool& all) {
  ranges.clear();
  all = false;
  for (const std::string& part : Split(text, ",")) {
    std::string t = Trim(part);
    if (t.empty()) continue;
    // Ranges parsed before "<all>" are discarded, and parts after it are never read.
    if (ToLower(t) == "<all>") {
      ranges.clear();
      all = true;
      return;
    }
    if (t.find('-') != std::string::npos) {
      std::vector<std::string> bounds = Split(t, "-");
      // A part that does not split into exactly two bounds is skipped without a log line.
      if (bounds.size() != 2) continue;
      std::string first = Trim(bounds[0]);
      std::string last = Trim(bounds[1]);
      if (!FitsDeviceField(first) || !FitsDeviceField(last)) {
        LogSkippedDevicePart(t);
        continue;
      }
      AppendRange(ranges, first, last);
    } else {
      if (!FitsDeviceField(t)) {
        LogSkippedDevicePart(t);
        continue;
      }
      AppendRange(ranges, t, t);
    }
  }
}

void ParseTypeList(std::wstring_view text, std::vector<TypeRange>& types, bool& all) {
  types.clear();
  all = false;
  for (const std::wstring& part : Split(text, L",")) {
    // Parts are not trimmed here, so "<all>" surrounded by blanks does not match.
    if (part.empty()) continue;
    if (ToLower(part) == L"<all>") {
      types.clear();
      all = true;
      return;
    }
    if (part.find(L'-') != std::wstring::npos) {
      std::vector<std::wstring> bounds = Split(part, L"-");
      if (bounds.size() != 2) continue;
      int32_t lo = ParseInt(Trim(bounds[0]), 0);
      int32_t hi = ParseInt(Trim(bounds[1]), -1);
      // When the bounds come back as the defaults 0 and -1, lo > hi and nothing is added.
      if (lo <= hi) types.push_back(TypeRange{lo, hi});
    } else {
      int32_t v = ParseInt(part, 0);
      types.push_back(TypeRange{v, v});
    }
  }
}

bool MatchDevice(const std::vector<DeviceRange>& ranges, std::string_view deviceId) {
  const size_t n = deviceId.size();
  for (const DeviceRange& r : ranges) {
    std::string_view first(r.first);
    std::string_view last(r.last);
    // The length test comes first. In the range "100"-"199", "15" sorts between the bounds but is
    // rejected for having 2 characters; "150" matches.
    if (n >= first.size() && n <= last.size() && first <= deviceId && deviceId <= last) return true;
  }
  return false;
}

bool MatchType(const std::vector<TypeRange>& types, uint32_t code) {
  // Reading the code as signed makes 0xFFFFFFFF equal to -1, so a range -1..-1 matches it.
  const int32_t v = static_cast<int32_t>(code);
  for (const TypeRange& t : types)
    if (t.lo <= v && v <= t.hi) return true;
  return false;
}

int32_t AlarmCode(const VehicleAlarmRecord& record) {
  // For example, type 113 with alarmInfo 5 gives 11305.
  if (record.alarmType == 113) return 11300 + static_cast<int32_t>(record.alarmInfo);
  return record.alarmType;
}

// ---- xTransThread ----------------------------------------------------------

xTransThread::~xTransThread() {
  if (packPlugin_) {
    ReleasePackPlugin(*packPlugin_);
    packPlugin_.reset();
  }
}

void xTransThread::Configure(const ServerSettings& settings) {
  settings_ = settings;
  // Device ids are converted to narrow text before parsing, so they compare as bytes against the
  // items' ids.
  ParseDeviceList(ToAnsi(settings_.DeviceIDs), deviceRanges_, allDevices_);
  ParseTypeList(settings_.AlarmTypes, alarmTypes_, allAlarmTypes_);
  ParseTypeList(settings_.TransparentPortDataTypes, dataTypes_, allDataTypes_);
}

bool xTransThread::Offer(const QueueItem& item) {
  bool queued = false;
  // Whether the item was queued is discarded; the result only says whether the device is served.
  return OfferFrom(item, NodeSource{}, queued);
}

bool xTransThread::Offer(std::list<QueueItem>& source, std::list<QueueItem>::iterator at, bool& taken) {
  return OfferFrom(*at, NodeSource{&source, at}, taken);
}

bool xTransThread::OfferFrom(const QueueItem& item, NodeSource from, bool& queued) {
  queued = false;
  // The device is checked first. Past this check the result is true, even for an unknown kind or
  // an item its Push method turned down.
  if (!allDevices_ && !MatchDevice(deviceRanges_, DeviceIdOf(item))) return false;
  switch (item.kind) {
    case QUEUE_ITEM_STATUS:
      queued = PushStatus(item, from);
      break;
    case QUEUE_ITEM_ALARM:
      queued = PushAlarm(item, from);
      break;
    case QUEUE_ITEM_PORT_DATA:
      queued = PushPortData(item, from);
      break;
    default:
      break;
  }
  return true;
}

// The settings and tables are fixed before the thread starts, so the filters
// below read them without the lock.

template <typename UnderLock>
void xTransThread::Append(const QueueItem& item, NodeSource from, UnderLock&& underLock) {
  // The node is made ready before the lock is taken: the source's own node,
  // or a copy of the item.
  std::list<QueueItem> copy;
  if (from.source == nullptr) {
    QueueItemPool::Instance().Get(copy);
    copy.back() = item;
    from = NodeSource{&copy, copy.begin()};
  }
  std::list<QueueItem> dropped;  // given back after the lock is released
  {
    xAutoLock guard(queueLock_);
    // underLock runs before AppendLocked, so the stored position and the queued item change in one
    // locked step.
    underLock();
    AppendLocked(from, dropped);
  }
  // Handing nodes back after the lock is released keeps pool work out of queueLock_.
  QueueItemPool::Instance().Put(dropped);
  itemQueued_.Set();
}

bool xTransThread::PushStatus(const QueueItem& item, NodeSource from) {
  if (!settings_.SendStatus) return false;
  const std::string_view id = DeviceIdOf(item);
  StatusBlock block;
  // The status block is copied out of the record before Append, so the side step only stores it.
  std::memcpy(&block, item.record + offsetof(VehicleStatusRecord, status), sizeof(block));
  Append(item, from, [&] {
    // Only ids of 12 or more characters are traced.
    if (id.size() >= kTraceIdLength) ConsoleTrace(kPushTrace, std::string(id).c_str());
    LastStatusByDevice::Instance().StorePosition(id, block);
  });
  return true;
}

bool xTransThread::PushAlarm(const QueueItem& item, NodeSource from) {
  if (!settings_.SendAlarm) return false;
  VehicleAlarmRecord record;
  std::memcpy(&record, item.record, sizeof(record));
  // Type 113 alarms are matched by their 11300-based code, not by 113.
  if (!allAlarmTypes_ && !MatchType(alarmTypes_, static_cast<uint32_t>(AlarmCode(record)))) return false;
  const std::string_view id = DeviceIdOf(item);
  // The lambda captures locals by reference, which is fine because Append runs it before PushAlarm
  // returns.
  Append(item, from, [&] { LastStatusByDevice::Instance().StorePosition(id, record.status); });
  return true;
}

bool xTransThread::PushPortData(const QueueItem& item, NodeSource from) {
  if (!settings_.SendTransparentPortData) return false;
  uint32_t dataType = 0;
  std::memcpy(&dataType, item.record + offsetof(PortDataRecord, dataType), sizeof(dataType));
  if (!allDataTypes_ && !MatchType(dataTypes_, dataType)) return false;
  Append(item, from, [] {});
  return true;
}

void xTransThread::AppendLocked(NodeSource node, std::list<QueueItem>& dropped) {
  // The count is tested before the append. At 30000 nothing is dropped and the count becomes
  // 30001; at 30001 the oldest item goes and the count is back to 30001.
  if (queueCount_ > kQueueCap && !queue_.empty()) {
    const uint32_t kind = queue_.front().kind;
    dropped.splice(dropped.end(), queue_, queue_.begin());
    --queueCount_;
    // Kinds 1..3 map to counters 0..2; a dropped item of any other kind is not counted.
    if (kind >= 1 && kind <= 3) overflowDrops_[kind - 1].fetch_add(1, std::memory_order_relaxed);
  }
  // The node leaves its source list; nothing is copied.
  queue_.splice(queue_.end(), *node.source, node.at);
  ++queueCount_;
}

size_t xTransThread::TakeBatch(int32_t maxItems, std::list<QueueItem>& out) {
  // A maxItems below 1 is treated as 1.
  const size_t limit = maxItems < 1 ? 1 : static_cast<size_t>(maxItems);
  xAutoLock guard(queueLock_);
  // The nodes move as one range: the whole queue when it fits.
  const size_t taken = queueCount_ < limit ? queueCount_ : limit;
  // Splicing the whole list needs no walk. A partial move walks `taken` nodes: with 5 queued and a
  // limit of 3, three move and 2 stay. With nothing queued, 0 is returned.
  if (taken == queueCount_)
    out.splice(out.end(), queue_);
  else
    out.splice(out.end(), queue_, queue_.begin(), std::next(queue_.begin(), static_cast<std::ptrdiff_t>(taken)));
  queueCount_ -= taken;
  return taken;
}

size_t xTransThread::QueuedCount() {
  xAutoLock guard(queueLock_);
  return queueCount_;
}

uint64_t xTransThread::OverflowDrops(uint32_t kind) const {
  if (kind < 1 || kind > 3) return 0;
  return overflowDrops_[kind - 1].load(std::memory_order_relaxed);
}

PackPluginBinding& xTransThread::LoadPackPluginForRun() {
  // The earlier binding is released first, and the new binding replaces it only after
  // LoadPackPlugin returns.
  if (packPlugin_) ReleasePackPlugin(*packPlugin_);
  auto binding = std::make_unique<PackPluginBinding>();
  LoadPackPlugin(*binding, settings_.PackPlugin);
  packPlugin_ = std::move(binding);
  return *packPlugin_;
}

}  // namespace larkway
