/*
 * Runs real shell commands through runProcess and checks the ProcessOutput it returns: the exit
 * status, plus stdout and stderr merged into one string in the order they were written. A table
 * covers success, the tool's own exit status, both streams, no output, bytes that are not UTF-8,
 * and death by signal. Separate tests cover tools that cannot start, output past
 * kMaxProcessOutput, the main thread staying free during a run, and the tool being killed when its
 * awaiting task is cancelled. run wraps the call in a Task so it can be started or driven to its
 * end by runUntilDone.
 */
#include "base/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/run_until_done.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Task<ProcessOutput> run(fs::path executable, std::vector<std::string> arguments) {
  co_return co_await runProcess(std::move(executable), std::move(arguments));
}

// Runs the script under /bin/sh -c and drives the task to its end, giving up after 30 seconds.
ProcessOutput shell(const std::string& script) {
  return runUntilDone(run("/bin/sh", {"-c", script}), 30s);
}

struct ToolCase {
  std::string name;
  std::string script;
  int status;
  std::string output;
};

class ProcessRunnerRows : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ProcessRunnerRows, GivesTheExitStatusAndBothStreamsInOneOutput) {
  const auto& row = GetParam();
  auto result = shell(row.script);
  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(result.output, row.output);
}

// The row whose bytes are not valid UTF-8 expects empty output. The signal row expects the signal
// number itself as the status, and keeps the output written before the kill.
INSTANTIATE_TEST_SUITE_P(
    Tools, ProcessRunnerRows,
    ::testing::Values(
        ToolCase{"Succeeds", "printf 'one\\ntwo\\n'", 0, "one\ntwo\n"},
        ToolCase{"FailsWithItsOwnStatus", "printf out; exit 3", 3, "out"},
        ToolCase{"WritesBothStreams", "printf out; printf err >&2; printf more", 0, "outerrmore"},
        ToolCase{"PrintsNothing", "exit 0", 0, ""},
        ToolCase{"PrintsBytesThatAreNotUtf8", "printf 'ok\\377\\376'", 0, ""},
        ToolCase{"EndsByASignal", "printf before; kill -9 $$", SIGKILL, "before"}),
    test::rowName<ToolCase>);

TEST(ProcessRunner, AToolThatCannotStartReadsAsStatusMinusOneWithTheLaunchError) {
  test::TempFolder folder;
  fs::path notExecutable = folder / "tool";
  std::ofstream(notExecutable) << "not a program";
  // The three paths are a missing file, a text file created without execute permission and a
  // folder. Each must fail to start with status -1 and a non-empty error text.
  for (const fs::path& tool : {folder / "missing", notExecutable, folder.path()}) {
    auto result = runUntilDone(run(tool, {"--check"}));
    EXPECT_EQ(result.status, -1) << tool;
    EXPECT_FALSE(result.output.empty()) << tool;
  }
}

TEST(ProcessRunner, KeepsTheFirstPartOfEndlessOutputAndLetsTheToolFinish) {
  // head and tr produce kMaxProcessOutput + 300000 copies of 'a', which is 300000 bytes past the
  // limit. The tool must still report its own status 5, and the output must hold exactly the first
  // kMaxProcessOutput bytes.
  std::string script =
      "head -c " + std::to_string(kMaxProcessOutput + 300000) + " /dev/zero | tr '\\0' a; exit 5";
  auto result = shell(script);
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.output, std::string(kMaxProcessOutput, 'a'));
}

// The tool waits for a file that only the main thread makes: the wait ends only if the main
// thread stays free while the tool runs.
TEST(ProcessRunner, LeavesTheMainThreadFreeWhileTheToolRuns) {
  test::TempFolder folder;
  fs::path signal = folder / "go";
  postToMain([signal] { std::ofstream(signal) << "go"; });
  auto result = shell("while [ ! -e '" + signal.string() + "' ]; do sleep 0.01; done; printf seen");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "seen");
}

TEST(ProcessRunner, CancellingTheAwaitingTaskKillsTheTool) {
  test::TempFolder folder;
  fs::path pidFile = folder / "pid";
  // exec replaces the shell with sleep under the same pid, so the pid written to the file is the
  // process that must be gone after the cancel.
  std::string script = "echo $$ > '" + pidFile.string() + "'; exec sleep 600";
  auto handle = start(run("/bin/sh", {"-c", script}));
  std::optional<pid_t> pid;
  // Pumps until the pid file can be read, which also proves the tool is running before the cancel
  // is sent.
  ASSERT_TRUE(pumpUntil([&] {
    std::ifstream in(pidFile);
    pid_t value = 0;
    if (in >> value) pid = value;
    return pid.has_value();
  }));
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_THROW(handle.result(), Cancelled);
  // kill with signal 0 sends nothing and only tests whether the pid still exists, so a nonzero
  // return means the tool is gone.
  EXPECT_TRUE(pumpUntil([&] { return kill(*pid, 0) != 0; }));
}

}  // namespace
}  // namespace bv
