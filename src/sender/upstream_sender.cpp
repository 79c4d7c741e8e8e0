/*
 * Ties one server section's queue, link and optional spool together. Configure runs first and
 * opens the spool only when it is enabled and opens. Execute then runs the link on the sender's
 * thread, between starting the spool and shutting it down. Figures reads the queue, the link's
 * counters and the spool.
 */
#include "sender/upstream_sender.h"

#include "base/platform.h"

namespace larkway {

void UpstreamSender::Configure(const ServerSettings& settings, SenderSources sources, const SpoolSettings* spool,
                               const std::wstring& section) {
  settings_ = settings;
  section_ = section;
  queue_.Configure(settings_, sources.positions, sources.pool);
  link_.SetSources(sources.names, sources.positions);
  // spool_ is set only after Open succeeds, so a spool that fails to open leaves the link with a
  // null spool, working from the queue alone.
  if (spool == nullptr || !spool->enabled()) return;
  auto opened = std::make_unique<SenderSpool>(*spool, section,
                                              spool->path + platform::kPathSep + SpoolFolderName(section), queue_);
  if (!opened->Open()) return;
  spool_ = std::move(opened);
  // Seconds and KB become the window's milliseconds and bytes: 30 s gives 30000 ms, 64 KB gives
  // 65536 bytes.
  link_.SetSpool(spool_.get(), static_cast<uint64_t>(spool->resendWindowSeconds) * 1000,
                 static_cast<uint64_t>(spool->resendWindowKB) * 1024);
}

SenderFigures UpstreamSender::Figures() {
  SenderFigures f;
  f.section = section_;
  f.host = settings_.Server;
  f.port = settings_.Port;
  SenderCounters& c = link_.Counters();
  // Kinds 1 to 3 go into slots 0 to 2.
  for (uint32_t kind = 1; kind <= 3; ++kind) {
    f.accepted[kind - 1] = queue_.Accepted(kind);
    f.droppedQueueCap += queue_.OverflowDrops(kind);
  }
  f.commandsWritten = SenderCounters::Get(c.commandsWritten);
  f.bytesWritten = SenderCounters::Get(c.bytesWritten);
  f.batchesRewritten = SenderCounters::Get(c.batchesRewritten);
  f.connectionAttempts = SenderCounters::Get(c.connectionAttempts);
  f.connectionFailures = SenderCounters::Get(c.connectionFailures);
  for (int i = 0; i < 5; ++i) f.ended[i] = c.EndedCount(static_cast<SenderCounters::End>(i));
  f.state = static_cast<int>(c.GetState());
  f.queueItems = queue_.QueuedCount();
  if (spool_) {
    f.droppedSpoolCap = spool_->DroppedAtCap();
    f.spooled = spool_->SpooledItems();
    f.replayed = spool_->ReplayedItems();
    f.spoolItems = spool_->UnreadEstimate();
  }
  const uint64_t now = GetTickMs();
  const uint64_t wrote = c.lastWriteMs.load(std::memory_order_relaxed);
  const uint64_t read = c.lastReadMs.load(std::memory_order_relaxed);
  // A stored zero means nothing was written or read yet, so the field keeps its default.
  if (wrote != 0) f.msSinceWrite = static_cast<int64_t>(now - wrote);
  if (read != 0) f.msSinceRead = static_cast<int64_t>(now - read);
  f.lastError = c.LastError();
  return f;
}

uint32_t UpstreamSender::Execute() {
  if (spool_) spool_->Start();
  link_.Run(*this);
  if (spool_) {
    // Taken only after Run has returned, since these link members belong to the sender's thread.
    // They are handed to the spool in order.
    std::list<QueueItem> unsent = link_.TakeUnsentItems();
    spool_->Shutdown(unsent);
  }
  return 0;
}

}  // namespace larkway
