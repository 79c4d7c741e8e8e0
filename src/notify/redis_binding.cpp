/*
 * Loads the libRedis client library at run time and looks up its exported functions by name into a
 * table of addresses. Each xRedisSubscriber owns its own xRedisDll and the subscription handle
 * that library gives out. The subscription must end before its library is deleted, and
 * LIBREDIS_Free runs before the module is unloaded.
 */
#include "notify/redis_binding.h"

#include "base/ini_file.h"
#include "base/platform.h"

namespace larkway {

// Keep this in the order of the Function enum: Load stores the address found for name i at
// functions_[i].
const char* const xRedisDll::kFunctionNames[kFunctionCount] = {
    "LIBREDIS_Init",
    "LIBREDIS_Free",
    "LIBREDIS_Start",
    "LIBREDIS_StartEx",
    "LIBREDIS_Stop",
    "LIBREDIS_SetTimeOut",
    "LIBREDIS_SetStr",
    "LIBREDIS_GetStr",
    "LIBREDIS_SetBin",
    "LIBREDIS_GetBin",
    "LIBREDIS_HSetBin",
    "LIBREDIS_HGetBin",
    "LIBREDIS_HDeleteKey",
    "LIBREDIS_DeleteKey",
    "LIBREDIS_llen",
    "LIBREDIS_listPushbackBin",
    "LIBREDIS_lpop",
    "LIBREDIS_PublishBin",
    "LIBREDIS_lrangeBin",
    "LIBREDIS_ltrim",
    "LIBREDIS_SubscribeBegin",
    "LIBREDIS_SubscribeBeginEx",
    "LIBREDIS_Subscribe",
    "LIBREDIS_SubscribeEx",
    "LIBREDIS_SubscribeEnd",
    "LIBREDIS_GetAConnection",
    "LIBREDIS_ReleseAConnection",
    "LIBREDIS_RawDoCommand",
    "LIBREDIS_RawDoCommandArgv",
    "LIBREDIS_RawGetReply",
    "LIBREDIS_RawFreeReply",
    "LIBREDIS_RawAppendCommand",
    "LIBREDIS_RawAppendCommandArgv",
};

std::wstring RedisLibraryFileName() {
  return std::wstring(L"libRedis") + platform::kLibrarySuffixW;
}

xRedisDll::xRedisDll() { Load(); }

xRedisDll::~xRedisDll() {
  // LIBREDIS_Free must run while the module is still loaded, because its address points into that
  // module.
  if (RedisFreeFn free = Free()) free();
  if (module_ != nullptr) platform::FreeSharedLibrary(module_);
  module_ = nullptr;
  for (void*& function : functions_) function = nullptr;
}

bool xRedisDll::Load() {
  // A second call leaves the loaded module alone, so LIBREDIS_Init runs only once per load.
  if (module_ != nullptr) return true;
  module_ = platform::LoadSharedLibrary(ModuleDirectory() + RedisLibraryFileName());
  if (module_ == nullptr) return false;
  for (size_t i = 0; i < kFunctionCount; ++i) functions_[i] = platform::SharedLibrarySymbol(module_, kFunctionNames[i]);
  if (RedisInitFn init = Init()) init();
  return true;
}

xRedisSubscriber::xRedisSubscriber(const std::wstring&) : library_(new xRedisDll()) {}

xRedisSubscriber::~xRedisSubscriber() {
  // LIBREDIS_SubscribeEnd is read from library_'s table, so the subscription has to end before the
  // library is deleted and unloaded.
  EndSubscription();
  delete library_;
  library_ = nullptr;
}

void xRedisSubscriber::EndSubscription() {
  if (handle_ == nullptr) return;
  if (RedisSubscribeEndFn end = library_->SubscribeEnd()) end(handle_);
  handle_ = nullptr;
}

}  // namespace larkway
