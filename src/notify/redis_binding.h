// The binding to the platform's key-value client library libRedis, loaded at
// run time from the library's own folder. Of its functions five are called;
// the rest are resolved and kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/thread.h"

namespace larkway {

// Called by libRedis once for every message published on a subscribed
// channel, on a thread of its own; returns 1.
using RedisMessageCallback = int (*)(void* unused, const char* data, int32_t length, void* context);

using RedisInitFn = int (*)();
using RedisFreeFn = int (*)();
// 0 on success; `*handle` then holds the subscription handle.
using RedisSubscribeBeginExFn = int (*)(void** handle, const char* host, uint32_t port, const char* password,
                                        int32_t database);
// 0 on success; from then on `callback` runs for every message of `channel`.
using RedisSubscribeExFn = int (*)(void* handle, const char* channel, int32_t mode, int32_t bufferSize,
                                   void* context, RedisMessageCallback callback);
using RedisSubscribeEndFn = int (*)(void* handle);

// File name of the library, looked for in the library's own folder.
std::wstring RedisLibraryFileName();

// One load of libRedis with its table of function addresses. The running
// library keeps one from LARKWAY_Initialize to LARKWAY_UnInitialize, so that
// the client library is loaded and initialised for that time; each
// subscriber loads it once more for itself. Threads: made, used and destroyed
// by one thread at a time.
class xRedisDll {
 public:
  // The table, in this order.
  enum Function : size_t {
    kInit,
    kFree,
    kStart,
    kStartEx,
    kStop,
    kSetTimeOut,
    kSetStr,
    kGetStr,
    kSetBin,
    kGetBin,
    kHSetBin,
    kHGetBin,
    kHDeleteKey,
    kDeleteKey,
    kLlen,
    kListPushbackBin,
    kLpop,
    kPublishBin,
    kLrangeBin,
    kLtrim,
    kSubscribeBegin,
    kSubscribeBeginEx,
    kSubscribe,
    kSubscribeEx,
    kSubscribeEnd,
    kGetAConnection,
    kReleseAConnection,
    kRawDoCommand,
    kRawDoCommandArgv,
    kRawGetReply,
    kRawFreeReply,
    kRawAppendCommand,
    kRawAppendCommandArgv,
    kFunctionCount
  };
  // The exported names, exactly as the library spells them.
  static const char* const kFunctionNames[kFunctionCount];

  // Loads the library (see Load).
  xRedisDll();
  // Calls LIBREDIS_Free when known, unloads the library, clears every field.
  virtual ~xRedisDll();
  xRedisDll(const xRedisDll&) = delete;
  xRedisDll& operator=(const xRedisDll&) = delete;

  // When no library is loaded yet: loads it from the library's folder,
  // resolves the table and calls LIBREDIS_Init when present. A missing
  // library leaves every entry null. True when a library is loaded.
  bool Load();

  bool IsLoaded() const { return module_ != nullptr; }
  void* Address(Function function) const { return function < kFunctionCount ? functions_[function] : nullptr; }

  RedisInitFn Init() const { return reinterpret_cast<RedisInitFn>(functions_[kInit]); }
  RedisFreeFn Free() const { return reinterpret_cast<RedisFreeFn>(functions_[kFree]); }
  RedisSubscribeBeginExFn SubscribeBeginEx() const {
    return reinterpret_cast<RedisSubscribeBeginExFn>(functions_[kSubscribeBeginEx]);
  }
  RedisSubscribeExFn SubscribeEx() const { return reinterpret_cast<RedisSubscribeExFn>(functions_[kSubscribeEx]); }
  RedisSubscribeEndFn SubscribeEnd() const {
    return reinterpret_cast<RedisSubscribeEndFn>(functions_[kSubscribeEnd]);
  }

 private:
  void* module_ = nullptr;
  void* functions_[kFunctionCount] = {};
};

// One subscription: its own load of the library and the handle that
// LIBREDIS_SubscribeBeginEx gives out.
class xRedisSubscriber {
 public:
  // The text is not used.
  explicit xRedisSubscriber(const std::wstring& unused);
  // Ends a subscription still open, then releases the library.
  virtual ~xRedisSubscriber();
  xRedisSubscriber(const xRedisSubscriber&) = delete;
  xRedisSubscriber& operator=(const xRedisSubscriber&) = delete;

  xRedisDll& Library() { return *library_; }
  // The handle field, filled by LIBREDIS_SubscribeBeginEx; null when there is
  // no subscription.
  void*& Handle() { return handle_; }
  // Calls LIBREDIS_SubscribeEnd with the handle (when both exist) and
  // clears the handle.
  void EndSubscription();

 private:
  xRedisDll* library_ = nullptr;
  void* handle_ = nullptr;
};

}  // namespace larkway
