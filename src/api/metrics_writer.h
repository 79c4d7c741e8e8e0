// The metrics file: the library's metrics in the Prometheus text format,
// written every MetricsIntervalSeconds under a temporary name and renamed
// over the file (base/file_replace.h), so that an exporter's textfile
// collector never reads half of it.
#pragma once

#include <functional>
#include <string>

#include "base/thread.h"
#include "config/metrics_settings.h"

namespace larkway {

// Threads: made, started and stopped by the running library; its own thread
// renders and writes. `render` is called on that thread and must be safe to
// call there while the library runs.
class MetricsWriter : public xThread {
 public:
  using Render = std::function<std::string()>;

  MetricsWriter(MetricsSettings settings, Render render);
  // The thread must have finished.
  ~MetricsWriter() override = default;

  // One rendering and writing, on the calling thread; false when the file
  // could not be written (logged once until a write succeeds again).
  bool WriteNow();

 protected:
  // Writes at once and then every interval (library clock); once more when
  // asked to stop.
  uint32_t Execute() override;

 private:
  const MetricsSettings settings_;
  const Render render_;
  bool failing_ = false;  // the writer's thread only
};

}  // namespace larkway
