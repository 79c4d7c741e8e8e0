/*
 * Reads database.ini from the parent of the library's folder on every call: section DATABASE gives
 * the MySQL connection values, section Redis the key-value server's. Nothing is cached, so an
 * edited file takes effect at the next read.
 */
#include "config/database_settings.h"

#include "base/ini_file.h"
#include "base/platform.h"
#include "config/fallback_secret.h"

namespace larkway {

std::wstring DatabaseSettingsPath() {
  return ModuleDirectory() + L".." + platform::kPathSep + L"database.ini";
}

DatabaseSettings ReadDatabaseSettings() {
  const xIniFile ini(DatabaseSettingsPath());
  const std::wstring section = L"DATABASE";
  DatabaseSettings settings;
  settings.host = platform::WideToAnsiRaw(ini.GetText(section, L"DBIP", L"127.0.0.1"));
  settings.port = static_cast<uint32_t>(ini.GetInt(section, L"DBPORT", 3311));
  settings.user = platform::WideToAnsiRaw(ini.GetText(section, L"DBUSR", L"root"));
  settings.password = platform::WideToAnsiRaw(ini.GetText(section, L"DBPWD", L""));
  settings.databaseName = platform::WideToAnsiRaw(ini.GetText(section, L"DBNAME", L""));
  return settings;
}

RedisServerSettings LoadRedisServerSettings() {
  const xIniFile ini(DatabaseSettingsPath());
  RedisServerSettings settings;
  settings.ip = ini.GetTextNarrow("Redis", "IP", "127.0.0.1");
  settings.port = ini.GetInt(L"Redis", L"Port", 6619);
  // The fallback file is opened on every call, even when Pwd is set, because the default argument
  // is evaluated before the lookup runs.
  settings.password = ini.GetTextNarrow("Redis", "Pwd", FallbackSecret(L"RedisPwd"));
  settings.database = ini.GetInt(L"Redis", L"DB", 0);
  return settings;
}

}  // namespace larkway
