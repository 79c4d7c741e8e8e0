#include "directory/mysql_client.h"

#include <mutex>

#include "base/environment.h"
#include "base/platform.h"
#include "base/thread.h"

namespace larkway::mysqlc {

namespace {

// Guarded by mutex.
struct Binding {
  std::mutex mutex;
  bool attempted = false;
  // The environment's names at the failed attempt (empty: the defaults).
  std::vector<std::wstring> attemptedNames;
  void* library = nullptr;
  Api api{};
};

// A process object (base/thread.h): database threads may still call the
// client while the process exits.
Binding& State() {
  // Base tier: the pool's destructor still closes its connections through it.
  static Binding* const binding = NewProcessObject<Binding>(ObjectTier::kBase);
  return *binding;
}

template <typename Fn>
bool Bind(void* library, const char* name, Fn& target) {
  target = reinterpret_cast<Fn>(platform::SharedLibrarySymbol(library, name));
  return target != nullptr;
}

bool BindAll(void* library, Api& api) {
  bool ok = true;
  ok &= Bind(library, "mysql_server_init", api.server_init);
  ok &= Bind(library, "mysql_init", api.init);
  ok &= Bind(library, "mysql_options", api.options);
  ok &= Bind(library, "mysql_real_connect", api.real_connect);
  ok &= Bind(library, "mysql_close", api.close);
  ok &= Bind(library, "mysql_select_db", api.select_db);
  ok &= Bind(library, "mysql_query", api.query);
  ok &= Bind(library, "mysql_real_query", api.real_query);
  ok &= Bind(library, "mysql_errno", api.errno_);
  ok &= Bind(library, "mysql_error", api.error);
  ok &= Bind(library, "mysql_real_escape_string", api.real_escape_string);
  ok &= Bind(library, "mysql_list_dbs", api.list_dbs);
  ok &= Bind(library, "mysql_store_result", api.store_result);
  ok &= Bind(library, "mysql_use_result", api.use_result);
  ok &= Bind(library, "mysql_next_result", api.next_result);
  ok &= Bind(library, "mysql_free_result", api.free_result);
  ok &= Bind(library, "mysql_num_rows", api.num_rows);
  ok &= Bind(library, "mysql_fetch_field", api.fetch_field);
  ok &= Bind(library, "mysql_fetch_row", api.fetch_row);
  return ok;
}

}  // namespace

std::vector<std::wstring> DefaultLibraryNames() { return platform::MySqlClientLibraryNames(); }

const Api* ClientApi() {
  Binding& b = State();
  std::lock_guard<std::mutex> guard(b.mutex);
  if (b.library != nullptr) return &b.api;
  const std::vector<std::wstring>& chosen = CurrentEnvironment().mysqlClientLibraryNames;
  if (b.attempted && b.attemptedNames == chosen) return nullptr;
  b.attempted = true;
  b.attemptedNames = chosen;
  for (const std::wstring& name : chosen.empty() ? DefaultLibraryNames() : chosen) {
    void* library = platform::LoadSharedLibrary(name);
    if (library == nullptr) continue;
    Api api{};
    if (!BindAll(library, api)) {
      platform::FreeSharedLibrary(library);
      continue;
    }
    // mysql_init would otherwise initialise the library on first use, which
    // is not safe when two threads connect for the first time together.
    if (api.server_init(0, nullptr, nullptr) != 0) {
      platform::FreeSharedLibrary(library);
      continue;
    }
    // The library stays loaded for the life of the process: connections and
    // their threads may use it until the very end.
    b.api = api;
    b.library = library;
    return &b.api;
  }
  return nullptr;
}

bool ClientBound() {
  Binding& b = State();
  std::lock_guard<std::mutex> guard(b.mutex);
  return b.library != nullptr;
}

}  // namespace larkway::mysqlc
