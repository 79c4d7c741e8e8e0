// Capturing what this program writes to standard output, for tests of the
// library's console lines. The console writes a line at once only when
// nothing waits before it; lines that had to wait are written by the console
// writer thread. Both calls first let the console catch up, so that the
// capture holds exactly the lines written between them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/console.h"

namespace larkway {

inline void CaptureConsole() {
  ConsoleFlush(10000);
  ::testing::internal::CaptureStdout();
}

inline std::string CapturedConsole() {
  ConsoleFlush(10000);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace larkway
