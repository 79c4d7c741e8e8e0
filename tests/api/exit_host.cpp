// A careless host: loads the library by path, starts it, hands it records and
// returns from main without LARKWAY_UnInitialize, while the library's threads
// still run. The process must end all the same.
//
//   test_exit_host LIBRARY PORT
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "library_host.h"

// Never deleted (its destructor would stop the library properly), and kept
// reachable so that a leak checker does not count it.
larkway::testing::LibraryHost* g_host = nullptr;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto* host = g_host = new larkway::testing::LibraryHost(argv[1]);
  host->WriteConfiguration("[Settings]\r\n[Main]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" + std::string(argv[2]) +
                           "\r\nDeviceIDs=<all>\r\n");
  if (!host->Load()) return 3;
  host->Initialize();
  for (int i = 0; i < 200; ++i) host->SendStatus(larkway::testing::MakeStatus("EXIT" + std::to_string(i)));
  if (!host->WaitForLog("] Server connected, server [", 1, 20000)) return 4;
  // Long enough for every thread to be in its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
