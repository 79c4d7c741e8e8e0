// An upstream server for tests: listens on 127.0.0.1, accepts connections and
// records what each one receives; can answer, stop reading, drop connections
// and refuse new ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkway::testing {

class TestTcpServer {
 public:
  // Listens on an ephemeral port of 127.0.0.1 (or on `port` when not 0).
  explicit TestTcpServer(uint16_t port = 0);
  ~TestTcpServer();
  TestTcpServer(const TestTcpServer&) = delete;
  TestTcpServer& operator=(const TestTcpServer&) = delete;

  uint16_t port() const { return port_; }

  size_t ConnectionCount();
  // Bytes received on connection `index` (in accept order).
  std::string Received(size_t index);
  // True while the connection is open on this side (false once its peer
  // closed it and everything before the close was read, or for no such
  // connection).
  bool ConnectionOpen(size_t index);
  // Bytes of every connection, joined in accept order.
  std::string AllReceived();
  size_t TotalBytes();

  // Waits (real time) until a condition holds; false on time-out.
  bool WaitForConnections(size_t count, int timeoutMs = 10000);
  bool WaitForBytes(size_t total, int timeoutMs = 10000);
  bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

  void SendToAll(const std::string& bytes);
  // What happens to every connection as it is accepted.
  enum class OnAccept {
    kKeep,          // nothing
    kEndSending,    // its sending direction is shut down: the peer gets the end of stream; reading goes on
  };
  void SetOnAccept(OnAccept what) { onAccept_ = what; }
  // Shuts the sending direction of every open connection down; reading goes on.
  void EndSending();
  // Resets every open connection (they stay in the record, closed).
  void ResetConnections();
  // Closes every open connection (they stay in the record).
  void CloseConnections();
  // Stops (or resumes) reading from the connections: the peer's writes back up.
  void SetReading(bool reading);
  // Closes the listening socket: new connections are refused.
  void StopListening();
  // Listens again on the same port.
  bool ResumeListening();

 private:
  struct Connection {
    uint64_t handle;
    bool open = true;
    std::string received;
  };
  void Run();
  bool Listen();

  uint16_t port_ = 0;
  uint64_t listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::atomic<OnAccept> onAccept_{OnAccept::kKeep};
  bool closeListener_ = false;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace larkway::testing
