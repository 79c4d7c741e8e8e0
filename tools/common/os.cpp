// The tools' system services that the library's platform layer covers alone.
#include "os.h"

namespace larkway::tools {

bool SendTcp(platform::SocketHandle socket, const char* data, int size) {
  int total = 0;
  while (total < size) {
    platform::Error error;
    const int n = platform::SocketSend(socket, data + total, size - total, error);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n < 0 && error.wouldBlock) {
      // A full send buffer (or an interrupted call): wait for room, in slices
      // only because the wait needs a limit.
      if (platform::SocketWait(socket, true, platform::kSocketWaitSliceMs, error) >= 0) continue;
    }
    return false;
  }
  return true;
}

}  // namespace larkway::tools
