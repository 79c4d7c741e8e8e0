// The notification subscription as the dispatcher sees it: the thread it
// starts and stops, and the queue that decoded notifications go to.
#pragma once

#include "base/thread.h"
#include "notify/redis_subscribe_channel.h"

namespace larkway {

class IngestionQueue;

// The process-wide subscription thread object (the channel singleton).
CRedisSubscribeChannel& SubscriptionThread();

// Registers the running dispatcher's queue (null when it stops); see
// notify/notification_decoder.h.
void SetNotificationQueue(IngestionQueue* queue);

}  // namespace larkway
