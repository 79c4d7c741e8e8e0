// A host that dies: loads the library by path with the spool on and its one
// server unreachable, hands it records at a steady rate and never stops it.
// The test ends it with SIGKILL.
//
//   test_spool_host LIBRARY PORT SPOOL_FOLDER STATUS_FILE MARK
//
// Records carry their sequence number (0, 1, 2, ...) as the longitude of
// device 80000. STATUS_FILE gets "root <deployment folder>" at the start and
// "marked" once records 0 .. MARK-1 were handed over; the host then goes on
// with MARK, MARK+1, ... at the same rate until it is killed. Its standard
// output (where the library echoes its log) is not read by anyone.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "library_host.h"

namespace {

// Written whole under a temporary name and renamed, so that a reader never
// sees half a line.
void WriteStatus(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

// Never deleted: the process is killed with the library running.
larkway::testing::LibraryHost* g_host = nullptr;

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string statusFile = argv[4];
  const uint32_t mark = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
  auto* host = g_host = new larkway::testing::LibraryHost(argv[1]);
  host->WriteConfiguration(std::string("[Settings]\r\nSpoolFolder=") + argv[3] +
                           "\r\nSpoolFlushIntervalMs=100\r\n[Main]\r\nEnabled=1\r\nServer=127.0.0.1\r\nPort=" +
                           argv[2] + "\r\nDeviceIDs=<all>\r\nStatusCmdFormat=ft;devid;longitude;latitude\r\n");
  if (!host->Load()) return 3;
  const std::string root = "root " + host->root().string() + "\n";
  WriteStatus(statusFile, root);
  host->Initialize();
  // Records handed over before the sender exists are not kept.
  if (!host->WaitForLog("Conf [Main] started.")) return 4;
  // 5000 records a second, in slices of 50.
  auto next = std::chrono::steady_clock::now();
  for (uint32_t seq = 0;; ++seq) {
    host->SendStatus(larkway::testing::MakeStatus("80000", static_cast<int32_t>(seq)));
    if (seq + 1 == mark) WriteStatus(statusFile, root + "marked\n");
    if (seq % 50 == 49) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
}
