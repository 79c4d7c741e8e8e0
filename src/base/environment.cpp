#include "base/environment.h"

#include "base/thread.h"

namespace larkway {

namespace {

// Installed by SetEnvironment; released so that a reader that sees the
// pointer also sees the values set before.
std::atomic<Environment*> g_installed{nullptr};

// The host's exported environment, looked up once, else the default. The
// default is a process object (base/thread.h): threads read the tick while the
// process exits.
Environment& BaseEnvironment() {
  static Environment* const base = [] {
    if (void* host = platform::HostExecutableSymbol("larkway_test_environment"))
      return static_cast<Environment*>(host);
    return NewProcessObject<Environment>(ObjectTier::kBase);
  }();
  return *base;
}

}  // namespace

Environment& CurrentEnvironment() {
  if (Environment* installed = g_installed.load(std::memory_order_acquire)) return *installed;
  return BaseEnvironment();
}

Environment* SetEnvironment(Environment* environment) {
  return g_installed.exchange(environment, std::memory_order_acq_rel);
}

ScopedEnvironment::ScopedEnvironment() {
  const Environment& current = CurrentEnvironment();
  environment_.tickSkewMs = current.tickSkewMs.load();
  environment_.localTimeNow = current.localTimeNow;
  environment_.modulePath = current.modulePath;
  environment_.executablePath = current.executablePath;
  environment_.logRollOverBytes = current.logRollOverBytes;
  environment_.mysqlClientLibraryNames = current.mysqlClientLibraryNames;
  environment_.resolveIPv4 = current.resolveIPv4;
  previous_ = SetEnvironment(&environment_);
}

ScopedEnvironment::~ScopedEnvironment() {
  SetEnvironment(previous_);
  // The previous environment may have moved on meanwhile (a host's clock):
  // the later of the two ticks wins.
  const int64_t reached = environment_.tickSkewMs.load();
  std::atomic<int64_t>& skew = CurrentEnvironment().tickSkewMs;
  int64_t seen = skew.load();
  while (seen < reached && !skew.compare_exchange_weak(seen, reached)) {
  }
}

}  // namespace larkway
