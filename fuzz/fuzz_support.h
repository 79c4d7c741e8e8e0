// Helpers shared by the fuzz targets: a private scratch folder per process and
// a way to report a broken invariant as a crash that libFuzzer records.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/platform.h"

namespace larkway::fuzz {

// Prints the broken expectation and aborts, so that libFuzzer saves the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

#define LARKWAY_FUZZ_CHECK(cond)                \
  do {                                          \
    if (!(cond)) ::larkway::fuzz::Fail(#cond);  \
  } while (0)

// A folder of this process under the system's temporary folder, removed again
// when the process ends normally.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& tag) {
    path_ = std::filesystem::temp_directory_path() /
            ("larkway_fuzz_" + tag + "_" + std::to_string(platform::CurrentThreadId()) + "_" +
             std::to_string(platform::BootTickMs()));
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace larkway::fuzz
