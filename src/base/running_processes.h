// The processes of this machine as /proc shows them: each one's id and executable. Any thread;
// blocking (reads the process folder).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace bv {

struct RunningProcess {
  pid_t id = 0;
  // Where the process's executable was started from; one replaced or deleted since still
  // names that path.
  std::filesystem::path executable;

  bool operator==(const RunningProcess&) const = default;
};

// In ascending process id. A process whose executable cannot be read (another user's, a
// kernel thread, one that ended while the folder was read) is left out. Absent when the
// process folder itself cannot be read. Tests name a folder of their own.
std::optional<std::vector<RunningProcess>> runningProcesses(
    const std::filesystem::path& proc = "/proc");

}  // namespace bv
