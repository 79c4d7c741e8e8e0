/*
 * Gives the dispatcher the channel singleton as its subscription thread.
 */
#include "notify/subscription_control.h"

namespace larkway {

CRedisSubscribeChannel& SubscriptionThread() { return CRedisSubscribeChannel::Instance(); }

}  // namespace larkway
