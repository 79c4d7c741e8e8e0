// Replacing a whole file so that a reader never sees part of it: for files
// that another program picks up whenever it likes (the metrics file that a
// Prometheus exporter reads on every scrape).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/platform.h"

namespace larkway {

// The temporary file ReplaceFileContents writes first: `path` with ".tmp"
// appended, in the same folder (so the rename stays on one file system), and
// never with the extension of the target (an exporter that reads "*.prom"
// skips it).
std::wstring ReplacementTemporaryPath(const std::wstring& path);

// Writes `bytes` to the temporary file (created or cut to size), waits until
// they are on the disk, renames the temporary file over `path` and asks the
// system to make the rename durable (a failure of that last step is not
// reported: the new contents are in place). A reader opening `path` meanwhile
// finds the old contents or the new ones, whole. False with `error` set when a
// step failed; then `path` is unchanged and the temporary file removed.
// One writer per path at a time: two would share the temporary file.
// On Windows the rename fails while another program has `path` open without
// allowing its deletion (as some readers open files); it is tried a few times,
// kRenameAttempts in all, kRenameRetryMs apart, before giving up.
inline constexpr int kRenameAttempts = 5;
inline constexpr uint32_t kRenameRetryMs = 20;
bool ReplaceFileContents(const std::wstring& path, std::string_view bytes, platform::Error& error);

}  // namespace larkway
