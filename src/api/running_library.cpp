#include "api/running_library.h"

#include <chrono>
#include <string>

#include "api/metrics_report.h"
#include "base/file_log.h"
#include "base/platform.h"

namespace larkway {

namespace {

// The platform's database library is loaded by name, its DB_Init called once
// and the library unloaded again; a missing library or function is skipped.
void InitPlatformDatabaseLibrary() {
  const std::wstring name = std::wstring(L"libdb_qmx") + platform::kLibrarySuffixW;
  void* library = platform::LoadSharedLibrary(name);
  if (library == nullptr) return;
  using DbInitFn = int (*)();
  if (auto init = reinterpret_cast<DbInitFn>(platform::SharedLibrarySymbol(library, "DB_Init"))) init();
  platform::FreeSharedLibrary(library);
}

double UnixTimeNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

extern const char kVersion[];

RunningLibrary::RunningLibrary() : startTimeSeconds_(UnixTimeNow()), threadFailuresAtStart_(ThreadFailureCount()) {
  InitPlatformDatabaseLibrary();
  LoadDatabaseSettings(databasePool_);
  dispatcher_.SetStartedHandler([this](bool started) { OnSendersStarted(started); });
}

RunningLibrary::~RunningLibrary() { Stop(); }

uint64_t RunningLibrary::Start() {
  dispatcher_.Start();
  xFileLog::Instance().Write("Leave LARKWAY_Initialize.");
  return nameCache_->Start();
}

std::string RunningLibrary::MetricsText() {
  LibraryFigures l;
  for (uint32_t kind = 1; kind <= 3; ++kind) l.handedOver[kind - 1] = queue_.HandedOver(kind);
  l.ingestionDropped = queue_.OverflowDrops();
  l.withoutSender = queue_.WithoutSender();
  l.notificationsReceived = notificationCounters_.received.load(std::memory_order_relaxed);
  l.notificationsDecoded = notificationCounters_.decoded.load(std::memory_order_relaxed);
  for (int d = 0; d < 4; ++d)
    l.notificationsDropped[d] = notificationCounters_.Dropped(static_cast<NotificationCounters::Drop>(d));
  if (nameCache_) {
    l.nameHits = nameCache_->Hits();
    l.nameMisses = nameCache_->Misses();
    l.nameDatabaseErrors = nameCache_->DatabaseErrors();
  }
  l.threadFailures = ThreadFailureCount() - threadFailuresAtStart_;
  l.startTimeSeconds = startTimeSeconds_;
  l.version = kVersion;
  std::vector<SenderFigures> senders;
  dispatcher_.CollectFigures(senders);
  std::string text;
  AppendExposition(BuildMetricsSnapshot(l, senders), text);
  return text;
}

void RunningLibrary::OnSendersStarted(bool started) {
  MutexLock guard(subscriptionMutex_);
  // Not started at all when the stop came during the reading.
  if (!started || stopping_) return;
  const MetricsSettings& metrics = dispatcher_.Metrics();
  if (metrics.enabled()) {
    metrics_ = std::make_unique<MetricsWriter>(metrics, [this] { return MetricsText(); });
    metrics_->Start();
  }
  if (subscribeJT808_.load() != 1) return;
  xFileLog::Instance().Write("JT subscribtion started\n");
  subscription_.Start();
  subscriptionStarted_ = true;
}

void RunningLibrary::StopSubscription() {
  MutexLock guard(subscriptionMutex_);
  stopping_ = true;
  // A subscription that was started is stopped, also when SubscribeJT808 was
  // switched off meanwhile: its threads must not outlive the library.
  if (!subscriptionStarted_) return;
  xFileLog::Instance().Write("jt subscribtion stop\n");
  subscription_.RequestStop();
  subscription_.WaitStopped();
  subscriptionStarted_ = false;
}

void RunningLibrary::StopMetrics() {
  std::unique_ptr<MetricsWriter> metrics;
  {
    MutexLock guard(subscriptionMutex_);
    metrics.swap(metrics_);
  }
  if (!metrics) return;
  // Its last writing shows the library as the stop found it.
  metrics->RequestStop();
  metrics->WaitStopped();
}

void RunningLibrary::Stop() {
  if (stopped_) return;
  stopped_ = true;
  StopSubscription();
  StopMetrics();
  dispatcher_.RequestStop();
  dispatcher_.WaitStopped();
  nameCache_.reset();
  databasePool_.Shutdown();
}

}  // namespace larkway
