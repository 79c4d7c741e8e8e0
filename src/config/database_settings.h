// The database settings file (database.ini, in the parent of the library's
// folder): section DATABASE for the device directory's MySQL server and
// section [Redis] for the key-value server the notifications come from.
// Both are read when they are used; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>

namespace larkway {

// Path of the database settings file: the parent of the library's folder.
std::wstring DatabaseSettingsPath();

// Section DATABASE. Texts are in the ANSI code page; an empty value stays
// empty (the connection puts its defaults in place).
struct DatabaseSettings {
  std::string host;          // DBIP, default "127.0.0.1"
  uint32_t port = 3311;      // DBPORT
  std::string user;          // DBUSR, default "root"
  std::string password;      // DBPWD, default empty
  std::string databaseName;  // DBNAME, default empty
};
DatabaseSettings ReadDatabaseSettings();

// Section [Redis] of the database settings file.
struct RedisServerSettings {
  std::string ip;
  int32_t port = 6619;
  std::string password;
  int32_t database = 0;
};
// Read at every start of the subscription. The password defaults to the
// fallback secret "RedisPwd".
RedisServerSettings LoadRedisServerSettings();

}  // namespace larkway
