#include "redis_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <hiredis/hiredis.h>

namespace larkway::libredis {

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
}

WakePipe::~WakePipe() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

void WakePipe::Signal() {
  // The byte is never read: the pipe stays readable, so every later wait ends
  // at once too. A full pipe is already signalled.
  if (writeFd_ >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(writeFd_, &byte, 1);
  }
}

WaitResult WaitFor(int fd, short events, const WakePipe& wake, Clock::time_point deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return WaitResult::kTimedOut;
      timeoutMs = left > 60000 ? 60000 : static_cast<int>(left);
    }
    pollfd fds[2] = {{wake.readFd(), POLLIN, 0}, {fd, events, 0}};
    int count = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    if (count < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kFailed;
    }
    if (fds[0].revents) return WaitResult::kWoken;
    // An error or hang-up counts as ready: the following read or write finds
    // out what happened.
    if (fd >= 0 && fds[1].revents) return WaitResult::kReady;
    if (deadline == Clock::time_point::max()) continue;
  }
}

int Link::fd() const { return context_ ? context_->fd : -1; }

void Link::Close() {
  if (context_) redisFree(context_);
  context_ = nullptr;
}

void Link::FreeReply(redisReply* reply) {
  if (reply) freeReplyObject(reply);
}

namespace {

bool IsStatus(const redisReply* reply, const char* text) {
  return reply && reply->type == REDIS_REPLY_STATUS && reply->str && std::strcmp(reply->str, text) == 0;
}

bool IsString(const redisReply* reply, const char* text) {
  size_t length = std::strlen(text);
  return reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS) &&
         reply->len == length && std::memcmp(reply->str, text, length) == 0;
}

}  // namespace

int Link::Open(const Endpoint& endpoint, const WakePipe& wake, int timeoutMs) {
  Close();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (endpoint.host.empty() || endpoint.port == 0 || endpoint.port > 65535) return kBadArgument;

  // Non-blocking from the start, so that the connect itself waits on the
  // wake pipe as well.
  context_ = redisConnectNonBlock(endpoint.host.c_str(), static_cast<int>(endpoint.port));
  if (!context_ || context_->err) {
    Close();
    return kConnectFailed;
  }
  if (WaitFor(context_->fd, POLLOUT, wake, deadline) != WaitResult::kReady) {
    Close();
    return kConnectFailed;
  }
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(context_->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    Close();
    return kConnectFailed;
  }
  // Probes an idle connection, so that a server that vanished without closing
  // it is noticed.
  redisEnableKeepAlive(context_);

  redisReply* reply = nullptr;
  if (!endpoint.password.empty()) {
    reply = Command({"AUTH", endpoint.password}, wake, deadline);
    bool ok = IsStatus(reply, "OK");
    FreeReply(reply);
    if (!ok) {
      Close();
      return kAuthFailed;
    }
  }
  if (endpoint.database != 0) {
    std::string index = std::to_string(endpoint.database);
    reply = Command({"SELECT", index}, wake, deadline);
    bool ok = IsStatus(reply, "OK");
    FreeReply(reply);
    if (!ok) {
      Close();
      return kSelectFailed;
    }
  }
  if (endpoint.password.empty() && endpoint.database == 0) {
    // Nothing was asked of the server yet: make sure it answers, and that it
    // does not want a password.
    reply = Command({"PING"}, wake, deadline);
    bool ok = IsStatus(reply, "PONG");
    FreeReply(reply);
    if (!ok) {
      Close();
      return kAuthFailed;
    }
  }
  return kOk;
}

int Link::Subscribe(const std::string& channel, const WakePipe& wake, int timeoutMs) {
  if (!context_) return kSubscribeFailed;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  redisReply* reply = Command({"SUBSCRIBE", channel}, wake, deadline);
  bool ok = reply && reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
            IsString(reply->element[0], "subscribe");
  FreeReply(reply);
  if (!ok) {
    Close();
    return kSubscribeFailed;
  }
  return kOk;
}

bool Link::SendAll(const std::vector<std::string_view>& argv, const WakePipe& wake, Clock::time_point deadline) {
  std::vector<const char*> parts;
  std::vector<size_t> lengths;
  for (std::string_view a : argv) {
    parts.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* command = nullptr;
  int length = redisFormatCommandArgv(&command, static_cast<int>(parts.size()), parts.data(), lengths.data());
  if (length < 0 || !command) return false;
  // Written here rather than by hiredis: MSG_NOSIGNAL keeps a broken
  // connection from raising SIGPIPE in the host process.
  bool ok = true;
  int sent = 0;
  while (ok && sent < length) {
    ssize_t n = ::send(context_->fd, command + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ok = WaitFor(context_->fd, POLLOUT, wake, deadline) == WaitResult::kReady;
    } else if (!(n < 0 && errno == EINTR)) {
      ok = false;
    }
  }
  redisFreeCommand(command);
  return ok;
}

void Link::SendNoWait(const std::vector<std::string_view>& argv) {
  if (!context_) return;
  WakePipe none;
  SendAll(argv, none, Clock::now());
}

redisReply* Link::Command(const std::vector<std::string_view>& argv, const WakePipe& wake,
                          Clock::time_point deadline) {
  if (!SendAll(argv, wake, deadline)) return nullptr;
  for (;;) {
    redisReply* reply = nullptr;
    if (!NextReply(&reply)) return nullptr;
    if (reply) return reply;
    if (WaitFor(context_->fd, POLLIN, wake, deadline) != WaitResult::kReady) return nullptr;
    if (!ReadAvailable()) return nullptr;
  }
}

bool Link::ReadAvailable() {
  // On the non-blocking socket this reads at most once and takes "nothing
  // there" as success; an end of stream or an error breaks the context.
  return context_ && redisBufferRead(context_) == REDIS_OK;
}

bool Link::NextReply(redisReply** reply) {
  *reply = nullptr;
  if (!context_) return false;
  void* next = nullptr;
  if (redisGetReplyFromReader(context_, &next) != REDIS_OK) return false;
  *reply = static_cast<redisReply*>(next);
  return true;
}

}  // namespace larkway::libredis
