// One upstream sender: a server section's settings, the queue of what it
// accepted (sender_queue.h) and the thread that writes it to the server
// (upstream_link.h). The dispatcher owns one per enabled server section.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/thread.h"
#include "config/server_settings.h"
#include "config/spool_settings.h"
#include "sender/device_name_source.h"
#include "sender/last_positions.h"
#include "sender/sender_figures.h"
#include "sender/sender_queue.h"
#include "sender/sender_spool.h"
#include "sender/upstream_link.h"

namespace larkway {

// What a sender borrows from the library that runs it; each outlives it.
struct SenderSources {
  LastPositions* positions = nullptr;  // stored by pushes, borrowed by port data; null: none
  DeviceNameSource* names = nullptr;   // null: no names are known
  QueueItemPool* pool = nullptr;       // where queue nodes come from; null: the queue's own
};

// Threads: Configure runs once before Start, on the creating thread. Then the
// dispatcher works with Queue() and calls AbortConnection and the xThread
// controls; the sender's own thread runs Link() and, at its end, the spool's
// shutdown. Settings() is fixed.
class UpstreamSender : public xThread {
 public:
  // How long a stop of all senders waits for them to end their connections
  // in good order before cutting the connections (real time).
  static constexpr uint32_t kStopGraceMs = 2000;

  UpstreamSender() = default;
  // The thread must have finished.
  ~UpstreamSender() override = default;

  // Copies the settings, builds the queue's tables and sets the sources.
  // With `spool` on, the section's spool (in the sub-folder named after
  // `section`) is opened: its kept items are sent first, and what the server
  // cannot take goes there. A spool that cannot be opened is logged and the
  // sender works without one.
  void Configure(const ServerSettings& settings, SenderSources sources = {}, const SpoolSettings* spool = nullptr,
                 const std::wstring& section = {});

  const ServerSettings& Settings() const { return settings_; }
  SenderQueue& Queue() { return queue_; }
  const SenderQueue& Queue() const { return queue_; }
  UpstreamLink& Link() { return link_; }
  // Null when the sender has no spool.
  SenderSpool* Spool() { return spool_.get(); }

  // The sender's figures now (any thread).
  SenderFigures Figures();

  // See UpstreamLink::AbortConnection.
  void AbortConnection() { link_.AbortConnection(); }

 protected:
  uint32_t Execute() override;

 private:
  ServerSettings settings_;
  std::wstring section_;
  SenderQueue queue_;
  UpstreamLink link_{settings_, queue_};
  std::unique_ptr<SenderSpool> spool_;
};

}  // namespace larkway
