// Child processes on GIO's GSubprocess: a tool run to its end and awaited for its exit status
// and output, or an application started and left to run. runProcess is awaited on the main
// thread and never blocks it; launchProcess may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/pending.h"

namespace bv {

// What a tool left: its exit status (-1 when it could not be started) and its output.
struct ProcessOutput {
  int status = -1;
  std::string output;
};

// The most output kept of one tool; the rest is read and dropped, so that a tool that talks
// on and on neither blocks on a full pipe nor fills the memory.
inline constexpr std::size_t kMaxProcessOutput = 8 << 20;

// Runs executable with arguments. Its standard output and standard error share one pipe;
// standard input and the environment are inherited. The result holds the exit status (the
// signal's number for a tool a signal ended) and the output, which is empty when it is not
// UTF-8; a tool that cannot be started gives status -1 and the launch error's text as output.
// Cancelling the awaiting task kills the tool.
Pending<ProcessOutput> runProcess(std::filesystem::path executable,
                                  std::vector<std::string> arguments);

// Starts executable with arguments and does not wait for it; its output goes where ours
// goes. The launch error's text when it could not be started.
std::optional<std::string> launchProcess(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments);

}  // namespace bv
