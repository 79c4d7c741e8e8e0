// Reads and discards what an upstream server sends on a connection and judges
// whether the server is still alive: no reply for 60 seconds is the verdict
// that it is gone. After the server's end of stream nothing more can arrive:
// the watch then only waits for the connection to break, or for the verdict.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread.h"
#include "sender/client_socket.h"

namespace larkway {

// Threads: the sender's thread sets the socket and starts the watch, then
// reads its verdict; the watch's own thread reads the connection and sets the
// verdict. replyLock guards heartbeatOk; the tick and the peer flags are
// atomics; socket and needHeartBeat are fixed while the watch runs.
class xWatchThread : public xThread {
 public:
  static constexpr uint32_t kSilenceLimitMs = 60000;

  explicit xWatchThread(bool needHeartBeat) : needHeartBeat(needHeartBeat) {}

  bool HeartbeatOk() {
    xAutoLock guard(replyLock);
    return heartbeatOk;
  }
  void SetHeartbeatOk(bool ok) {
    xAutoLock guard(replyLock);
    heartbeatOk = ok;
  }

  // True once a read found the connection closed or reset by the server.
  bool PeerClosed() const { return peerEnded_.load() || broken_.load(); }
  // True once the server's end of stream arrived: it sends no more replies,
  // which does not mean that it stopped reading.
  bool PeerEnded() const { return peerEnded_.load(); }
  // True once the connection was found reset or failed (by a read, or after
  // the end of stream by a wait for the connection to end).
  bool Broken() const { return broken_.load(); }

  xClientSocket* socket = nullptr;  // not owned
  xCriticalSection replyLock;
  std::atomic<uint32_t> lastReplyTick{0};  // GetTickCount32 of the last reply
  // Where the GetTickMs of the last reply goes too (null: nowhere); set
  // before Start.
  std::atomic<uint64_t>* lastReplyMs = nullptr;
  bool heartbeatOk LARKWAY_GUARDED_BY(replyLock) = true;
  const bool needHeartBeat;

 protected:
  uint32_t Execute() override;

 private:
  std::atomic<bool> peerEnded_{false};
  std::atomic<bool> broken_{false};
};

}  // namespace larkway
