#include "sender/client_socket.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "base/environment.h"
#include "base/text.h"
#include "base/thread.h"

namespace larkway {

namespace {
// Longest single wait, so that Abort is seen within this time.
constexpr int64_t kWaitSliceMs = platform::kSocketWaitSliceMs;

// How often a wait for a name look-up asks whether to give up.
constexpr auto kLookupSlice = std::chrono::milliseconds(20);

// What the helper thread of one look-up and its waiter share; the last of the
// two to let go frees it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;  // guarded by mutex
  bool found = false;
  uint32_t address = 0;
  std::string name;
};

std::wstring DottedText(uint32_t addressNetworkOrder) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addressNetworkOrder);
  return ToWide(StringFormat("%d.%d.%d.%d", b[0], b[1], b[2], b[3]));
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

xClientSocket::~xClientSocket() {
  Close();
  ClearError();
}

void xClientSocket::RecordText(std::wstring text, uint32_t code) {
  std::lock_guard<std::mutex> guard(errorMutex_);
  lastErrorText_ = std::move(text);
  lastErrorCode_ = code;
}

void xClientSocket::RecordError(const platform::Error& error) { RecordText(error.Text(), error.code); }

void xClientSocket::RecordAborted() { RecordText(L"The connection was aborted.", 0); }

void xClientSocket::ClearError() {
  std::lock_guard<std::mutex> guard(errorMutex_);
  lastErrorText_.clear();
}

std::wstring xClientSocket::GetLastErrorText() {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return lastErrorText_;
}

uint32_t xClientSocket::LastErrorCode() {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return lastErrorCode_;
}

void xClientSocket::Close() {
  {
    std::lock_guard<std::mutex> guard(handleMutex_);
    const platform::SocketHandle h = handle_.exchange(platform::kInvalidSocket);
    if (h != platform::kInvalidSocket) platform::SocketClose(h);
  }
  connected_ = 0;
}

void xClientSocket::FinishSending() {
  std::lock_guard<std::mutex> guard(handleMutex_);
  const platform::SocketHandle h = handle_.load();
  if (h != platform::kInvalidSocket) platform::SocketShutdownSend(h);
}

void xClientSocket::Abort() {
  aborted_ = true;
  // Wakes a wait in progress on the socket; the waiter then sees aborted_.
  std::lock_guard<std::mutex> guard(handleMutex_);
  const platform::SocketHandle h = handle_.load();
  if (h != platform::kInvalidSocket) platform::SocketShutdown(h);
}

bool xClientSocket::PeerClosed() {
  const platform::SocketHandle h = handle_.load();
  return h != platform::kInvalidSocket && platform::SocketPeerClosed(h);
}

bool xClientSocket::Gone() { return WaitGone(0); }

bool xClientSocket::WaitGone(uint32_t ms) {
  if (aborted_) return true;
  const platform::SocketHandle h = handle_.load();
  return h == platform::kInvalidSocket || platform::SocketWaitGone(h, ms) > 0 || aborted_;
}

int64_t xClientSocket::UnacknowledgedBytes() {
  const platform::SocketHandle h = handle_.load();
  return h == platform::kInvalidSocket ? -1 : platform::SocketUnacknowledgedBytes(h);
}

xClientSocket::WaitResult xClientSocket::Wait(bool forWrite, int64_t limitMs, platform::Error& error) {
  error = {};
  const int64_t start = SteadyMs();
  for (;;) {
    if (aborted_) return WaitResult::kAborted;
    int64_t slice = kWaitSliceMs;
    if (limitMs >= 0) {
      const int64_t left = limitMs - (SteadyMs() - start);
      if (left <= 0) return WaitResult::kTimedOut;
      if (left < slice) slice = left;
    }
    const int r = platform::SocketWait(handle_.load(), forWrite, static_cast<uint32_t>(slice), error);
    if (r > 0) return aborted_ ? WaitResult::kAborted : WaitResult::kReady;
    if (r < 0) return WaitResult::kFailed;
  }
}

bool xClientSocket::IsDottedQuad(const std::wstring& text) {
  const auto parts = Split(std::wstring_view(text), L".");
  if (parts.size() != 4) return false;
  for (const auto& part : parts)
    if (static_cast<uint32_t>(ParseInt(std::wstring_view(part), -1)) > 255) return false;
  return true;
}

std::wstring xClientSocket::ResolveHost(const std::wstring& name) {
  uint32_t address = 0;
  if (!platform::ResolveIPv4(ToAnsi(name), address)) return {};
  return DottedText(address);
}

int xClientSocket::LookUpName(const std::string& name, uint32_t& addressNetworkOrder, NameLookup lookup,
                              const std::function<bool()>& giveUp) {
  // The system's look-up cannot be interrupted and may last as long as its
  // resolver settings allow (seconds to minutes when no name server answers):
  // it runs on a thread of its own so that a stop never waits for it.
  auto pending = std::make_shared<PendingLookup>();
  pending->name = name;
  std::thread helper;
  LibraryThreadStarted();
  try {
    helper = std::thread([pending, lookup] {
      uint32_t address = 0;
      const bool found = lookup(pending->name, address);
      {
        std::lock_guard<std::mutex> guard(pending->mutex);
        pending->found = found;
        pending->address = address;
        pending->finished = true;
      }
      pending->done.notify_all();
      LibraryThreadEnded();
    });
  } catch (const std::system_error&) {
    LibraryThreadEnded();
    // No thread to be had: look the name up here, as long as it takes.
    return lookup(name, addressNetworkOrder) ? 1 : 0;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(pending->mutex);
      if (pending->done.wait_for(lock, kLookupSlice, [&] { return pending->finished; })) break;
    }
    if (giveUp && giveUp()) {
      // Left behind: the helper may still be running library code when the
      // host unloads the library, so the library stays loaded for good.
      platform::PinLibrary();
      helper.detach();
      return -1;
    }
  }
  helper.join();
  if (!pending->found) return 0;
  addressNetworkOrder = pending->address;
  return 1;
}

int32_t xClientSocket::Connect(const std::wstring& host, uint32_t port, const std::function<bool()>& giveUp) {
  Close();
  platform::Error error;
  const platform::SocketHandle h = platform::SocketCreateTcp(error);
  if (h == platform::kInvalidSocket) {
    RecordError(error);
    return 0;
  }
  handle_ = h;
  platform::SocketEnableKeepAlive(h, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);

  std::wstring dotted = host;
  if (!IsDottedQuad(host)) {
    // The environment's look-up, if it has one (base/environment.h).
    NameLookup lookup = CurrentEnvironment().resolveIPv4;
    uint32_t found = 0;
    const int looked = LookUpName(ToAnsi(host), found, lookup ? lookup : &platform::ResolveIPv4,
                                  [&] { return aborted_.load() || (giveUp && giveUp()); });
    if (looked < 0) {
      RecordAborted();
      Close();
      return 0;
    }
    // A name that does not resolve leaves an address that cannot be reached.
    dotted = looked > 0 ? DottedText(found) : std::wstring();
  }
  const uint32_t address = platform::InetAddr(ToAnsi(dotted));

  int started = platform::SocketConnectStart(h, address, static_cast<uint16_t>(port & 0xFFFF), error);
  if (started == 0) {
    switch (Wait(true, -1, error)) {
      case WaitResult::kReady: {
        const platform::Error outcome = platform::SocketConnectResult(h);
        if (!outcome) {
          started = 1;
        } else {
          RecordError(outcome);
          started = -2;
        }
        break;
      }
      case WaitResult::kAborted:
        RecordAborted();
        started = -2;
        break;
      default:
        started = -1;
        break;
    }
  }
  if (started == 1) {
    connected_ = 1;
    return 1;
  }
  if (started == -1) RecordError(error);
  Close();
  return 0;
}

int32_t xClientSocket::SendAll(const char* data, int32_t length) {
  ClearError();
  if (length <= 0 || data == nullptr) return 0;
  int32_t total = 0;
  while (total < length) {
    if (aborted_) {
      RecordAborted();
      break;
    }
    platform::Error error;
    const int n = platform::SocketSend(handle_.load(), data + total, length - total, error);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n < 0 && error.wouldBlock) {
      const WaitResult w = Wait(true, -1, error);
      if (w == WaitResult::kReady) continue;
      if (w == WaitResult::kAborted)
        RecordAborted();
      else
        RecordError(error);
      break;
    }
    // A send cut short by Abort (which shuts the socket down) is an abort.
    if (aborted_)
      RecordAborted();
    else
      RecordError(error);
    break;
  }
  return total;
}

int32_t xClientSocket::Receive(char* buffer, uint32_t size, bool& timedOut) {
  const int32_t limit = receiveTimeoutMs_.load();
  if (limit > 0) timedOut = false;
  for (;;) {
    platform::Error error;
    const WaitResult w = Wait(false, limit > 0 ? limit : -1, error);
    if (w == WaitResult::kTimedOut) {
      timedOut = true;
      return 0;
    }
    if (w == WaitResult::kAborted) {
      RecordAborted();
      return -1;
    }
    if (w == WaitResult::kFailed) {
      RecordError(error);
      return 0;
    }
    ClearError();
    const int n = platform::SocketReceive(handle_.load(), buffer, static_cast<int>(size), error);
    if (n > 0) return n;
    if (n < 0 && error.wouldBlock) continue;  // woken without data
    if (aborted_) {  // the end of the stream came from Abort's shutdown
      RecordAborted();
      return -1;
    }
    // An end of stream is recorded with code 0 and the system's text for it.
    RecordError(n == 0 ? platform::Error{} : error);
    return n;
  }
}

}  // namespace larkway
