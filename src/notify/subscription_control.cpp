#include "notify/subscription_control.h"

namespace larkway {

// Until the channel subscription is built the thread has no body: started, it
// ends at once.
xThread& SubscriptionThread() {
  static xThread thread;
  return thread;
}

}  // namespace larkway
