#include "base/file_replace.h"

#include <filesystem>
#include <system_error>

namespace larkway {

namespace {

// The folder part of `path` (up to its last separator), "." when it has none.
std::wstring FolderOf(const std::wstring& path) {
  for (size_t i = path.size(); i > 0; --i)
    if (platform::IsPathSeparator(path[i - 1])) return i == 1 ? path.substr(0, 1) : path.substr(0, i - 1);
  return L".";
}

void RemoveQuietly(const std::wstring& path) {
  std::error_code ignored;
  std::filesystem::remove(platform::FsPath(path), ignored);
}

}  // namespace

std::wstring ReplacementTemporaryPath(const std::wstring& path) { return path + L".tmp"; }

bool ReplaceFileContents(const std::wstring& path, std::string_view bytes, platform::Error& error) {
  const std::wstring temporary = ReplacementTemporaryPath(path);
  {
    platform::DataFile file;
    if (!file.Open(temporary, true, true, error)) return false;
    bool written = file.WriteAt(0, bytes.data(), bytes.size(), error);
    if (written) written = !(error = file.Truncate(bytes.size()));
    if (written) written = !(error = file.Sync());
    if (!written) {
      file.Close();
      RemoveQuietly(temporary);
      return false;
    }
  }
  for (int attempt = 1;; ++attempt) {
    error = platform::RenameReplacing(temporary, path);
    if (!error) break;
    if (attempt == kRenameAttempts) {
      RemoveQuietly(temporary);
      return false;
    }
    platform::SleepMs(kRenameRetryMs);
  }
  // The new contents are in place; a folder that cannot be synced only leaves
  // the rename less durable after a crash of the machine.
  platform::SyncFolder(FolderOf(path));
  error = platform::Error{};
  return true;
}

}  // namespace larkway
