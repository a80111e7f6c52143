/*
 * Checks runningProcesses, which lists processes as pairs of an id and the full executable path.
 * The first test starts a real copy of a fake app deep inside a bundle. It expects the copy to be
 * listed once by its full path, this test process to be listed too, the list to be sorted by id,
 * and the copy to vanish once it is stopped. The second test reads a hand-built folder shaped like
 * /proc and checks which entries are kept.
 */
#include "base/running_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

// Keeps only the processes whose executable path equals the given path exactly.
std::vector<RunningProcess> startedFrom(const std::vector<RunningProcess>& processes,
                                        const fs::path& executable) {
  std::vector<RunningProcess> found;
  std::copy_if(processes.begin(), processes.end(), std::back_inserter(found),
               [&](const RunningProcess& process) { return process.executable == executable; });
  return found;
}

// A real process started from a path deep inside a bundle: Linux's ps would name it by its
// first 15 characters only.
TEST(RunningProcesses, ListEachProcessByItsFullExecutablePathWhileItRuns) {
  test::TempFolder folder;
  // canonical resolves any links in the temporary folder's path, so the path compared below
  // matches an executable path with its links resolved.
  fs::path executable =
      fs::canonical(folder.path()) / "Host.app/Contents/PlugIns/Long Named Helper.appex" /
      "Contents/MacOS/LongNamedHelperExecutable";
  fs::create_directories(executable.parent_path());
  fs::copy_file(test::fakeAppExecutable(), executable);
  // Kept in an optional so that reset can stop the copy partway through the test, before the
  // second listing.
  std::optional<test::RunningCopy> running(std::in_place, executable);
  ASSERT_GT(running->pid(), 0);

  auto processes = runningProcesses();
  ASSERT_TRUE(processes);
  EXPECT_EQ(startedFrom(*processes, executable),
            (std::vector<RunningProcess>{{running->pid(), executable}}));
  // This process must appear with its own id and the target of /proc/self/exe.
  RunningProcess self{getpid(), fs::read_symlink("/proc/self/exe")};
  EXPECT_NE(std::find(processes->begin(), processes->end(), self), processes->end());
  EXPECT_TRUE(std::is_sorted(processes->begin(), processes->end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));

  running.reset();
  processes = runningProcesses();
  ASSERT_TRUE(processes);
  EXPECT_TRUE(startedFrom(*processes, executable).empty());
}

TEST(RunningProcesses, ReadFromTheFolderGiven) {
  test::TempFolder proc;
  // Each process is a folder named after it, with an exe link only when an executable is given.
  auto process = [&](const std::string& name, std::optional<fs::path> executable) {
    fs::create_directories(proc / name);
    if (executable) fs::create_symlink(*executable, proc / name / "exe");
  };
  process("12", "/opt/Tool.app/Contents/MacOS/Tool");
  process("3", "/opt/Old.app/Contents/MacOS/Old (deleted)");  // replaced since it started
  process("7", std::nullopt);                                  // a kernel thread has none
  process("self", "/usr/bin/bash");                            // not a process id
  process("4x", "/usr/bin/bash");

  // The ' (deleted)' suffix is dropped from 3, entry 7 has no exe, and the non-numeric self and 4x
  // are left out. Ids are ordered as numbers, so 3 comes before 12 even though '12' sorts first as
  // text.
  EXPECT_EQ(runningProcesses(proc.path()),
            (std::vector<RunningProcess>{{3, "/opt/Old.app/Contents/MacOS/Old"},
                                         {12, "/opt/Tool.app/Contents/MacOS/Tool"}}));
  // A folder that does not exist gives no list at all rather than an empty one.
  EXPECT_EQ(runningProcesses(proc / "missing"), std::nullopt);
}

}  // namespace
}  // namespace bv
