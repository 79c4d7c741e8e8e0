// The library inside a host that does not play by the rules: it exits without
// stopping the library, calls while the stop runs, starts twice at the same
// moment and never reads its standard output. None of it may hang, crash or
// freeze the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "build_tree_path.h"
#include "library_host.h"
#include "test_server.h"

namespace larkway {
namespace {

using testing::LibraryHost;
using testing::MakeStatus;
using testing::TestTcpServer;
using Clock = std::chrono::steady_clock;

std::filesystem::path LibraryPath() { return testing::BuildTreePath(LARKWAY_LIBRARY_PATH); }

std::string OneServer(uint16_t port) {
  return "[Settings]\r\n[Main]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::to_string(port) +
         "\r\nDeviceIDs=<all>\r\nMaxPackage=100\r\n";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program and waits at most `timeoutMs` for it; its exit code, or -1
// when it had to be killed.
int RunChild(const std::filesystem::path& program, const std::vector<std::string>& args, int timeoutMs,
             double& seconds) {
  const auto start = Clock::now();
#ifdef _WIN32
  std::wstring command = L"\"" + program.wstring() + L"\"";
  for (const std::string& a : args) command += L" \"" + std::filesystem::path(a).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -2;
  int code = -1;
  if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    ::GetExitCodeProcess(pi.hProcess, &exitCode);
    code = static_cast<int>(exitCode);
  } else {
    ::TerminateProcess(pi.hProcess, 9);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string path = program.string();
    argv.push_back(path.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int code = -1;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (SecondsSince(start) * 1000 > timeoutMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#endif
  seconds = SecondsSince(start);
  return code;
}

// A host of the library, loaded from a fresh folder, with one upstream server.
class HostSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<LibraryHost>(LibraryPath());
    host_->WriteConfiguration(OneServer(server_.port()));
    ASSERT_TRUE(host_->Load());
  }
  void TearDown() override { host_.reset(); }

  TestTcpServer server_;
  std::unique_ptr<LibraryHost> host_;
};

// A host that returns from main without LARKWAY_UnInitialize: the process
// ends, on both platforms, while the library's threads are still waiting.
TEST(HostExit, HostThatExitsWithoutStoppingTheLibraryEnds) {
  TestTcpServer server;
  double seconds = 0;
  const int code = RunChild(testing::BuildTreePath(LARKWAY_EXIT_HOST_PATH),
                            {LibraryPath().string(), std::to_string(server.port())}, 60000, seconds);
  EXPECT_EQ(code, 0) << "the host did not end within 60 s (or failed)";
  EXPECT_GE(server.ConnectionCount(), 1u);
  std::printf("host exit without LARKWAY_UnInitialize: %.2f s\n", seconds);
}

// The calling thread runs only when nothing else wants the processor.
void LowestPriority() {
#ifdef _WIN32
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE);
#else
  sched_param param{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
#endif
}

// Threads of ordinary priority that keep every processor busy until
// destroyed or for at most `limitMs`.
class ProcessorHogs {
 public:
  explicit ProcessorHogs(int limitMs) {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this, end] {
        while (!stop_.load(std::memory_order_relaxed) && Clock::now() < end) {
        }
      });
  }
  ~ProcessorHogs() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Host threads that go on calling while the library stops: a call either
// finishes against the live queue or finds no library; none touches freed
// memory (the sanitizer builds see it) and none is held up.
TEST_F(HostSafety, RecordCallsOverlappingTheStopAreSafe) {
  LibraryHost& host = *host_;

  constexpr int kThreads = 16;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LowestPriority();
      // Long device ids: every call also writes a console trace, so calls
      // spend longer inside the library and more of them overlap the stop.
      const VehicleStatusRecord record = MakeStatus("OVERLAPDEVICE" + std::to_string(100 + t));
      while (!done.load(std::memory_order_relaxed)) {
        host.SendStatus(record);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  constexpr int kCycles = 8;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    host.Initialize();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto stopStart = Clock::now();
    {
      // The host threads get no processor while the stop runs (for at most
      // 3 s): a call caught inside the library stays there until the stop
      // is over, unless the stop waits for it.
      ProcessorHogs hogs(3000);
      host.UnInitialize();
    }
    EXPECT_LT(SecondsSince(stopStart), 20.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(calls.load(), 0u);
  EXPECT_EQ(Count(host.LogText(), "] Leave LARKWAY_UnInitialize.\r\n"), static_cast<size_t>(kCycles));
}

// Two starts at the same moment are one start and one refusal, as when they
// come one after the other: one dispatcher, one connection per server, and
// nothing left running after the stop.
TEST_F(HostSafety, ConcurrentStartsRunOneLibrary) {
  TestTcpServer& server = server_;
  LibraryHost& host = *host_;
  constexpr int kCycles = 4;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    std::atomic<int> ready{0};
    auto start = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      host.Initialize();
    };
    std::thread a(start);
    std::thread b(start);
    a.join();
    b.join();
    ASSERT_TRUE(server.WaitForConnections(static_cast<size_t>(cycle)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.ConnectionCount(), static_cast<size_t>(cycle));
    host.UnInitialize();
    ASSERT_TRUE(server.WaitUntil([&] { return !server.ConnectionOpen(static_cast<size_t>(cycle - 1)); }))
        << "a connection stayed open after the stop";
  }
  const std::string log = host.LogText();
  EXPECT_EQ(Count(log, "] Starting Dispatch Threads\r\n"), static_cast<size_t>(kCycles));
  EXPECT_EQ(Count(log, "] LARKWAY_Initialize called again without LARKWAY_UnInitialize; ignored.\r\n"),
            static_cast<size_t>(kCycles));
  // No sender is left to reconnect after the last stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(server.ConnectionCount(), static_cast<size_t>(kCycles));
}

// Standard output replaced by a pipe that nobody reads.
class UnreadStandardOutput {
 public:
  UnreadStandardOutput() {
    std::fflush(stdout);
#ifdef _WIN32
    int fds[2];
    ok_ = ::_pipe(fds, 65536, _O_BINARY) == 0;
    saved_ = ::_dup(1);
    if (ok_) ::_dup2(fds[1], 1);
    read_ = fds[0];
    ::_close(fds[1]);
#else
    int fds[2];
    ok_ = ::pipe(fds) == 0;
    saved_ = ::dup(1);
    if (ok_) ::dup2(fds[1], 1);
    read_ = fds[0];
    ::close(fds[1]);
#endif
  }
  bool ok() const { return ok_; }
  // Reads the pipe until the writers are gone, then puts standard output back.
  ~UnreadStandardOutput() {
    std::atomic<bool> restored{false};
    std::thread drain([&] {
      char buffer[65536];
      for (;;) {
#ifdef _WIN32
        const int n = ::_read(read_, buffer, sizeof(buffer));
#else
        const int n = static_cast<int>(::read(read_, buffer, sizeof(buffer)));
#endif
        if (n <= 0) return;
      }
    });
    std::fflush(stdout);
#ifdef _WIN32
    ::_dup2(saved_, 1);
    ::_close(saved_);
#else
    ::dup2(saved_, 1);
    ::close(saved_);
#endif
    drain.join();
#ifdef _WIN32
    ::_close(read_);
#else
    ::close(read_);
#endif
  }

 private:
  bool ok_ = false;
  int saved_ = -1;
  int read_ = -1;
};

// With standard output a full pipe, console traces (status records of long
// device ids) and log echoes neither hold up the host's calls nor the stop;
// every record is still forwarded, and the log says that console lines were
// dropped.
TEST_F(HostSafety, UnreadStandardOutputFreezesNothing) {
  TestTcpServer& server = server_;
  LibraryHost& host = *host_;
  host.Initialize();
  ASSERT_TRUE(server.WaitForConnections(1));

  constexpr int kRecords = 20000;
  const std::string device = "DEVICE00000012345";
  double callSeconds = 0;
  double stopSeconds = 0;
  std::vector<double> callMicros(kRecords);
  {
    // Declared before the pipe: should a call hang on it, the pipe is drained
    // (and the call released) before the future waits for it.
    std::future<double> calls;
    std::future<double> stop;
    UnreadStandardOutput unread;
    ASSERT_TRUE(unread.ok());
    calls = std::async(std::launch::async, [&] {
      const auto start = Clock::now();
      const VehicleStatusRecord record = MakeStatus(device);
      for (int i = 0; i < kRecords; ++i) {
        const auto callStart = Clock::now();
        host.SendStatus(record);
        callMicros[static_cast<size_t>(i)] = SecondsSince(callStart) * 1e6;
        // Paced a little so that the bounded queues keep everything.
        if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return SecondsSince(start);
    });
    ASSERT_EQ(calls.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "host calls hang on a full standard output";
    callSeconds = calls.get();
    // MakeStatus's record in the comma form, with the default end flag.
    const std::string one = device + ",20200506134510,116.397428,39.909230,60.5,90,50,-1,2,123456,3,12.34,0,0,0,0,0#";
    ASSERT_TRUE(server.WaitForBytes(one.size() * kRecords, 30000)) << server.TotalBytes();
    stop = std::async(std::launch::async, [&] {
      const auto start = Clock::now();
      host.UnInitialize();
      return SecondsSince(start);
    });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "LARKWAY_UnInitialize hangs on a full standard output";
    stopSeconds = stop.get();
  }
  const std::string log = host.LogText();
  EXPECT_NE(log.find("] Standard output does not take console lines; they are dropped until it does"),
            std::string::npos);
  EXPECT_NE(log.find("] Console lines dropped in all: "), std::string::npos);
  EXPECT_NE(log.find("] Leave LARKWAY_UnInitialize.\r\n"), std::string::npos);
  std::sort(callMicros.begin(), callMicros.end());
  std::printf("full standard output: %d host calls in %.2f s (p50 %.1f us, p99 %.1f us, max %.1f us), "
              "LARKWAY_UnInitialize %.2f s\n",
              kRecords, callSeconds, callMicros[kRecords / 2], callMicros[kRecords * 99 / 100], callMicros.back(),
              stopSeconds);
}

}  // namespace
}  // namespace larkway
