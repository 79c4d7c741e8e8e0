#include "sender/upstream_link.h"

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/file_log.h"
#include "sender/client_socket.h"
#include "sender/item_pool.h"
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
// Two connection attempts to one server are never closer than the pause that
// follows a failed attempt, however the previous connection ended.
constexpr uint32_t kMinConnectIntervalMs = kConnectFailurePauseMs;
// Where the system cannot tell what the server acknowledged, a batch written
// after the server's end of stream is kept this long (library clock) in case
// the connection turns out to be closed and the batch lost.
constexpr uint64_t kUnconfirmedHoldMs = 2000;

// Batches written after the server ended its stream. Such a server may only
// have stopped replying, or may be gone (closed or killed): then its system
// answers the first write with a reset and the batch is lost. So each batch
// is kept until the server's system has acknowledged all of it; if the
// connection breaks first, the batches not acknowledged are written again,
// whole and in order, on the next connection.
class UnconfirmedBatches {
 public:
  void Add(std::string&& batch, uint64_t nowMs) {
    bytes_ += batch.size();
    batches_.push_back(Batch{std::move(batch), nowMs});
  }
  // Drops the batches acknowledged in full: `unacknowledged` bytes are the
  // tail of what was written; -1 (not known) drops those older than the hold.
  void Confirm(int64_t unacknowledged, uint64_t nowMs) {
    if (unacknowledged < 0) {
      while (!batches_.empty() && nowMs - batches_.front().writtenMs >= kUnconfirmedHoldMs) PopFront();
      return;
    }
    const uint64_t pending = static_cast<uint64_t>(unacknowledged);
    uint64_t acknowledged = pending >= bytes_ ? 0 : bytes_ - pending;
    while (!batches_.empty() && batches_.front().text.size() <= acknowledged) {
      acknowledged -= batches_.front().text.size();
      PopFront();
    }
  }
  // The batches still unconfirmed followed by `failed`, as one batch.
  std::string TakeAllWith(std::string&& failed) {
    if (batches_.empty()) return std::move(failed);
    std::string all;
    all.reserve(bytes_ + failed.size());
    for (const Batch& b : batches_) all += b.text;
    all += failed;
    batches_.clear();
    bytes_ = 0;
    return all;
  }
  bool empty() const { return batches_.empty(); }

 private:
  struct Batch {
    std::string text;
    uint64_t writtenMs;
  };
  void PopFront() {
    bytes_ -= batches_.front().text.size();
    batches_.pop_front();
  }
  std::deque<Batch> batches_;
  uint64_t bytes_ = 0;
};

// A stop ends the connection in good order: the server is told that nothing
// more comes and is given this long (real time) to read the rest and close
// its end. Closing at once while its replies still arrive would reset the
// connection and throw away what it had not read yet.
void FinishConnection(xClientSocket& socket, xWatchThread& watch) {
  socket.FinishSending();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(UpstreamLink::kStopLingerMs);
  while (!watch.PeerClosed() && !socket.IsAborted() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

UpstreamLink::~UpstreamLink() {
  if (packPlugin_) ReleasePackPlugin(*packPlugin_);
}

PackPluginBinding& UpstreamLink::LoadPackPluginForRun() {
  if (packPlugin_) ReleasePackPlugin(*packPlugin_);
  auto binding = std::make_unique<PackPluginBinding>();
  LoadPackPlugin(*binding, settings_.PackPlugin);
  packPlugin_ = std::move(binding);
  return *packPlugin_;
}

bool UpstreamLink::FillBatch(std::string& out, int32_t maxItems) {
  out.clear();
  std::list<QueueItem> batch;
  const CommandContext context{packPlugin_.get(), names_, positions_};
  if (spool_ != nullptr) {
    batchTaken_ = spool_->Take(maxItems, batch);
    if (batch.empty()) return false;
    // The items are kept as they came, to be formatted again by a later run
    // with its own settings. A plug-in may change the item it is given, so it
    // gets a copy; the text forms change at most the device name, which every
    // formatting looks up again.
    const bool plugin = packPlugin_ && packPlugin_->loaded;
    batchCommands_ = 0;
    for (QueueItem& item : batch) {
      bool built;
      if (plugin) {
        QueueItem copy = item;
        built = BuildCommand(settings_, context, out, copy);
      } else {
        built = BuildCommand(settings_, context, out, item);
      }
      if (built) ++batchCommands_;
    }
    batchItems_.splice(batchItems_.end(), batch);
    return true;
  }
  if (queue_.TakeBatch(maxItems, batch) == 0) return false;
  batchCommands_ = 0;
  for (QueueItem& item : batch)
    if (BuildCommand(settings_, context, out, item)) ++batchCommands_;
  queue_.Pool().Put(batch);
  return true;
}

void UpstreamLink::BatchWritten(std::string& text, const std::vector<SenderSpool::Taken>& taken) {
  for (const SenderSpool::Taken& t : taken) spool_->Written(t);
  window_.Add(std::move(text), batchItems_, GetTickMs(), queue_.Pool());
  window_.TakeSpareText(text);  // the next batch reuses the buffer of one gone
}

std::list<QueueItem> UpstreamLink::TakeUnsentItems() {
  std::list<QueueItem> items;
  items.splice(items.end(), unsentItems_);
  items.splice(items.end(), batchItems_);
  unsentBatch_.clear();
  unsentCommands_ = 0;
  unsentTaken_.clear();
  return items;
}

void UpstreamLink::AbortConnection() {
  MutexLock guard(connectionMutex_);
  abortRequested_ = true;
  if (currentSocket_) currentSocket_->Abort();
}

void UpstreamLink::SetCurrentSocket(xClientSocket* socket) {
  MutexLock guard(connectionMutex_);
  currentSocket_ = socket;
  if (socket && abortRequested_) socket->Abort();
  abortRequested_ = false;
}

void UpstreamLink::Run(xThread& thread) {
  LoadPackPluginForRun();
  if (thread.IsStopping()) return;
  xFileLog& log = xFileLog::Instance();
  const ServerSettings& s = settings_;

  bool attempted = false;
  uint64_t lastAttemptMs = 0;
  for (;;) {
    if (attempted) {
      const uint64_t since = GetTickMs() - lastAttemptMs;
      if (since < kMinConnectIntervalMs) thread.SleepAlive(static_cast<uint32_t>(kMinConnectIntervalMs - since));
      if (thread.IsStopping()) return;
    }
    attempted = true;
    lastAttemptMs = GetTickMs();
    auto socket = std::make_unique<xClientSocket>();
    SetCurrentSocket(socket.get());
    counters_.SetState(SenderCounters::State::kConnecting);
    SenderCounters::Add(counters_.connectionAttempts);
    // A name look-up that hangs is left behind as soon as a stop is asked for.
    if (!socket->Connect(s.Server, static_cast<uint32_t>(s.Port), [&thread] { return thread.IsStopping(); })) {
      SetCurrentSocket(nullptr);
      SenderCounters::Add(counters_.connectionFailures);
      counters_.SetLastError(socket->GetLastErrorText());
      counters_.SetState(SenderCounters::State::kWaiting);
      thread.SleepAlive(kConnectFailurePauseMs);
      log.Write(L"Failed to connect server [ %ls : %d ], error=%ls", s.Server.c_str(), s.Port,
                socket->GetLastErrorText().c_str());
      thread.SleepAlive(kConnectRetryPauseMs);
      socket.reset();
      if (thread.IsStopping()) return;
      continue;
    }
    log.Write(L"Server connected, server [ %ls : %d ]", s.Server.c_str(), s.Port);
    if (spool_) spool_->SetConnected(true);
    counters_.SetState(SenderCounters::State::kConnected);

    auto watch = std::make_unique<xWatchThread>(s.NeedHeartBeat);
    watch->socket = socket.get();
    socket->setReceiveTimeoutMs(kWatchReceiveTimeoutMs);
    watch->SetHeartbeatOk(true);
    watch->lastReplyTick = GetTickCount32();
    watch->lastReplyMs = &counters_.lastReadMs;
    watch->Start();

    std::string outgoing;
    uint64_t batchCount = 0;
    uint32_t lastReportTick = GetTickCount32();
    const int32_t maxItems = s.MaxPackage < 1 ? 1 : s.MaxPackage;
    uint64_t lastPeerCheck = 0;
    bool stopped = false;
    // The server ended its stream: no more replies come, but it may still
    // read. Writing goes on while writes succeed.
    bool ended = false;
    UnconfirmedBatches unconfirmed;
    // Why the connection ended, for the counters.
    SenderCounters::End endedBy = SenderCounters::End::kServerClosed;

    for (;;) {
      if (thread.IsStopping()) {
        stopped = true;
        endedBy = SenderCounters::End::kStop;
        break;
      }
      if (s.NeedHeartBeat && !watch->HeartbeatOk()) {
        log.Write(L"*************** No heartbeat detected. Reconnect to server ***************");
        endedBy = SenderCounters::End::kHeartbeat;
        break;
      }
      // A server that closed its end may lose what is written now: look
      // before taking anything from the queue. (The socket itself is asked at
      // most every 100 ms; the watch thread notices a close at once while it
      // waits for replies.)
      const uint64_t nowMs = GetTickMs();
      if (!ended) {
        bool closed = watch->PeerClosed();
        if (!closed && nowMs - lastPeerCheck >= kPeerCheckIntervalMs) {
          lastPeerCheck = nowMs;
          closed = socket->PeerClosed();
        }
        if (closed) {
          log.Write(L"Server closed the connection, server [ %ls : %d ]", s.Server.c_str(), s.Port);
          counters_.SetLastError(L"the server closed the connection");
          if (watch->Broken()) break;  // reset: nothing more can be written
          ended = true;
        }
      }
      if (ended) {
        // What the server acknowledged is asked before whether the connection
        // is gone: a count taken on a live connection is a true one.
        const int64_t unacknowledged = socket->UnacknowledgedBytes();
        const bool gone = watch->Broken() || socket->Gone();
        unconfirmed.Confirm(unacknowledged, nowMs);
        if (gone) {
          unsentBatch_ = unconfirmed.TakeAllWith(std::move(unsentBatch_));
          break;
        }
      }
      // A batch that failed on the previous connection goes first, whole.
      bool haveBatch = !unsentBatch_.empty() || !unsentItems_.empty();
      const bool again = haveBatch;
      std::vector<SenderSpool::Taken>& taken = batchTakenList_;
      taken.clear();
      if (haveBatch) {
        outgoing.swap(unsentBatch_);
        unsentBatch_.clear();
        batchItems_.splice(batchItems_.end(), unsentItems_);
        taken.swap(unsentTaken_);
      } else {
        haveBatch = FillBatch(outgoing, maxItems);
        if (haveBatch && spool_) taken.push_back(batchTaken_);
      }
      if (haveBatch) {
        const int32_t length = static_cast<int32_t>(outgoing.size());
        const int32_t written = socket->SendAll(outgoing.data(), length);
        if (written != length) {
          if (!again) unsentCommands_ += batchCommands_;
          if (ended) {
            // The part of this batch that went out is the newest written.
            const int64_t u = socket->UnacknowledgedBytes();
            unconfirmed.Confirm(u < 0 ? u : (u > written ? u - written : 0), GetTickMs());
          }
          unsentBatch_ = unconfirmed.TakeAllWith(std::move(outgoing));
          outgoing.clear();
          if (spool_) {
            // What this connection wrote lately may be lost with it too.
            unsentItems_.splice(unsentItems_.end(), batchItems_);
            window_.TakeAllBefore(unsentBatch_, unsentItems_, queue_.Pool());
            unsentTaken_ = taken;
          }
          endedBy = socket->IsAborted() && !thread.IsStopping() ? SenderCounters::End::kStaleCut
                                                                 : SenderCounters::End::kWriteFailed;
          counters_.SetLastError(socket->GetLastErrorText());
          log.Write(L"xTransThread::Execute, Failed to send data, error=%ls", socket->GetLastErrorText().c_str());
          break;
        }
        SenderCounters::Add(counters_.bytesWritten, static_cast<uint64_t>(length));
        if (length > 0) counters_.lastWriteMs.store(GetTickMs(), std::memory_order_relaxed);
        if (again) {
          SenderCounters::Add(counters_.batchesRewritten);
          SenderCounters::Add(counters_.commandsWritten, unsentCommands_);
          unsentCommands_ = 0;
        } else {
          SenderCounters::Add(counters_.commandsWritten, batchCommands_);
        }
        if (spool_)
          BatchWritten(outgoing, taken);
        else if (ended)
          unconfirmed.Add(std::move(outgoing), GetTickMs());
        ++batchCount;
        const uint32_t now = GetTickCount32();
        if (now - lastReportTick > kProgressIntervalMs) {
          log.Write("xTransThread::Execute, [%lld] datalen = %d", static_cast<long long>(batchCount), length);
          lastReportTick = now;
        }
        continue;
      }
      queue_.ItemQueued().WaitFor(kIdleWaitMs);
      lastPeerCheck = 0;  // after a pause, look at the connection before writing
      const uint32_t now = GetTickCount32();
      if (now - lastReportTick > kSilenceIntervalMs) {
        log.Write("+ No gps data received from cms in 30 seconds.");
        lastReportTick = now;
      }
    }

    // Batches the server may not have taken when the connection ends are
    // written again on the next one (a stop drops them with the queue).
    if (!unconfirmed.empty()) {
      unconfirmed.Confirm(socket->UnacknowledgedBytes(), GetTickMs());
      unsentBatch_ = unconfirmed.TakeAllWith(std::move(unsentBatch_));
    }
    counters_.Ended(endedBy);
    counters_.SetState(SenderCounters::State::kWaiting);
    // Whether the server had ended its stream before the stop's own end.
    const bool endedBeforeStop = watch->PeerClosed();
    if (stopped && !socket->IsAborted() && !endedBeforeStop) FinishConnection(*socket, *watch);
    if (spool_) {
      spool_->SetConnected(false);
      // What the server was sent last may be lost with the connection, unless
      // a stop ended it in good order: the server closed its end after ours,
      // having read everything. Otherwise it is written again (next
      // connection) or kept with the unsent items (stop).
      const bool delivered = stopped && !endedBeforeStop && watch->PeerClosed() && !watch->Broken();
      if (delivered)
        window_.Clear();
      else
        window_.TakeAllBefore(unsentBatch_, unsentItems_, queue_.Pool());
    }
    // End of the connection: the watch first (its read is cut short), then the socket.
    watch->RequestStop();
    socket->Abort();
    watch->WaitStopped();
    watch.reset();
    SetCurrentSocket(nullptr);
    socket->Close();
    socket.reset();
    if (thread.IsStopping()) return;
  }
}

}  // namespace larkway
