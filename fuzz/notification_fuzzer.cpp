// The notification decoder on arbitrary received bytes. The input is one
// message buffer as the channel receives it. It is decoded twice: once
// straight from a buffer whose bytes past the received ones are poisoned, so
// that any read beyond the message is caught, and once the way the channel
// does it (copied into a pooled buffer, taken from the pending list). Both
// must queue the same records into an ingestion queue of the fuzzer's own.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "api/queue_sink.h"
#include "dispatch/ingestion_queue.h"
#include "fuzz_support.h"
#include "notify/notification_decoder.h"
#include "notify/redis_subscribe_channel.h"

namespace {

using namespace larkway;

IngestionQueue& Queue() {
  static IngestionQueue* queue = [] {
    auto* q = new IngestionQueue();  // lives as long as the process
    q->SetSenderCount(1);
    return q;
  }();
  return *queue;
}

// The decoders' road into Queue(), with the switch on.
const NotificationRoad& Road() {
  static const NotificationRoad* road = [] {
    static QueueSink sink(Queue());
    static const std::atomic<int32_t> switchOn{1};
    return new NotificationRoad{&sink, &switchOn};
  }();
  return *road;
}

std::vector<QueueItem> Drain(IngestionQueue& queue) {
  std::vector<QueueItem> items;
  QueueItem item;
  while (queue.TakeFront(item) != 0) {
    LARKWAY_FUZZ_CHECK(std::memchr(item.deviceId, '\0', sizeof(item.deviceId)) != nullptr);
    LARKWAY_FUZZ_CHECK(item.kind == QUEUE_ITEM_STATUS || item.kind == QUEUE_ITEM_ALARM);
    if (item.kind == QUEUE_ITEM_STATUS) {
      VehicleStatusRecord record;
      std::memcpy(&record, item.record, sizeof(record));
      // Only positioned reports become records.
      LARKWAY_FUZZ_CHECK((record.status.statusFlags & 1) != 0);
      LARKWAY_FUZZ_CHECK(record.status.recordFlags == 1);
    }
    items.push_back(item);
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IngestionQueue& queue = Queue();
  const auto n = static_cast<int32_t>(size < MessageBuffer::kDataSize ? size : MessageBuffer::kDataSize);

  // Straight from a buffer that ends where the received bytes end.
  static auto* direct = new MessageBuffer();
  std::memcpy(direct->data, data, static_cast<size_t>(n));
  direct->length = n;
  direct->next = nullptr;
  ASAN_POISON_MEMORY_REGION(direct->data + n, MessageBuffer::kDataSize - n);
  DecodeBuffer(*direct, Road());
  ASAN_UNPOISON_MEMORY_REGION(direct->data + n, MessageBuffer::kDataSize - n);
  const std::vector<QueueItem> first = Drain(queue);

  // Through the channel's pending list and the buffer pool.
  static auto* const channel_ = new CRedisSubscribeChannel(Road());
  CRedisSubscribeChannel& channel = *channel_;
  channel.EnqueueMessage(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  if (channel.HasPending()) LARKWAY_FUZZ_CHECK(ProcessPending(channel) == 1);
  const std::vector<QueueItem> second = Drain(queue);

  LARKWAY_FUZZ_CHECK(first.size() == second.size());
  for (size_t i = 0; i < first.size(); ++i)
    LARKWAY_FUZZ_CHECK(std::memcmp(&first[i], &second[i], sizeof(QueueItem)) == 0);
  return 0;
}
