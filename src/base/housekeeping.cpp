#include "base/housekeeping.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/ini_file.h"
#include "base/platform.h"
#include "base/text.h"

namespace larkway {

bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes) {
  bytes.clear();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char chunk[16384];
  for (;;) {
    // istream::read reports a failed read in the stream's state rather than
    // by throwing, as reading through istreambuf_iterator would.
    in.read(chunk, sizeof(chunk));
    if (in.gcount() > 0) bytes.append(chunk, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  return true;
}

namespace fs = std::filesystem;

namespace {

bool IsSeparator(wchar_t c) { return platform::IsPathSeparator(c); }

bool EndsWithSeparator(const std::wstring& path) { return !path.empty() && IsSeparator(path.back()); }

// A relative path names a place below the library's folder.
std::wstring Resolve(const std::wstring& path) {
  if (platform::IsAbsolutePath(path)) return path;
  return ModuleDirectory() + path;
}

bool MakeFolder(const std::wstring& path) {
  // Nothing can be created at an empty part of a path (such as the part before
  // a leading backslash on Windows).
  if (path.empty()) return false;
  std::error_code ec;
  fs::create_directory(platform::FsPath(Resolve(path)), ec);
  return !ec;
}

}  // namespace

bool DirectoryExists(std::wstring path) {
  if (path.empty()) return false;
  // The root keeps its one separator.
  if (platform::IsFileSystemRoot(path)) return true;
  if (EndsWithSeparator(path)) path.pop_back();
  if (path.empty()) return false;
  path = Resolve(path);
  std::error_code ec;
  if (const std::optional<bool> drive = platform::BareDriveExists(path)) return *drive;
  return fs::is_directory(platform::FsPath(path), ec) && !ec;
}

bool CreateDirectories(const std::wstring& path) {
  if (DirectoryExists(path)) return true;
  for (size_t pos = 0; pos < path.size(); ++pos) {
    if (!IsSeparator(path[pos])) continue;
    // The root of an absolute path is not a part to create.
    if (pos == 0 && platform::IsFileSystemRoot(std::wstring_view(path).substr(0, 1))) continue;
    std::wstring part = path.substr(0, pos);
    if (!DirectoryExists(part) && !MakeFolder(part)) return false;
  }
  if (DirectoryExists(path)) return true;
  return MakeFolder(path);
}

void DeleteOldFiles(std::wstring folder, uint32_t maxAgeDays, std::wstring extension, std::wstring namePart,
                    bool recursive, bool removeEmptyFolders) {
  const xDateTime now;
  if (!folder.empty() && !EndsWithSeparator(folder)) folder.push_back(platform::kPathSep);

  // "*.txt" and ".txt" select the same files; "*.*" (or nothing) selects every
  // extension.
  extension = Trim(extension);
  ReplaceAll(extension, L"*.*", L"");
  ReplaceAll(extension, L"*.", L".");

  bool removable = true;

  // Read the whole listing first so that deleting does not disturb it.
  struct Entry {
    fs::path native;
    std::wstring name;
    bool directory;
    bool link;
  };
  std::vector<Entry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(platform::FsPath(folder), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code statusEc;
      const bool link = it->is_symlink(statusEc);
      const bool directory = it->is_directory(statusEc);
      entries.push_back({it->path(), platform::FromFsPath(it->path().filename()), directory, link});
    }
    if (ec) return;
  }

  for (const Entry& entry : entries) {
    if (entry.name.empty() || entry.name == L"." || entry.name == L"..") continue;
    if (entry.directory) {
      // A linked folder is not followed: it may lead back up the tree.
      if (!recursive || entry.link) continue;
      DeleteOldFiles(folder + entry.name, maxAgeDays, extension, namePart, recursive, removeEmptyFolders);
      if (!removeEmptyFolders) removable = false;
      continue;
    }
    if (!namePart.empty() && entry.name.find(namePart) == std::wstring::npos) {
      removable = false;
      continue;
    }
    const std::wstring full = folder + entry.name;
    if (!extension.empty()) {
      const size_t dot = full.rfind(L'.');
      const std::wstring suffix = dot == std::wstring::npos ? std::wstring() : full.substr(dot);
      if (suffix != extension) {
        removable = false;
        continue;
      }
    }
    // A name that does not survive the trip through wide text cannot be read
    // back by its wide path; leave it alone rather than take it for very old.
    if (platform::FsPath(full) != entry.native) {
      removable = false;
      continue;
    }
    xDateTime written = xDateTime::FromFields(1899, 12, 30);
    FileWriteTime(full, written);
    if (static_cast<int64_t>(xDateTime::DaysBetween(now, written)) > static_cast<int64_t>(maxAgeDays)) {
      std::error_code ec;
      fs::remove(entry.native, ec);
    }
  }

  if (removeEmptyFolders && removable && !folder.empty()) {
    // Only an empty folder goes; one that still holds anything stays.
    folder.pop_back();
    std::error_code ec;
    fs::remove(platform::FsPath(folder), ec);
  }
}

bool FileWriteTime(const std::wstring& path, xDateTime& value) {
  platform::SystemTime fields;
  if (!platform::FileWriteTimeLocal(path, fields)) return false;
  value.Fields() = fields;
  return true;
}

}  // namespace larkway
