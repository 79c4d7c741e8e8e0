// The notification subscription's thread, started and stopped by the dispatcher.
#pragma once

#include "base/thread.h"

namespace larkway {

// The process-wide subscription thread object.
xThread& SubscriptionThread();

}  // namespace larkway
