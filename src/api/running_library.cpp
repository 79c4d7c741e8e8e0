#include "api/running_library.h"

#include <string>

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

}  // namespace

RunningLibrary::RunningLibrary() {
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

void RunningLibrary::OnSendersStarted(bool started) {
  MutexLock guard(subscriptionMutex_);
  // Not started at all when the stop came during the reading.
  if (!started || stopping_ || subscribeJT808_.load() != 1) return;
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

void RunningLibrary::Stop() {
  if (stopped_) return;
  stopped_ = true;
  StopSubscription();
  dispatcher_.RequestStop();
  dispatcher_.WaitStopped();
  nameCache_.reset();
  databasePool_.Shutdown();
}

}  // namespace larkway
