#include "sender/upstream_sender.h"

namespace larkway {

void UpstreamSender::Configure(const ServerSettings& settings, SenderSources sources) {
  settings_ = settings;
  queue_.Configure(settings_, sources.positions, sources.pool);
  link_.SetSources(sources.names, sources.positions);
}

uint32_t UpstreamSender::Execute() {
  link_.Run(*this);
  return 0;
}

}  // namespace larkway
