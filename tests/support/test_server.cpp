/*
 * A loopback TCP server for tests, with one background thread that waits on the listener and the
 * open connections in 20 ms rounds. The thread accepts new connections and appends what each one
 * sends to that connection's buffer. All connection state is guarded by mutex_, and every accept,
 * read or close notifies changed_, so WaitUntil and its wrappers wake up promptly. Connections are
 * never removed from connections_, so an index names the same connection for the server's
 * lifetime. The test thread steers the server through SetReading, StopListening and
 * ResumeListening, and through calls that close, reset or half-close every open connection.
 */
#include "test_server.h"

#include <chrono>

#include "test_server_net.h"

namespace larkway::testing {

TestTcpServer::TestTcpServer(uint16_t port) : port_(port), listener_(net::kInvalid) {
  net::Startup();
  // The listener exists before the thread starts, so Run's first round already waits on it. After
  // Listen, port_ holds the port actually bound.
  Listen();
  thread_ = std::thread(&TestTcpServer::Run, this);
}

TestTcpServer::~TestTcpServer() {
  stop_ = true;
  // The thread is joined before any socket is closed, so it never waits on or reads a handle that
  // closes under it.
  thread_.join();
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& c : connections_)
    if (c.open) net::Close(c.handle);
  if (listener_ != net::kInvalid) net::Close(listener_);
}

bool TestTcpServer::Listen() {
  uint16_t bound = 0;
  uint64_t l = net::ListenLoopback(port_, bound);
  if (l == net::kInvalid) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  listener_ = l;
  port_ = bound;
  return true;
}

void TestTcpServer::Run() {
  std::vector<uint64_t> handles;
  // owners lines up with handles, so after the wait each ready handle can be traced back to its
  // connection.
  std::vector<size_t> owners;  // index into connections_, or SIZE_MAX for the listener
  char buffer[65536];
  while (!stop_) {
    handles.clear();
    owners.clear();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The close that StopListening asks for happens here, between two waits, and changed_ wakes
      // the caller waiting for listener_ to become invalid.
      if (closeListener_) {
        if (listener_ != net::kInvalid) {
          net::StopListening(listener_);
          net::Close(listener_);
        }
        listener_ = net::kInvalid;
        closeListener_ = false;
        changed_.notify_all();
      }
      if (listener_ != net::kInvalid) {
        handles.push_back(listener_);
        owners.push_back(SIZE_MAX);
      }
      // While reading is off, connections are not waited on, so their data stays unread in the
      // socket until reading resumes.
      if (reading_)
        for (size_t i = 0; i < connections_.size(); ++i)
          if (connections_[i].open) {
            handles.push_back(connections_[i].handle);
            owners.push_back(i);
          }
    }
    if (handles.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::unique_ptr<bool[]> readable(new bool[handles.size()]());
    // The wait runs without the lock, so other calls are not held up for up to 20 ms.
    net::WaitReadable(handles.data(), readable.get(), handles.size(), 20);
    // Sockets are read, accepted and closed only under the lock, so a socket
    // closed by another thread is never used (its number may be reused).
    for (size_t k = 0; k < handles.size(); ++k) {
      if (!readable[k]) continue;
      std::lock_guard<std::mutex> guard(mutex_);
      if (owners[k] == SIZE_MAX) {
        // The listener may have been closed and reopened since the snapshot, so a stale handle is
        // skipped rather than accepted on.
        if (listener_ != handles[k]) continue;
        uint64_t c = net::Accept(handles[k]);
        if (c != net::kInvalid) {
          // In EndSending mode the new connection's send side is shut down right after the accept.
          if (onAccept_.load() == OnAccept::kEndSending) net::ShutdownSend(c);
          connections_.push_back(Connection{c, true, {}});
        }
        changed_.notify_all();
        continue;
      }
      Connection& conn = connections_[owners[k]];
      // The state is checked again under the lock, since the connection may have been closed or
      // reading switched off during the wait.
      if (!reading_ || !conn.open || conn.handle != handles[k]) continue;
      int n = net::Receive(handles[k], buffer, sizeof(buffer));
      if (n > 0) {
        conn.received.append(buffer, static_cast<size_t>(n));
      } else {
        net::Close(conn.handle);
        conn.open = false;
      }
      changed_.notify_all();
    }
  }
}

size_t TestTcpServer::ConnectionCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connections_.size();
}

std::string TestTcpServer::Received(size_t index) {
  std::lock_guard<std::mutex> guard(mutex_);
  // An index out of range gives an empty string instead of failing.
  return index < connections_.size() ? connections_[index].received : std::string();
}

bool TestTcpServer::ConnectionOpen(size_t index) {
  std::lock_guard<std::mutex> guard(mutex_);
  return index < connections_.size() && connections_[index].open;
}

std::string TestTcpServer::AllReceived() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string all;
  for (const auto& c : connections_) all += c.received;
  return all;
}

size_t TestTcpServer::TotalBytes() {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const auto& c : connections_) n += c.received.size();
  return n;
}

// The condition is evaluated without holding mutex_, because the conditions here call methods that
// lock it themselves. The 10 ms wait bounds how late a change caught between the check and the
// wait is seen.
bool TestTcpServer::WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::milliseconds(10));
  }
  return true;
}

bool TestTcpServer::WaitForConnections(size_t count, int timeoutMs) {
  return WaitUntil([&] { return ConnectionCount() >= count; }, timeoutMs);
}

bool TestTcpServer::WaitForBytes(size_t total, int timeoutMs) {
  return WaitUntil([&] { return TotalBytes() >= total; }, timeoutMs);
}

void TestTcpServer::SendToAll(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& c : connections_)
    if (c.open) net::SendAll(c.handle, bytes.data(), static_cast<int>(bytes.size()));
}

void TestTcpServer::CloseConnections() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& c : connections_)
    if (c.open) {
      net::Close(c.handle);
      c.open = false;
    }
}

void TestTcpServer::EndSending() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Only the send side is shut down: the connection stays open, and Run keeps reading from it.
  for (auto& c : connections_)
    if (c.open) net::ShutdownSend(c.handle);
}

void TestTcpServer::ResetConnections() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& c : connections_)
    if (c.open) {
      net::Reset(c.handle);
      c.open = false;
    }
}

void TestTcpServer::SetReading(bool reading) { reading_ = reading; }

void TestTcpServer::StopListening() {
  // The server's thread closes the listener itself, between two waits: a
  // socket closed while another thread waits on it may go on accepting.
  std::unique_lock<std::mutex> guard(mutex_);
  // With no listener the call returns at once, since the wait below would otherwise never end.
  if (listener_ == net::kInvalid) return;
  closeListener_ = true;
  changed_.wait(guard, [this] { return listener_ == net::kInvalid; });
}

// Listens again on port_, which after the first Listen holds the port bound then.
bool TestTcpServer::ResumeListening() { return Listen(); }

}  // namespace larkway::testing
