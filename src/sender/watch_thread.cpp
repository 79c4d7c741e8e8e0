#include "sender/watch_thread.h"

#include "base/console.h"
#include "base/file_log.h"

namespace larkway {

uint32_t xWatchThread::Execute() {
  char buffer[1024];
  for (;;) {
    if (IsStopping()) return 0;
    bool timedOut = false;
    const int32_t n = socket ? socket->Receive(buffer, sizeof(buffer), timedOut) : 0;
    if (n <= 0) {
      // The server closed or reset the connection: tell the sender before it
      // writes into it.
      if (!timedOut && socket && !socket->IsAborted()) peerClosed_ = true;
      if (GetTickCount32() - lastReplyTick.load() > kSilenceLimitMs) break;
      // A closed or broken connection returns at once: look again in a second.
      SleepAlive(1000);
      continue;
    }
    SetHeartbeatOk(true);
    lastReplyTick = GetTickCount32();
    ConsoleTrace("xWatchThread::Execute, recive reply from server, len=%d\n", n);
  }
  xFileLog::Instance().Write(L"No heartbeat from server in 60 seconds, network broken.");
  SetHeartbeatOk(false);
  return 0;
}

}  // namespace larkway
