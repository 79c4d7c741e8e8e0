// One sender's link to its upstream server: one connection at a time, the
// queued items taken in batches and written as the server's commands, a batch
// the link could not write in full kept for the next connection, reconnection
// when the link breaks or (with NeedHeartBeat) the server stays silent, and
// the packing plug-in of the current run.
#pragma once

#include <cstdint>
#include <memory>
#include <list>
#include <string>
#include <vector>

#include "base/thread.h"
#include "config/server_settings.h"
#include "sender/command_builder.h"
#include "sender/resend_window.h"
#include "sender/sender_counters.h"
#include "sender/sender_queue.h"
#include "sender/sender_spool.h"

namespace larkway {

class xClientSocket;

// Threads: the sender's thread runs everything here except AbortConnection,
// which any thread may call (the dispatcher does for a sender gone stale).
// connectionMutex_ guards currentSocket_ and abortRequested_; every other
// member belongs to the sender's thread.
class UpstreamLink {
 public:
  // How long a stopping link waits (real time) for its server to take what
  // was written and close its end.
  static constexpr uint32_t kStopLingerMs = 1500;

  // `settings` and `queue` outlive the link.
  UpstreamLink(const ServerSettings& settings, SenderQueue& queue) : settings_(settings), queue_(queue) {}
  // Calls the plug-in's finalize function (when loaded).
  ~UpstreamLink();
  UpstreamLink(const UpstreamLink&) = delete;
  UpstreamLink& operator=(const UpstreamLink&) = delete;

  // Where device names and borrowed positions come from; set before the run.
  void SetSources(DeviceNameSource* names, const LastPositions* positions) {
    names_ = names;
    positions_ = positions;
  }

  // Where batches come from and go back to when the spool is on (null: the
  // queue alone, and a batch is kept only as its bytes). The window says how
  // much of what a connection wrote is written again after it broke. Set
  // before the run.
  void SetSpool(SenderSpool* spool, uint64_t resendKeepMs, uint64_t resendKeepBytes) {
    spool_ = spool;
    window_.Configure(resendKeepMs, resendKeepBytes);
  }

  // After the run: the items taken but not written upstream, in order (with
  // the spool on; empty otherwise).
  std::list<QueueItem> TakeUnsentItems();

  // The sender's thread: loads the plug-in, then connects, writes and
  // reconnects until `thread` is asked to stop.
  void Run(xThread& thread);

  // Makes the current connection attempt, write or read fail at once, so that
  // a run blocked on its server ends that connection and reconnects.
  void AbortConnection() LARKWAY_EXCLUDES(connectionMutex_);

  // Formats the next batch (at most maxItems items, at least one when any is
  // queued) into `out`; false when nothing was queued. The number of
  // commands it holds is in BatchCommands() afterwards.
  bool FillBatch(std::string& out, int32_t maxItems);
  uint64_t BatchCommands() const { return batchCommands_; }

  // What the link counts (metrics).
  SenderCounters& Counters() { return counters_; }

  // The plug-in binding of the current run; null before the first run.
  PackPluginBinding* PackPlugin() { return packPlugin_.get(); }
  // Loads the plug-in named by PackPlugin into a new binding for this run. A
  // binding left by an earlier run is released first (its finalize is called).
  PackPluginBinding& LoadPackPluginForRun();

 private:
  void SetCurrentSocket(xClientSocket* socket) LARKWAY_EXCLUDES(connectionMutex_);
  // With the spool on: the batch just written in full is done with.
  // `text` moves into the resend window and comes back as an empty buffer.
  void BatchWritten(std::string& text, const std::vector<SenderSpool::Taken>& taken);

  const ServerSettings& settings_;
  SenderQueue& queue_;
  DeviceNameSource* names_ = nullptr;
  const LastPositions* positions_ = nullptr;
  std::unique_ptr<PackPluginBinding> packPlugin_;
  SenderCounters counters_;
  uint64_t batchCommands_ = 0;
  // A batch the previous connection could not write in full; written first,
  // whole, on the next connection.
  std::string unsentBatch_;
  // Commands of unsentBatch_ never written in full yet: counted as written
  // when it is.
  uint64_t unsentCommands_ = 0;

  // With the spool on: the items of the batch being written and where they
  // came from, those of the unsent batch, and the resend window.
  SenderSpool* spool_ = nullptr;
  std::list<QueueItem> batchItems_;
  SenderSpool::Taken batchTaken_;
  std::list<QueueItem> unsentItems_;
  std::vector<SenderSpool::Taken> unsentTaken_;
  std::vector<SenderSpool::Taken> batchTakenList_;  // the batch being written
  ResendWindow window_;

  Mutex connectionMutex_;
  // The connection in progress, for AbortConnection.
  xClientSocket* currentSocket_ LARKWAY_GUARDED_BY(connectionMutex_) = nullptr;
  bool abortRequested_ LARKWAY_GUARDED_BY(connectionMutex_) = false;
};

}  // namespace larkway
