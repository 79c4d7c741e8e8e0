// The sender's thread: one connection to its upstream server at a time,
// batches of queued items written as the server's commands, reconnection when
// the link breaks or (with NeedHeartBeat) the server stays silent.
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/file_log.h"
#include "format/port_alarm_command.h"
#include "format/status_command.h"
#include "sender/client_socket.h"
#include "sender/item_pool.h"
#include "sender/trans_thread.h"
#include "sender/watch_thread.h"

namespace larkway {

namespace {
constexpr uint32_t kConnectFailurePauseMs = 5000;
constexpr uint32_t kConnectRetryPauseMs = 10000;
constexpr uint32_t kIdleWaitMs = 200;
constexpr uint32_t kProgressIntervalMs = 10000;
constexpr uint32_t kSilenceIntervalMs = 30000;
constexpr int32_t kWatchReceiveTimeoutMs = 5000;
constexpr uint64_t kPeerCheckIntervalMs = 100;

// A stop ends the connection in good order: the server is told that nothing
// more comes and is given this long (real time) to read the rest and close
// its end. Closing at once while its replies still arrive would reset the
// connection and throw away what it had not read yet.
void FinishConnection(xClientSocket& socket, xWatchThread& watch) {
  socket.FinishSending();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(xTransThread::kStopLingerMs);
  while (!watch.PeerClosed() && !socket.IsAborted() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

bool xTransThread::FillBatch(std::string& out, int32_t maxItems) {
  out.clear();
  std::list<QueueItem> batch;
  if (TakeBatch(maxItems, batch) == 0) return false;
  DeviceNameSource* names = CurrentDeviceNameSource();
  const PackPluginBinding* plugin = PackPlugin();
  for (QueueItem& item : batch) {
    switch (item.kind) {
      case QUEUE_ITEM_STATUS:
        BuildStatusCommand(settings_, plugin, names, out, item);
        break;
      case QUEUE_ITEM_ALARM:
        BuildAlarmCommand(settings_, plugin, out, item);
        break;
      case QUEUE_ITEM_PORT_DATA:
        BuildPortDataCommand(settings_, plugin, out, item);
        break;
      default:
        break;
    }
  }
  QueueItemPool::Instance().Put(batch);
  return true;
}

void xTransThread::AbortConnection() {
  std::lock_guard<std::mutex> guard(connectionMutex_);
  abortRequested_ = true;
  if (currentSocket_) currentSocket_->Abort();
}

void xTransThread::SetCurrentSocket(xClientSocket* socket) {
  std::lock_guard<std::mutex> guard(connectionMutex_);
  currentSocket_ = socket;
  if (socket && abortRequested_) socket->Abort();
  abortRequested_ = false;
}

uint32_t xTransThread::Execute() {
  LoadPackPluginForRun();
  if (IsStopping()) return 0;
  xFileLog& log = xFileLog::Instance();
  const ServerSettings& s = settings_;

  for (;;) {
    auto socket = std::make_unique<xClientSocket>();
    SetCurrentSocket(socket.get());
    if (!socket->Connect(s.Server, static_cast<uint32_t>(s.Port))) {
      SetCurrentSocket(nullptr);
      SleepAlive(kConnectFailurePauseMs);
      log.Write(L"Failed to connect server [ %ls : %d ], error=%ls", s.Server.c_str(), s.Port,
                socket->GetLastErrorText().c_str());
      SleepAlive(kConnectRetryPauseMs);
      socket.reset();
      if (IsStopping()) return 0;
      continue;
    }
    log.Write(L"Server connected, server [ %ls : %d ]", s.Server.c_str(), s.Port);

    auto watch = std::make_unique<xWatchThread>(s.NeedHeartBeat);
    watch->socket = socket.get();
    socket->setReceiveTimeoutMs(kWatchReceiveTimeoutMs);
    watch->SetHeartbeatOk(true);
    watch->lastReplyTick = GetTickCount32();
    watch->Start();

    std::string outgoing;
    uint64_t batchCount = 0;
    uint32_t lastReportTick = GetTickCount32();
    const int32_t maxItems = s.MaxPackage < 1 ? 1 : s.MaxPackage;
    uint64_t lastPeerCheck = 0;
    bool stopped = false;

    for (;;) {
      if (IsStopping()) {
        stopped = true;
        break;
      }
      if (s.NeedHeartBeat && !watch->HeartbeatOk()) {
        log.Write(L"*************** No heartbeat detected. Reconnect to server ***************");
        break;
      }
      // A server that closed its end would silently lose what is written now:
      // end the connection before taking anything from the queue.
      // (The socket itself is asked at most every 100 ms; the watch thread
      // notices a close at once while it waits for replies.)
      const uint64_t nowMs = GetTickMs();
      bool closed = watch->PeerClosed();
      if (!closed && nowMs - lastPeerCheck >= kPeerCheckIntervalMs) {
        lastPeerCheck = nowMs;
        closed = socket->PeerClosed();
      }
      if (closed) {
        log.Write(L"Server closed the connection, server [ %ls : %d ]", s.Server.c_str(), s.Port);
        break;
      }
      // A batch that failed on the previous connection goes first, whole.
      bool haveBatch = !unsentBatch_.empty();
      if (haveBatch) {
        outgoing.swap(unsentBatch_);
        unsentBatch_.clear();
      } else {
        haveBatch = FillBatch(outgoing, maxItems);
      }
      if (haveBatch) {
        const int32_t length = static_cast<int32_t>(outgoing.size());
        const int32_t written = socket->SendAll(outgoing.data(), length);
        if (written != length) {
          unsentBatch_.swap(outgoing);
          log.Write(L"xTransThread::Execute, Failed to send data, error=%ls", socket->GetLastErrorText().c_str());
          break;
        }
        ++batchCount;
        const uint32_t now = GetTickCount32();
        if (now - lastReportTick > kProgressIntervalMs) {
          log.Write("xTransThread::Execute, [%lld] datalen = %d", static_cast<long long>(batchCount), length);
          lastReportTick = now;
        }
        continue;
      }
      ItemQueued().WaitFor(kIdleWaitMs);
      lastPeerCheck = 0;  // after a pause, look at the connection before writing
      const uint32_t now = GetTickCount32();
      if (now - lastReportTick > kSilenceIntervalMs) {
        log.Write("+ No gps data received from cms in 30 seconds.");
        lastReportTick = now;
      }
    }

    if (stopped && !socket->IsAborted() && !watch->PeerClosed()) FinishConnection(*socket, *watch);
    // End of the connection: the watch first (its read is cut short), then the socket.
    watch->RequestStop();
    socket->Abort();
    watch->WaitStopped();
    watch.reset();
    SetCurrentSocket(nullptr);
    socket->Close();
    socket.reset();
    if (IsStopping()) return 0;
  }
}

}  // namespace larkway
