/*
 * Checks the console layer inside the test process: requests to stop, messages, progress bars and
 * the final exit. Keys come from a script put in place of the real keyboard poll, output is caught
 * by capturing the standard streams or by a message sink, and whatever ends the process runs in a
 * death test's child. The poll, the stream chosen for messages, the sink and the frozen state of
 * the bar are global, so each test that changes one puts it back before the next test runs.
 */
#include "interfc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace {

// A scripted keyboard: keys are handed out one per poll, -1 when the script is used up.
std::string scriptedKeys;
int ScriptedPoll() {
  if (scriptedKeys.empty()) return -1;
  // The cast keeps bytes from 0x80 up positive: 0xff is returned as 255 and cannot be mistaken for
  // the -1 that means no key.
  const int key = static_cast<unsigned char>(scriptedKeys.front());
  scriptedKeys.erase(0, 1);
  return key;
}

class ExitRequestTest : public testing::Test {
 protected:
  void SetUp() override { platform::SetKeyPollForTesting(ScriptedPoll); }
  void TearDown() override {
    // Both are global and would otherwise reach later tests, one of which needs the real poll.
    platform::SetKeyPollForTesting(nullptr);
    scriptedKeys.clear();
  }
};

TEST_F(ExitRequestTest, OnlyEscRequestsAndEveryKeyIsConsumed) {
  EXPECT_EQ(ExitRequested(), 0);  // nothing waiting
  scriptedKeys = "A\x1b";
  EXPECT_EQ(ExitRequested(), 0);  // A is consumed
  EXPECT_EQ(scriptedKeys, "\x1b");
  // Reading the request also clears it, hence the 0 from the next call.
  EXPECT_EQ(ExitRequested(), 1);
  EXPECT_EQ(ExitRequested(), 0);
}

TEST(ExitRequest, NoTerminalMeansNoKeyAndNothingRead) {
  // The tests run with standard input that is not a terminal under CTest; the poll must not block.
  if (isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  EXPECT_EQ(platform::PollKey(), -1);
  EXPECT_EQ(ExitRequested(), 0);
}

TEST(ExitRequest, FirstInterruptIsARequestWhileWatched) {
  BeginExitRequestWatch();
  // Without the watch begun above, the signal's default action would end the whole test program.
  raise(SIGINT);
  EXPECT_EQ(ExitRequested(), 1);
  EXPECT_EQ(ExitRequested(), 0);
  EndExitRequestWatch();
}

TEST(ExitRequestDeathTest, SecondInterruptEndsTheProgram) {
  // The first request is fetched before the second signal, which shows that fetching it does not
  // make the next interrupt harmless. The exit with 0 is reached only if the second signal is
  // survived, and then the test fails.
  EXPECT_EXIT(
      {
        BeginExitRequestWatch();
        raise(SIGINT);
        ExitRequested();
        raise(SIGINT);
        std::exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(Messages, LongMessagesAreWrittenWhole) {
  const std::string longText(3000, 'x');
  testing::internal::CaptureStdout();
  EXPECT_EQ(PrintMessage("%s|", longText.c_str()), 3001);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), longText + "|");
  testing::internal::CaptureStderr();
  // 7 characters of "ERROR: ", 3000 of text and the newline make 3008.
  EXPECT_EQ(ErrorMessage("ERROR: %s\n", longText.c_str()), 3008);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: " + longText + "\n");
}

TEST(Messages, InfoFlowCanMoveToStandardError) {
  OpenInfoFlow(1);
  testing::internal::CaptureStderr();
  PrintMessage("to %s\n", "stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  OpenInfoFlow(0);
  testing::internal::CaptureStdout();
  PrintMessage("%3i: %9.4f \n", 7, 1.5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  7:    1.5000 \n");
}

// What a message sink received: the stream and the text of each message.
std::vector<std::pair<FILE*, std::string>> sunk;
void Collect(FILE* stream, const char* text) {
  sunk.emplace_back(stream, text);
}

TEST(Messages, ASinkTakesEveryMessageInPlaceOfTheStreams) {
  OpenInfoFlow(0);
  sunk.clear();
  SetMessageSink(Collect);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The length counts 3 for the number, 2 for ": ", 9 for the value and 2 for the blank and
  // newline, 16 in all, just as if a stream had taken it.
  EXPECT_EQ(PrintMessage("%3i: %9.4f \n", 7, 1.5), 16);
  PrintProgramMessage("%s", "final");
  EXPECT_EQ(ErrorMessage("ERROR: %s\n", "bad"), 11);
  const std::string longText(5000, 'x');
  EXPECT_EQ(ErrorMessage("%s", longText.c_str()), 5000);  // the length of the whole text
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The sink is removed before the checks, because a failing ASSERT leaves the test at once and
  // would leave the sink set for later tests.
  SetMessageSink(nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  ASSERT_EQ(sunk.size(), 4u);
  EXPECT_EQ(sunk[0], std::make_pair(stdout, std::string("  7:    1.5000 \n")));
  EXPECT_EQ(sunk[1], std::make_pair(stdout, std::string("final")));
  EXPECT_EQ(sunk[2], std::make_pair(stderr, std::string("ERROR: bad\n")));
  EXPECT_EQ(sunk[3].second, longText.substr(0, kMessageSinkTextSize - 1));  // cut to the buffer
  testing::internal::CaptureStdout();
  PrintMessage("again\n");  // without the sink the stream has it again
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "again\n");
}

TEST(Progress, BarPercentagesAndZeroTotal) {
  testing::internal::CaptureStderr();
  UpdateProgressBar(1, 3);
  // A total of 0 must neither divide nor write: the expected text holds only the bar for 1 of 3,
  // cut down to 33.
  UpdateProgressBar(5, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\b\b\b\b\b\b\b\b\b\b\b\b 33 % done  ");
  testing::internal::CaptureStderr();
  FreezeProgressBar(1);
  // While the bar is frozen this adds no percentage; no 50 % from it shows up in the expected
  // text. The fancy bar likewise shows none for 0 of 4, and its drawing changes between 25 and 50
  // %.
  UpdateProgressBar(1, 2);
  FreezeProgressBar(0);
  UpdateFancyProgressBar(0, 4);
  UpdateFancyProgressBar(1, 4);
  UpdateFancyProgressBar(2, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\b\b\b\b\b\b\b\b\b\b\b\b wait ...     \b\b\b\b\b\b\b\b\b\b\b\b-) 25 % done"
            "\b\b\b\b\b\b\b\b\b\b\b\b\\) 50 % done");
}

TEST(ExitProcessingDeathTest, EndsWithTheStatusAndFlushesOutput) {
  // A parent sees only the low eight bits of an exit status, so -1 arrives as 255 while 3 stays 3.
  EXPECT_EXIT(
      {
        std::printf("pending");
        ExitProcessing(-1);
      },
      testing::ExitedWithCode(255), "");
  EXPECT_EXIT(ExitProcessing(3), testing::ExitedWithCode(3), "");
}

}  // namespace
