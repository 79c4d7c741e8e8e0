#include "sender/upstream_sender.h"

#include "base/platform.h"

namespace larkway {

void UpstreamSender::Configure(const ServerSettings& settings, SenderSources sources, const SpoolSettings* spool,
                               const std::wstring& section) {
  settings_ = settings;
  queue_.Configure(settings_, sources.positions, sources.pool);
  link_.SetSources(sources.names, sources.positions);
  if (spool == nullptr || !spool->enabled()) return;
  auto opened = std::make_unique<SenderSpool>(*spool, section,
                                              spool->path + platform::kPathSep + SpoolFolderName(section), queue_);
  if (!opened->Open()) return;
  spool_ = std::move(opened);
  link_.SetSpool(spool_.get(), static_cast<uint64_t>(spool->resendWindowSeconds) * 1000,
                 static_cast<uint64_t>(spool->resendWindowKB) * 1024);
}

uint32_t UpstreamSender::Execute() {
  if (spool_) spool_->Start();
  link_.Run(*this);
  if (spool_) {
    std::list<QueueItem> unsent = link_.TakeUnsentItems();
    spool_->Shutdown(unsent);
  }
  return 0;
}

}  // namespace larkway
