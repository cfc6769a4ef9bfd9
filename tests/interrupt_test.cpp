#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "file.h"
#include "interfc.h"
#include "testutil.h"

namespace {

// A second Ctrl-C ends the program by the default action, which runs no exit handlers: the
// unfinished output's temporary file must still be removed, and the old target left as it was.
TEST(InterruptDeathTest, SecondInterruptRemovesUnfinishedOutputs) {
  testutil::TempDir dir;
  const std::string target = dir.File("out.cb");
  testutil::WriteFileBytes(target, "old contents");
  EXPECT_EXIT(
      {
        FILE* out = FileOpen(target.c_str(), kFileModeWrite, 1);
        if (out == nullptr) std::exit(3);
        std::fputs("new", out);
        BeginExitRequestWatch();
        std::raise(SIGINT);
        ExitRequested();
        std::raise(SIGINT);
        std::exit(4);
      },
      testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(testutil::ListFolder(dir.path()), std::vector<std::string>{"out.cb"});
  EXPECT_EQ(testutil::ReadFileBytes(target), "old contents");
}

}  // namespace
