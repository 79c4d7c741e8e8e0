// What the library takes from the system around it besides the platform
// calls themselves: the clocks, its own and the host's location on disk, the
// size at which the log starts a new file, the names of the MySQL client
// library and the host-name look-up. A test (or a tool that points the library
// at a deployment folder) supplies its own values in one place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/platform.h"

namespace larkway {

// Every member has a neutral value (zero, empty, null) that means "what the
// platform layer says"; the default environment holds only neutral values.
//
// Threads: the library reads the members from any of its threads, without a
// lock. tickSkewMs is atomic and may be moved by any thread at any time; the
// other members are set by one thread before the environment is installed, or
// while no other thread of the library runs (a test between its SetUp and
// the start of the threads it tests, a tool before it starts the library).
//
// A program that loads the library by path can hand it an environment: it
// exports an object of this type named "larkway_test_environment" (extern
// "C"; on Linux with --export-dynamic-symbol). The library looks the symbol
// up once, on first use, and then uses that object for as long as it is
// loaded, unless SetEnvironment installs another. Host and library must be
// built from the same sources with the same compiler: the object is shared as
// it is laid out in memory.
struct Environment {
  // Milliseconds added to the system's boot tick (GetTickMs).
  std::atomic<int64_t> tickSkewMs{0};
  // The local wall-clock time (xDateTime); empty: the system clock.
  std::function<platform::SystemTime()> localTimeNow;
  // The library's own file (ModulePath, and so every settings file beside
  // it); empty: the file the library was loaded from.
  std::wstring modulePath;
  // The host executable (the log's default folder, program name and LOG.INI);
  // empty: the real one.
  std::wstring executablePath;
  // Size past which the log starts a new file; 0: xFileLog::kRollOverBytes.
  uint64_t logRollOverBytes = 0;
  // MySQL client libraries tried, in order; empty: the platform's names. Only
  // a load that has not succeeded yet sees a change: once a client is bound it
  // stays for the life of the process.
  std::vector<std::wstring> mysqlClientLibraryNames;
  // The host-name look-up of the senders' connections (blocking, first IPv4
  // address in network byte order); null: platform::ResolveIPv4.
  bool (*resolveIPv4)(const std::string& name, uint32_t& addressNetworkOrder) = nullptr;
};

// The environment in use by this copy of the library's code: the one
// installed by SetEnvironment, else the host's exported one, else the default.
Environment& CurrentEnvironment();

// Installs `environment` (not copied: it must outlive its installation); null
// goes back to the host's or the default. Returns what SetEnvironment had
// installed before (null when nothing was). Call it while no other thread of
// the library runs: a thread that read the previous environment may still be
// using it.
Environment* SetEnvironment(Environment* environment);

// Moves the tick of the current environment forward by `ms` and wakes every
// stop-aware sleep so that it re-reads the tick. For tests that must pass a
// 30 s or 60 s threshold without waiting for it.
void AdvanceTickForTesting(int64_t ms);

// An environment of its own for a scope: starts as a copy of the current one,
// is installed at once and changed through ->, and puts the previous one back
// when it ends. The tick never runs backwards: the previous environment takes
// over the tick this one reached. Made and ended by one thread (a test's, a
// tool's) under the rules of SetEnvironment.
class ScopedEnvironment {
 public:
  ScopedEnvironment();
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  Environment* operator->() { return &environment_; }
  Environment& operator*() { return environment_; }

 private:
  Environment environment_;
  Environment* previous_ = nullptr;
};

}  // namespace larkway
