/*
 * Tests IngestionQueue, which turns status, alarm and port-data records into fixed-size QueueItems
 * that senders take from the front, one at a time or all at once. Records are dropped while the
 * sender count is zero. At the bound of 3001 items the oldest item is evicted and counted. Each
 * item carries its record's bytes and a device id cut to 31 characters, with every other byte zero
 * even when a pooled node is reused. Each accepted append sets the ItemQueued event, so a consumer
 * can wait on it and then take items; per-producer order holds with concurrent producers.
 */
#include "dispatch/ingestion_queue.h"
#include "sender/item_pool.h"

#include <gtest/gtest.h>

#include "console_capture.h"

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace larkway {
namespace {

// "加入转发队列，设备号：" in GBK.
const std::string kQueuedGbk =
    "\xBC\xD3\xC8\xEB\xD7\xAA\xB7\xA2\xB6\xD3\xC1\xD0\xA3\xAC\xC9\xE8\xB1\xB8\xBA\xC5\xA3\xBA";

// The whole record is zeroed first, so an id shorter than 32 bytes is NUL-terminated, while a
// 32-byte id fills the field with no NUL, which the overlong-id test relies on. The ordering tests
// use mileage as a sequence number.
VehicleStatusRecord StatusOf(const std::string& id, uint32_t mileage = 0) {
  VehicleStatusRecord r;
  std::memset(&r, 0, sizeof(r));
  std::memcpy(r.deviceId, id.data(), id.size() < 32 ? id.size() : 32);
  r.status.mileage = mileage;
  return r;
}

// Reads up to the first NUL or 32 bytes, so even an unterminated id field gives a bounded string.
std::string IdOf(const QueueItem& item) { return std::string(item.deviceId, strnlen(item.deviceId, 32)); }

// Used to show that bytes outside a record were zero-filled rather than left over from a reused
// node or from a prefill pattern.
bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Hands the queue one record of each kind: a status of `statusId`, an alarm
// of `alarmId` and port data of `portId`.
void EnqueueOneOfEach(IngestionQueue& queue, const char* statusId, const char* alarmId, const char* portId) {
  // The status gets mileage 7, the alarm is all zero except its id, and the port data gets value
  // 5, type 1, param 2 and 256 zero bytes.
  VehicleStatusRecord s = StatusOf(statusId, 7);
  VehicleAlarmRecord a;
  std::memset(&a, 0, sizeof(a));
  std::strcpy(a.deviceId, alarmId);
  uint32_t value = 5;
  char data[256] = {};
  queue.EnqueueStatus(&s);
  queue.EnqueueAlarm(&a);
  queue.EnqueuePortData(portId, &value, 1, 2, data);
}

class IngestionQueueTest : public ::testing::Test {
 protected:
  // A sender count of at least one is needed for any record to be accepted; the first test shows
  // what happens with zero.
  void SetUp() override { queue.SetSenderCount(1); }
  IngestionQueue queue;
};

TEST_F(IngestionQueueTest, DropsEveryKindWhileNoSenderExists) {
  queue.SetSenderCount(0);
  // With no sender, all three kinds are dropped and TakeFront on the empty queue returns 0.
  EnqueueOneOfEach(queue, "A1", "A1", "A1");
  EXPECT_EQ(queue.Count(), 0u);
  QueueItem item;
  EXPECT_EQ(queue.TakeFront(item), 0u);

  // Any positive count enables appends again, not only 1.
  queue.SetSenderCount(2);
  const VehicleStatusRecord s = StatusOf("A1");
  queue.EnqueueStatus(&s);
  EXPECT_EQ(queue.Count(), 1u);
}

TEST_F(IngestionQueueTest, KeepsOrderAndDropsTheOldestBeyondTheBound) {
  // The loop runs from 0 through 3000 inclusive, so it adds 3001 records, exactly the bound, and
  // nothing is dropped yet.
  for (int i = 0; i <= 3000; ++i) {
    VehicleStatusRecord r = StatusOf("ID" + std::to_string(i), static_cast<uint32_t>(i));
    queue.EnqueueStatus(&r);
  }
  EXPECT_EQ(queue.Count(), 3001u);
  EXPECT_EQ(queue.OverflowDrops(), 0u);

  // The 3002nd record evicts the oldest record, ID0, and raises OverflowDrops to 1, while Count
  // stays at 3001.
  VehicleStatusRecord extra = StatusOf("ID3001", 3001);
  queue.EnqueueStatus(&extra);
  EXPECT_EQ(queue.Count(), 3001u);
  EXPECT_EQ(queue.OverflowDrops(), 1u);

  QueueItem item;
  // TakeFront returns the count before removal (3001, then 3000), so a return of 0 means nothing
  // was taken.
  EXPECT_EQ(queue.TakeFront(item), 3001u);
  EXPECT_EQ(IdOf(item), "ID1");
  EXPECT_EQ(queue.TakeFront(item), 3000u);
  EXPECT_EQ(IdOf(item), "ID2");
  uint64_t n;
  std::string last;
  while ((n = queue.TakeFront(item)) > 0) last = IdOf(item);
  // The last item out is the one that caused the overflow, so order stays first in, first out.
  EXPECT_EQ(last, "ID3001");
  EXPECT_EQ(queue.Count(), 0u);
}

TEST_F(IngestionQueueTest, TakeAllMovesEverythingInOrder) {
  std::list<QueueItem> taken;
  // On an empty queue TakeAll returns 0 and leaves the list untouched.
  EXPECT_EQ(queue.TakeAll(taken), 0u);
  EXPECT_TRUE(taken.empty());
  for (uint32_t i = 0; i < 5; ++i) {
    VehicleStatusRecord r = StatusOf("T" + std::to_string(i), i);
    queue.EnqueueStatus(&r);
  }
  EXPECT_EQ(queue.TakeAll(taken), 5u);
  EXPECT_EQ(queue.Count(), 0u);
  VehicleStatusRecord later = StatusOf("T5", 5);
  queue.EnqueueStatus(&later);
  EXPECT_EQ(queue.TakeAll(taken), 1u);  // appended behind what `taken` held
  std::vector<std::string> ids;
  for (const QueueItem& item : taken) ids.push_back(IdOf(item));
  EXPECT_EQ(ids, (std::vector<std::string>{"T0", "T1", "T2", "T3", "T4", "T5"}));
}

// Nodes are reused once their items were sent; whatever a reused node held
// before must not leak into the next record's bytes.
TEST_F(IngestionQueueTest, ReusedNodesStartClean) {
  // Fills every spare node the pool can hold with 0xAB, so any byte the queue does not rewrite
  // when it reuses a node shows up as non-zero.
  std::list<QueueItem> used(QueueItemPool::kMaxSpare);
  for (QueueItem& item : used) std::memset(&item, 0xAB, sizeof(item));
  queue.Pool().Put(used);

  EnqueueOneOfEach(queue, "R1", "R2", "R3");
  std::list<QueueItem> taken;
  ASSERT_EQ(queue.TakeAll(taken), 3u);
  // Sizes are listed in enqueue order, status then alarm then port data, which matches kinds 1, 2
  // and 3.
  const size_t recordSizes[] = {sizeof(VehicleStatusRecord), sizeof(VehicleAlarmRecord), sizeof(PortDataRecord)};
  size_t i = 0;
  for (const QueueItem& item : taken) {
    SCOPED_TRACE(i);
    EXPECT_EQ(item.kind, i + 1);
    EXPECT_EQ(IdOf(item), "R" + std::to_string(i + 1));
    // Each id such as "R1" takes two characters plus a NUL, so bytes 3 to 31 must be zero, which
    // is 29 bytes.
    EXPECT_TRUE(AllZero(item.deviceId + 3, 29));
    EXPECT_TRUE(AllZero(item.deviceName, sizeof(item.deviceName)));
    EXPECT_TRUE(AllZero(item.reserved86, sizeof(item.reserved86)));
    // Only the kind's own record size is copied; the rest of the record area must be zero.
    EXPECT_TRUE(AllZero(item.record + recordSizes[i], sizeof(item.record) - recordSizes[i]));
    ++i;
  }
}

TEST(QueueItemPool, KeepsAtMostItsLimitOfSpareNodes) {
  QueueItemPool pool;
  EXPECT_EQ(pool.SpareCount(), 0u);
  std::list<QueueItem> many(QueueItemPool::kMaxSpare - 1);
  // Put empties the list it is given, whether the pool keeps the nodes or frees them.
  pool.Put(many);
  EXPECT_TRUE(many.empty());
  EXPECT_EQ(pool.SpareCount(), QueueItemPool::kMaxSpare - 1);
  std::list<QueueItem> two(2);
  pool.Put(two);  // would pass the limit: freed instead
  EXPECT_TRUE(two.empty());
  EXPECT_EQ(pool.SpareCount(), QueueItemPool::kMaxSpare - 1);
  std::list<QueueItem> got;
  // Each Get moves one spare node into the list, so two calls leave kMaxSpare - 3 spares.
  pool.Get(got);
  pool.Get(got);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(pool.SpareCount(), QueueItemPool::kMaxSpare - 3);
}

TEST_F(IngestionQueueTest, StatusItemCopiesTheRecordAndLeavesTheRestZero) {
  VehicleStatusRecord r;
  auto* bytes = reinterpret_cast<unsigned char*>(&r);
  // Every byte of the record gets a non-zero pattern. The id is then overwritten as "DEV-7" plus a
  // NUL, and the id bytes after that NUL keep the pattern.
  for (size_t i = 0; i < sizeof(r); ++i) bytes[i] = static_cast<unsigned char>(0x40 + i % 50);
  std::strcpy(r.deviceId, "DEV-7");
  queue.EnqueueStatus(&r);

  QueueItem item;
  // Prefilling the target with 0xEE shows that TakeFront overwrites every field that is checked.
  std::memset(&item, 0xEE, sizeof(item));
  ASSERT_EQ(queue.TakeFront(item), 1u);
  EXPECT_EQ(item.kind, 1u);
  EXPECT_EQ(IdOf(item), "DEV-7");
  // The record's id bytes from 6 onward hold the pattern, yet the item's id field is zero there.
  // The item id is copied as text, while the check below shows the record is copied byte for byte.
  EXPECT_TRUE(AllZero(item.deviceId + 6, 26));
  EXPECT_TRUE(AllZero(item.deviceName, sizeof(item.deviceName)));
  EXPECT_TRUE(AllZero(item.reserved86, sizeof(item.reserved86)));
  EXPECT_EQ(std::memcmp(item.record, &r, sizeof(r)), 0);
  EXPECT_TRUE(AllZero(item.record + sizeof(r), sizeof(item.record) - sizeof(r)));
}

TEST_F(IngestionQueueTest, AlarmItemCarriesTheWholeRecordUnchanged) {
  VehicleAlarmRecord a;
  auto* bytes = reinterpret_cast<unsigned char*>(&a);
  for (size_t i = 0; i < sizeof(a); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  std::strcpy(a.deviceId, "ALM1");
  queue.EnqueueAlarm(&a);

  QueueItem item;
  ASSERT_EQ(queue.TakeFront(item), 1u);
  // Alarm items are kind 2.
  EXPECT_EQ(item.kind, 2u);
  EXPECT_EQ(IdOf(item), "ALM1");
  EXPECT_TRUE(AllZero(item.deviceName, sizeof(item.deviceName)));
  // Opaque bytes 32-67 and 140-143 included.
  EXPECT_EQ(std::memcmp(item.record, &a, sizeof(a)), 0);
}

TEST_F(IngestionQueueTest, PortDataReadsExactly256BytesAndOneValue) {
  // Heap blocks of the exact contract sizes, so that a longer read is caught
  // by the address sanitizer.
  auto value = std::make_unique<uint32_t>(0xA1B2C3D4u);
  // Exactly 256 bytes, the size the port-data call reads.
  auto data = std::make_unique<char[]>(256);
  for (int i = 0; i < 256; ++i) data[i] = static_cast<char>('a' + i % 26);
  // A text followed by other bytes. All 256 bytes must be carried, not only the text up to the
  // NUL.
  std::memcpy(data.get(), "hello\0", 6);  // short text followed by other bytes
  const char idText[] = "PORT9";
  // The id also sits in a block of its exact size, six bytes with its NUL, so a read past the NUL
  // would be caught.
  auto id = std::make_unique<char[]>(sizeof(idText));
  std::memcpy(id.get(), idText, sizeof(idText));

  // The distinct values for type and param let a swap of the two fields or a wrong field width
  // show up.
  queue.EnqueuePortData(id.get(), value.get(), 0x11223344u, 77u, data.get());

  QueueItem item;
  ASSERT_EQ(queue.TakeFront(item), 1u);
  EXPECT_EQ(item.kind, 3u);
  EXPECT_EQ(IdOf(item), "PORT9");
  PortDataRecord port;
  std::memcpy(&port, item.record, sizeof(port));
  EXPECT_STREQ(port.deviceId, "PORT9");
  EXPECT_TRUE(AllZero(port.deviceId + 6, 26));
  EXPECT_EQ(port.portValue, 0xA1B2C3D4u);
  EXPECT_EQ(port.dataType, 0x11223344u);
  EXPECT_EQ(port.dataParam, 77u);
  EXPECT_EQ(std::memcmp(port.data, data.get(), 256), 0);
  EXPECT_STREQ(port.data, "hello");
  EXPECT_TRUE(AllZero(item.record + sizeof(port), sizeof(item.record) - sizeof(port)));
  EXPECT_TRUE(AllZero(item.deviceName, sizeof(item.deviceName)));
}

TEST_F(IngestionQueueTest, OverlongDeviceIdsAreCutTo31Characters) {
  const std::string id32(32, 'A');
  VehicleStatusRecord r = StatusOf(id32);  // no NUL inside the field
  // Captures and discards whatever the status enqueue prints.
  larkway::CaptureConsole();
  queue.EnqueueStatus(&r);
  larkway::CapturedConsole();

  // A 32-byte block without NUL as the port-data id: nothing past it is read.
  auto id = std::make_unique<char[]>(32);
  std::memset(id.get(), 'B', 32);
  uint32_t value = 1;
  char data[256] = {};
  queue.EnqueuePortData(id.get(), &value, 0, 0, data);

  QueueItem item;
  // Two items are queued, so the first TakeFront returns 2. The item id is cut to 31 characters to
  // leave room for a NUL.
  ASSERT_EQ(queue.TakeFront(item), 2u);
  EXPECT_EQ(IdOf(item), std::string(31, 'A'));
  EXPECT_EQ(std::memcmp(item.record, id32.data(), 32), 0);  // the record itself is carried unchanged
  ASSERT_EQ(queue.TakeFront(item), 1u);
  EXPECT_EQ(IdOf(item), std::string(31, 'B'));
  // For port data the record is built from the id text, so its id field, at the start of the
  // record, also holds only the 31-character cut text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.record)), std::string(31, 'B'));
}

TEST_F(IngestionQueueTest, TracesStatusItemsOfTwelveCharacterIds) {
  VehicleStatusRecord shortId = StatusOf("12345678901");
  VehicleStatusRecord longId = StatusOf("123456789012");
  VehicleAlarmRecord alarm;
  std::memset(&alarm, 0, sizeof(alarm));
  std::strcpy(alarm.deviceId, "123456789012");

  larkway::CaptureConsole();
  // Neither an 11-character status id nor an alarm with a 12-character id prints anything.
  queue.EnqueueStatus(&shortId);
  queue.EnqueueAlarm(&alarm);
  EXPECT_EQ(larkway::CapturedConsole(), "");

  larkway::CaptureConsole();
  queue.EnqueueStatus(&longId);
  std::string out = larkway::CapturedConsole();
  // "[yyyy-mm-dd hh:mm:ss][ttttt] " then the GBK text and the id.
  const std::string tail = kQueuedGbk + "123456789012\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // The bracketed date and time "[yyyy-mm-dd hh:mm:ss]" is 21 characters, so ']' is at index 20.
  // The thread id bracket that follows varies in length, so it is searched for.
  EXPECT_EQ(out[0], '[');
  EXPECT_EQ(out[20], ']');
  EXPECT_NE(out.find("] ", 21), std::string::npos);
  // Tracing does not change queueing: all three records were queued.
  EXPECT_EQ(queue.Count(), 3u);
}

TEST_F(IngestionQueueTest, NullRecordsAreDropped) {
  uint32_t value = 0;
  char data[256] = {};
  // Each null pointer drops the record: a null status or alarm, or for port data a null id, value
  // or data.
  queue.EnqueueStatus(nullptr);
  queue.EnqueueAlarm(nullptr);
  queue.EnqueuePortData(nullptr, &value, 0, 0, data);
  queue.EnqueuePortData("X", nullptr, 0, 0, data);
  queue.EnqueuePortData("X", &value, 0, 0, nullptr);
  EXPECT_EQ(queue.Count(), 0u);
}

TEST_F(IngestionQueueTest, SignalsEveryAppend) {
  // The event is not set before any append.
  EXPECT_FALSE(queue.ItemQueued().IsSet());
  VehicleStatusRecord r = StatusOf("E1");
  queue.EnqueueStatus(&r);
  // WaitFor(0) checks the event without blocking and returns true once an append has set it.
  EXPECT_TRUE(queue.ItemQueued().WaitFor(0));
  queue.SetSenderCount(0);
  queue.EnqueueStatus(&r);
  // IsSet being false here shows that the earlier signal no longer stands and that the dropped
  // append raised none.
  EXPECT_FALSE(queue.ItemQueued().IsSet());
}

TEST_F(IngestionQueueTest, ConcurrentProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  // Together the producers add 2000 records, below the 3001 bound, so no record can be evicted.
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      for (int i = 0; i < kEach; ++i) {
        VehicleStatusRecord r = StatusOf("P" + std::to_string(p), static_cast<uint32_t>(i));
        queue.EnqueueStatus(&r);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  QueueItem item;
  while (taken < kProducers * kEach) {
    if (queue.TakeFront(item) == 0) {
      // When the queue is empty the consumer waits up to 10 ms for a signal and then tries again,
      // so a missed signal only delays it.
      queue.ItemQueued().WaitFor(10);
      continue;
    }
    // The producer index is the digit in "P0" to "P3", which works only while there are fewer than
    // ten producers.
    int p = item.deviceId[1] - '0';
    VehicleStatusRecord r;
    std::memcpy(&r, item.record, sizeof(r));
    // Mileage is each producer's own sequence, so the items of any one producer must come out in
    // order even though producers interleave.
    ASSERT_EQ(r.status.mileage, static_cast<uint32_t>(next[p])) << "producer " << p;
    ++next[p];
    ++taken;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.Count(), 0u);
}

}  // namespace
}  // namespace larkway
