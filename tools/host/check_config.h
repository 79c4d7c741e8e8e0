// check-config: reads a deployment folder the way the library does and tells
// what it would do with it, without connecting anywhere.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace larkway::tools {

struct CheckOptions {
  std::string folder;      // the deployment folder (or the library's own folder)
  std::string libraryDir;  // the library's folder; empty: found from `folder`
  bool loadPlugins = true; // load packing plug-ins to show their output
};

struct CheckReport {
  std::string text;                   // everything, warnings included, as printed
  std::vector<std::string> warnings;  // each warning on its own
  bool failed = false;                // the folder could not be read at all
};

CheckReport CheckDeployment(const CheckOptions& options);

// Every key the library reads, as (file and section, key), for documentation
// checks: "liblarkway_client.ini [Settings]", "liblarkway_client.ini [server]",
// "database.ini [DATABASE]", "database.ini [Redis]",
// "liblarkway_fallback.ini [Fallback]".
std::vector<std::pair<std::string, std::string>> KnownKeys();

}  // namespace larkway::tools
