// Folder creation and removal of old log files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/date_time.h"

namespace larkway {

// True when the path names an existing folder; a relative path is taken
// relative to the library's folder, a trailing separator is ignored.
bool DirectoryExists(std::wstring path);

// Creates the folder and its missing parents; true when it exists at the end.
bool CreateDirectories(const std::wstring& path);

// Deletes every file in `folder` (and, when `recursive`, its sub-folders) that
// has not been written for more than `maxAgeDays` whole days, restricted to
// the extension filter (".txt", "*.txt"; empty or "*.*" for any) and to names
// containing `namePart` (when not empty). With `removeEmptyFolders` it removes
// the folders that end up empty.
void DeleteOldFiles(std::wstring folder, uint32_t maxAgeDays, std::wstring extension, std::wstring namePart,
                    bool recursive, bool removeEmptyFolders);

// The file's last-write time in local time; false (value unchanged) when it
// cannot be read.
bool FileWriteTime(const std::wstring& path, xDateTime& value);

// Reads a whole regular file into `bytes`; false when the path names no
// regular file (missing, a folder, a pipe or a device that would block or
// never end) or it cannot be opened. A read error keeps what was read before
// it; nothing throws.
bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes);

}  // namespace larkway
