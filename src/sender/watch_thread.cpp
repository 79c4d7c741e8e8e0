#include "sender/watch_thread.h"

#include "base/console.h"
#include "base/file_log.h"

namespace larkway {

uint32_t xWatchThread::Execute() {
  // How long one wait for a broken connection lasts after the end of stream
  // (an abort or a reset ends it at once where the system allows).
  constexpr uint32_t kGoneWaitMs = 1000;
  char buffer[1024];
  for (;;) {
    if (IsStopping()) return 0;
    if (peerEnded_) {
      // Reading again would only find the end of stream again: wait for the
      // connection to break instead, and keep judging the silence.
      if (!broken_ && socket && socket->WaitGone(kGoneWaitMs)) {
        if (socket->IsAborted())
          SleepAlive(1000);  // the sender is ending the connection
        else
          broken_ = true;
      }
      if (GetTickCount32() - lastReplyTick.load() > kSilenceLimitMs) break;
      if (broken_ || !socket) SleepAlive(1000);
      continue;
    }
    bool timedOut = false;
    const int32_t n = socket ? socket->Receive(buffer, sizeof(buffer), timedOut) : 0;
    if (n <= 0) {
      // The server ended its stream, or reset the connection: tell the
      // sender before it writes into it.
      if (!timedOut && socket && !socket->IsAborted()) {
        if (n == 0)
          peerEnded_ = true;
        else
          broken_ = true;
      }
      if (GetTickCount32() - lastReplyTick.load() > kSilenceLimitMs) break;
      // A broken connection returns at once: look again in a second.
      if (!timedOut && !peerEnded_) SleepAlive(1000);
      continue;
    }
    SetHeartbeatOk(true);
    lastReplyTick = GetTickCount32();
    if (lastReplyMs != nullptr) lastReplyMs->store(GetTickMs(), std::memory_order_relaxed);
    ConsoleTrace("xWatchThread::Execute, recive reply from server, len=%d\n", n);
  }
  xFileLog::Instance().Write(L"No heartbeat from server in 60 seconds, network broken.");
  SetHeartbeatOk(false);
  return 0;
}

}  // namespace larkway
