#include "dispatch/dispatch_thread.h"

#include <chrono>
#include <cstdint>

#include "base/file_log.h"
#include "sender/item_pool.h"

namespace larkway {

xDispatchThread::xDispatchThread(IngestionQueue& queue, std::atomic<int32_t>& subscribeJT808, DeviceNameSource* names)
    : queue_(queue), subscribeJT808_(subscribeJT808), names_(names) {}

xDispatchThread::~xDispatchThread() = default;

void xDispatchThread::StopAllSenders() {
  queue_.SetSenderCount(0);
  senderCount_ = 0;
  std::vector<std::unique_ptr<UpstreamSender>> senders;
  {
    MutexLock guard(sendersMutex_);
    senders.swap(senders_);
  }
  for (auto& sender : senders) sender->RequestStop();
  // Connected senders end their connections in good order; one that is still
  // blocked after the grace time is cut loose so that it can see the stop.
  const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(UpstreamSender::kStopGraceMs);
  for (auto& sender : senders) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now());
    sender->WaitFinishedFor(left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0);
  }
  for (auto& sender : senders) {
    sender->AbortConnection();
    sender->WaitStopped();
    sender.reset();
  }
}

void xDispatchThread::CollectFigures(std::vector<SenderFigures>& out) {
  MutexLock guard(sendersMutex_);
  for (auto& sender : senders_) out.push_back(sender->Figures());
}

bool xDispatchThread::StartDispatchThreads(const StopCheck& stopping) {
  xFuncTracker tracker("xDispatchThread::StartDispatchThreads");
  StopAllSenders();
  // The whole file is read first, so that a stop request during a long reading
  // leaves no sender started; then each section's line is logged and its
  // sender started, in file order.
  Configuration config = ReadConfiguration(stopping);
  cacheSize_ = config.CacheSize;
  metrics_ = config.metrics;
  subscribeJT808_ = config.SubscribeJT808;
  sendToAll_ = config.SendToAllSubscribedServers;
  if (config.stopped) {
    // The library is being stopped: senders started now would only be
    // stopped again.
    for (const SectionSeen& seen : config.seen) LogSectionSeen(config, seen);
    xFileLog::Instance().Write("Reading of the configuration ended by the stop request; no sender started.");
    return false;
  }
  for (const SectionSeen& seen : config.seen) {
    LogSectionSeen(config, seen);
    if (seen.server < 0) continue;
    const ServerSection& section = config.servers[static_cast<size_t>(seen.server)];
    auto sender = std::make_unique<UpstreamSender>();
    sender->Configure(section.settings, SenderSources{&lastPositions_, names_, &queue_.Pool()}, &config.spool,
                      section.name);
    if (sender->Spool() != nullptr) spooled_ = true;
    {
      MutexLock guard(sendersMutex_);
      senders_.push_back(std::move(sender));
    }
    senderCount_ = senders_.size();
    queue_.SetSenderCount(senders_.size());  // records are kept from now on
    senders_.back()->Start();
    xFileLog::Instance().Write(L"Conf [%ls] started.", section.name.c_str());
  }
  senderCount_ = senders_.size();
  queue_.SetSenderCount(senders_.size());
  reportedSenderDrops_.assign(senders_.size(), 0);
  if (config.spool.enabled()) {
    std::vector<std::wstring> sections;
    for (const ServerSection& section : config.servers) sections.push_back(section.name);
    ReportForeignSpools(config.spool, sections);
  }
  return true;
}

void xDispatchThread::RecheckSubscription() {
  int32_t value = subscribeJT808_.load();
  if (larkway::RecheckSubscription(value)) subscribeJT808_ = value;
}

void xDispatchThread::CheckLiveness(UpstreamSender& sender) {
  const uint64_t now = GetTickMs();
  if (static_cast<int64_t>(now - sender.LivenessTick()) <= kSenderStaleMs) return;
  xFileLog::Instance().Write("xDispatchThread::Execute %ld, one sender blocked,kill and restart.",
                             static_cast<long>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sender))));
  // The sender is not killed: its connection is cut so that whatever blocks it
  // returns; the run then ends that connection the normal way and reconnects,
  // keeping its queue, its plug-in and any batch it could not write.
  sender.AbortConnection();
  sender.SetLivenessTick(now);
}

void xDispatchThread::ReportOverflowDrops() {
  xFileLog& log = xFileLog::Instance();
  const uint64_t queueDrops = queue_.OverflowDrops();
  if (queueDrops != reportedQueueDrops_) {
    log.Write("xDispatchThread::Execute queue full, %llu oldest records dropped (%llu in all)",
              static_cast<unsigned long long>(queueDrops - reportedQueueDrops_),
              static_cast<unsigned long long>(queueDrops));
    reportedQueueDrops_ = queueDrops;
  }
  reportedSenderDrops_.resize(senders_.size(), 0);
  for (size_t i = 0; i < senders_.size(); ++i) {
    const UpstreamSender& sender = *senders_[i];
    const uint64_t drops = sender.Queue().OverflowDrops(1) + sender.Queue().OverflowDrops(2) + sender.Queue().OverflowDrops(3);
    if (drops == reportedSenderDrops_[i]) continue;
    const ServerSettings& s = sender.Settings();
    log.Write(L"Sender queue full, server [ %ls : %d ], %llu oldest items dropped (%llu in all)", s.Server.c_str(),
              s.Port, static_cast<unsigned long long>(drops - reportedSenderDrops_[i]),
              static_cast<unsigned long long>(drops));
    reportedSenderDrops_[i] = drops;
  }
}

void xDispatchThread::ReportSpools() {
  for (auto& sender : senders_) {
    SenderSpool* spool = sender->Spool();
    if (spool == nullptr) continue;
    const uint64_t waiting = spool->UnreadEstimate();
    if (waiting == 0 && !spool->Broken()) continue;
    xFileLog::Instance().Write(L"Spool [%ls]: %llu items waiting on disk, %llu spooled and %llu sent from it in all%ls",
                               spool->Name().c_str(), static_cast<unsigned long long>(waiting),
                               static_cast<unsigned long long>(spool->SpooledItems()),
                               static_cast<unsigned long long>(spool->ReplayedItems()),
                               spool->Broken() ? L", cannot write to it now" : L"");
  }
}

void xDispatchThread::OfferToSenders(std::list<QueueItem>& items) {
  for (auto& sender : senders_) CheckLiveness(*sender);
  // Every item goes to the first sender that serves its device, or with
  // SendToAllSubscribedServers to each of them. The node itself moves into the
  // sender's queue when no later sender can need the item (the first
  // acceptor, or the last sender); the others queue a copy.
  const size_t last = senders_.size() - 1;
  std::list<QueueItem> spent;  // nodes no sender took, given back for reuse
  while (!items.empty()) {
    const auto at = items.begin();
    bool taken = false;
    for (size_t i = 0; i < senders_.size() && !taken; ++i) {
      if (!sendToAll_ || i == last) {
        if (senders_[i]->Queue().Offer(items, at, taken) && !sendToAll_) break;
      } else {
        senders_[i]->Queue().Offer(*at);
      }
    }
    if (!taken) spent.splice(spent.end(), items, at);
  }
  queue_.Pool().Put(spent);
}

uint32_t xDispatchThread::Execute() {
  xFileLog& log = xFileLog::Instance();
  log.Write("Starting Dispatch Threads");
  // A stop request ends a long reading of the configuration (between server
  // sections and device-list blocks), so that the library's stop need not
  // wait for it.
  const bool started = StartDispatchThreads([this] { return IsStopping(); });
  if (startedHandler_) startedHandler_(started);

  uint64_t lastReport = GetTickMs();
  // Everything queued is taken at once (one lock hold), then handed out; what
  // arrives meanwhile waits in the queue under its bound.
  std::list<QueueItem> items;
  while (!IsStopping()) {
    const uint64_t n = queue_.TakeAll(items);
    const uint64_t now = GetTickMs();
    // The first drops of a spell are reported at once, not only with the next
    // 30-second report; the spell ends with a report that finds no new drop.
    if (!queueDropSpell_ && queue_.OverflowDrops() != reportedQueueDrops_) {
      queueDropSpell_ = true;
      ReportOverflowDrops();
    }
    if (static_cast<int64_t>(now - lastReport) > kQueueReportIntervalMs) {
      if (queue_.OverflowDrops() == reportedQueueDrops_) queueDropSpell_ = false;
      ReportOverflowDrops();
      log.Write("xDispatchThread::Execute Current queue size %d", static_cast<int>(n));
      ReportSpools();
      RecheckSubscription();
      lastReport = now;
    }
    if (n == 0) {
      // Woken at once when a record is queued; otherwise one idle step.
      queue_.ItemQueued().WaitFor(kIdleWaitMs);
      continue;
    }
    OfferToSenders(items);
  }

  subscribeJT808_ = 0;
  if (spooled_ && !senders_.empty()) {
    // What the host handed over before the stop reaches the senders, whose
    // spools keep it.
    queue_.TakeAll(items);
    if (!items.empty()) OfferToSenders(items);
  }
  // Drops since the last report are said at the stop too.
  ReportOverflowDrops();
  StopAllSenders();
  return 0;
}

}  // namespace larkway
