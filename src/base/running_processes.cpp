/*
 * Lists the processes under a proc-style folder. Each entry whose whole name parses as a number
 * gives an id, and its exe link gives the executable. Entries with no id or no readable link are
 * skipped, and the result is sorted by id.
 */
#include "base/running_processes.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace bv {
namespace fs = std::filesystem;

namespace {

std::optional<pid_t> processId(const fs::path& entry) {
  std::string name = entry.filename().string();
  pid_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // A parse failure and leftover characters both reject the name, so "self" or "12a" give no id.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

std::optional<fs::path> processExecutable(const fs::path& processFolder) {
  std::error_code error;
  fs::path target = fs::read_symlink(processFolder / "exe", error);
  if (error) return std::nullopt;
  // A replaced executable still names its old path, marked as deleted.
  std::string text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

}  // namespace

std::optional<std::vector<RunningProcess>> runningProcesses(const fs::path& proc) {
  std::error_code error;
  fs::directory_iterator entries(proc, error);
  if (error) return std::nullopt;
  std::vector<RunningProcess> processes;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    auto id = processId(entries->path());
    if (!id) continue;
    if (auto executable = processExecutable(entries->path())) {
      processes.push_back({*id, std::move(*executable)});
    }
  }
  // An error while stepping through the folder makes the whole list absent rather than partial.
  if (error) return std::nullopt;
  std::sort(processes.begin(), processes.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return processes;
}

}  // namespace bv
