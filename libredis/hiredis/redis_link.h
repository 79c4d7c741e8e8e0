// One connection to a Redis server on hiredis, with every wait bounded by a
// deadline and cut short by a wake pipe, so that the owner of a subscription
// can stop it at once whatever the connection is doing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace larkway::libredis {

using Clock = std::chrono::steady_clock;

// A pipe that is written once to wake every wait on it, for good.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return readFd_ >= 0; }
  int readFd() const { return readFd_; }
  void Signal();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

enum class WaitResult { kReady, kTimedOut, kWoken, kFailed };

// Waits until `fd` (when not negative) has one of `events` (poll events) or
// the wake pipe is readable, at most until `deadline` (Clock::time_point::max()
// waits without limit). The wake pipe wins over a ready descriptor.
WaitResult WaitFor(int fd, short events, const WakePipe& wake, Clock::time_point deadline);

struct Endpoint {
  std::string host;
  uint32_t port = 0;
  std::string password;
  int32_t database = 0;
};

// Result codes of the library's functions.
enum : int {
  kOk = 0,
  kBadArgument = -1,
  kConnectFailed = -2,
  kAuthFailed = -3,
  kSelectFailed = -4,
  kSubscribeFailed = -5,
  kStopped = -6,
};

class Link {
 public:
  Link() = default;
  ~Link() { Close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool IsOpen() const { return context_ != nullptr; }
  int fd() const;

  // Connects to the endpoint, authenticates when it has a password and
  // selects its database when that is not 0 (otherwise checks the link with
  // PING). kOk or the code of the failed step; the link is closed on failure.
  int Open(const Endpoint& endpoint, const WakePipe& wake, int timeoutMs);

  // Subscribes to `channel` and waits for the server's confirmation.
  int Subscribe(const std::string& channel, const WakePipe& wake, int timeoutMs);

  // Sends a command without waiting for anything (best effort).
  void SendNoWait(const std::vector<std::string_view>& argv);

  // Reads what the server has sent so far into the reply buffer; false when
  // the connection is broken.
  bool ReadAvailable();

  // Takes the next complete reply from the reply buffer: true with a reply
  // (free it with FreeReply) or with null when none is complete yet; false
  // when the stream is broken.
  bool NextReply(redisReply** reply);

  void Close();

  static void FreeReply(redisReply* reply);

 private:
  // Sends a command and waits for its reply; null on failure.
  redisReply* Command(const std::vector<std::string_view>& argv, const WakePipe& wake, Clock::time_point deadline);
  bool SendAll(const std::vector<std::string_view>& argv, const WakePipe& wake, Clock::time_point deadline);

  redisContext* context_ = nullptr;
};

}  // namespace larkway::libredis
