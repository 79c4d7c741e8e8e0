// TCP client end of one connection to an upstream server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/platform.h"
#include "base/thread.h"

namespace larkway {

class xClientSocket : public xObject {
 public:
  xClientSocket() = default;
  // Closes the connection and forgets the last error.
  ~xClientSocket() override;
  xClientSocket(const xClientSocket&) = delete;
  xClientSocket& operator=(const xClientSocket&) = delete;

  // Connects to a dotted IPv4 address or a host name; only the low 16 bits of
  // the port are used. Returns 1 when connected, 0 on failure. There is no
  // time limit of its own: it lasts as long as the system's attempt. A host
  // name is looked up on a helper thread; Abort, or `giveUp` turning true
  // (asked every few milliseconds), ends the wait for it at once and leaves
  // the look-up behind (see LookUpName). Dotted addresses are never looked up.
  int32_t Connect(const std::wstring& host, uint32_t port, const std::function<bool()>& giveUp = {});
  // Writes the whole buffer; returns the number of bytes written, which is
  // less than `length` when the connection failed.
  int32_t SendAll(const char* data, int32_t length);
  // Reads what arrived: bytes read (> 0); 0 when the wait limit passed
  // (timedOut true), the peer closed or the wait failed; -1 on a read error.
  int32_t Receive(char* buffer, uint32_t size, bool& timedOut);
  void Close();
  // Tells the server that nothing more will be written: it receives all that
  // was written, then the end of the stream. Reading goes on until Close.
  void FinishSending();
  // True when the server has closed its end of the connection: whatever is
  // written now would be lost.
  bool PeerClosed();
  // True when the connection is over in both directions (reset by the
  // server, failed, or aborted); an end of stream from the server alone is not.
  bool Gone();
  // Waits (real time) at most `ms` for Gone to become true.
  bool WaitGone(uint32_t ms);
  // Bytes written that the server's system has not acknowledged yet; -1 when
  // the system cannot tell (Windows) or there is no connection.
  int64_t UnacknowledgedBytes();

  // Makes a blocked Connect, SendAll or Receive on this object fail promptly,
  // and every later one fail too. Callable from any thread.
  void Abort();
  bool IsAborted() const { return aborted_.load(); }

  std::wstring GetLastErrorText();
  uint32_t LastErrorCode();

  // Dotted text of the first IPv4 address of a host name; empty when it does
  // not resolve.
  static std::wstring ResolveHost(const std::wstring& name);

  // A name look-up, blocking for as long as the system takes: first IPv4
  // address in network byte order.
  using NameLookup = bool (*)(const std::string& name, uint32_t& addressNetworkOrder);
  // Runs `lookup` for the name on a helper thread and waits for it, asking
  // `giveUp` every few milliseconds. 1 found, 0 not found, -1 given up: the
  // helper is then left to finish on its own (it keeps the library loaded,
  // see platform::PinLibrary) and its answer is thrown away.
  static int LookUpName(const std::string& name, uint32_t& addressNetworkOrder, NameLookup lookup,
                        const std::function<bool()>& giveUp);
  // Exactly four dot-separated parts, each a number from 0 to 255.
  static bool IsDottedQuad(const std::wstring& text);

  bool IsConnected() const { return connected_.load() != 0; }
  int32_t receiveTimeoutMs() const { return receiveTimeoutMs_.load(); }
  void setReceiveTimeoutMs(int32_t ms) { receiveTimeoutMs_ = ms; }

  // Idle connections are probed by the system so that a dead peer behind a
  // silent network is noticed (seconds of idle time before the first probe,
  // between probes, and probes before giving up).
  static constexpr uint32_t kKeepAliveIdleSeconds = 30;
  static constexpr uint32_t kKeepAliveIntervalSeconds = 5;
  static constexpr uint32_t kKeepAliveProbes = 4;

 private:
  enum class WaitResult { kReady, kTimedOut, kFailed, kAborted };
  // Waits for readiness in short slices so that Abort is noticed; `limitMs`
  // negative means no limit. `error` tells why when the result is kFailed.
  WaitResult Wait(bool forWrite, int64_t limitMs, platform::Error& error);
  // Records the system's text and code of a failure (see platform::Error).
  void RecordError(const platform::Error& error);
  void RecordText(std::wstring text, uint32_t code);
  void RecordAborted();
  void ClearError();

  std::atomic<platform::SocketHandle> handle_{platform::kInvalidSocket};
  // Held while the handle is closed and while another thread shuts it down,
  // so that a shutdown never reaches a number the system has given out again.
  std::mutex handleMutex_;
  std::atomic<uint32_t> connected_{0};
  std::atomic<int32_t> receiveTimeoutMs_{0};
  std::atomic<bool> aborted_{false};
  // The sender and the watch thread record failures on the same object.
  std::mutex errorMutex_;
  std::wstring lastErrorText_;
  uint32_t lastErrorCode_ = 0;
};

}  // namespace larkway
