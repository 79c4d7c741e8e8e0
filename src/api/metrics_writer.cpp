/*
 * Each pass renders the text through the callback and writes it to the configured path. failing_
 * keeps a run of failed writes to two log lines: its first failure and its recovery.
 */
#include "api/metrics_writer.h"

#include "base/file_log.h"
#include "base/file_replace.h"

namespace larkway {

MetricsWriter::MetricsWriter(MetricsSettings settings, Render render)
    : settings_(std::move(settings)), render_(std::move(render)) {}

bool MetricsWriter::WriteNow() {
  platform::Error error;
  if (ReplaceFileContents(settings_.path, render_(), error)) {
    if (failing_) xFileLog::Instance().Write(L"Metrics: writing %ls again", settings_.path.c_str());
    failing_ = false;
    return true;
  }
  if (!failing_) {
    xFileLog::Instance().Write(L"Metrics: cannot write %ls, error=%ls", settings_.path.c_str(),
                               error.Describe().c_str());
  }
  failing_ = true;
  return false;
}

uint32_t MetricsWriter::Execute() {
  while (!IsStopping()) {
    WriteNow();
    SleepAlive(static_cast<uint32_t>(settings_.intervalSeconds) * 1000u);
  }
  // The write after the loop records the figures as they stand when the stop came.
  WriteNow();
  return 0;
}

}  // namespace larkway
