// Loads a build of libRedis by path, as the forwarder does, and resolves its
// functions; plus a callback that collects the messages it is given.
#pragma once

#include "build_tree_path.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/platform.h"
#include "libredis_double_control.h"

namespace larkway::libredis_test {

inline std::wstring BuiltPath(const char* built) { return testing::BuildTreePath(built).wstring(); }

struct LibRedis {
  void* module = nullptr;
  decltype(&LIBREDIS_Init) init = nullptr;
  decltype(&LIBREDIS_Free) free = nullptr;
  decltype(&LIBREDIS_SubscribeBeginEx) begin = nullptr;
  decltype(&LIBREDIS_SubscribeEx) subscribe = nullptr;
  decltype(&LIBREDIS_SubscribeEnd) end = nullptr;
  // The double's control functions (null in the real library).
  decltype(&LIBREDIS_Double_Publish) publish = nullptr;
  decltype(&LIBREDIS_Double_WaitIdle) waitIdle = nullptr;
  decltype(&LIBREDIS_Double_SetResult) setResult = nullptr;
  decltype(&LIBREDIS_Double_Count) count = nullptr;
  decltype(&LIBREDIS_Double_LastArguments) lastArguments = nullptr;
  decltype(&LIBREDIS_Double_Reset) reset = nullptr;

  template <typename F>
  void Resolve(F& target, const char* name) {
    target = reinterpret_cast<F>(platform::SharedLibrarySymbol(module, name));
  }

  // Loads the library once per process and keeps it loaded.
  static const LibRedis& At(const char* builtPath) {
    static std::mutex lock;
    // Kept to the end of the process, like the libraries themselves.
    static auto* loaded = new std::vector<std::pair<std::string, std::unique_ptr<LibRedis>>>;
    std::lock_guard<std::mutex> l(lock);
    for (auto& [path, lib] : *loaded)
      if (path == builtPath) return *lib;
    auto lib = std::make_unique<LibRedis>();
    lib->module = platform::LoadSharedLibrary(BuiltPath(builtPath));
    lib->Resolve(lib->init, "LIBREDIS_Init");
    lib->Resolve(lib->free, "LIBREDIS_Free");
    lib->Resolve(lib->begin, "LIBREDIS_SubscribeBeginEx");
    lib->Resolve(lib->subscribe, "LIBREDIS_SubscribeEx");
    lib->Resolve(lib->end, "LIBREDIS_SubscribeEnd");
    lib->Resolve(lib->publish, "LIBREDIS_Double_Publish");
    lib->Resolve(lib->waitIdle, "LIBREDIS_Double_WaitIdle");
    lib->Resolve(lib->setResult, "LIBREDIS_Double_SetResult");
    lib->Resolve(lib->count, "LIBREDIS_Double_Count");
    lib->Resolve(lib->lastArguments, "LIBREDIS_Double_LastArguments");
    lib->Resolve(lib->reset, "LIBREDIS_Double_Reset");
    return *loaded->emplace_back(builtPath, std::move(lib)).second;
  }
};

// Collects the messages handed to Callback, with the context it was given.
class Collector {
 public:
  static int Callback(void* unused, const char* data, int32_t length, void* context) {
    auto* self = static_cast<Collector*>(context);
    std::lock_guard<std::mutex> l(self->lock_);
    self->messages_.emplace_back(data, static_cast<size_t>(length));
    self->changed_.notify_all();
    return 1;
  }

  // True once at least `count` messages arrived.
  bool WaitFor(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return messages_.size() >= count; });
  }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> l(lock_);
    return messages_;
  }

  size_t Size() {
    std::lock_guard<std::mutex> l(lock_);
    return messages_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

// Messages that matter for a binary-safe transport: empty, NUL bytes at the
// start, inside and at the end, every byte value, and lengths around 4096.
inline std::vector<std::string> BinaryMessages() {
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  std::string large(70000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + 7) % 256);
  return {
      "7E0200001",
      std::string(),
      std::string("\0lead", 5),
      std::string("in\0side\0", 8),
      everyByte,
      std::string(4096, 'x'),
      std::string(4097, '\0'),
      large,
      "last",
  };
}

}  // namespace larkway::libredis_test
