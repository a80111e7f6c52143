#include "bench_support.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace bv::bench {

double secondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

ProgramRun runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ProgramRun run;
  auto begun = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
  int status = 0;
  struct rusage usage = {};
  bool waited = wait4(pid, &status, 0, &usage) == pid;
  run.seconds = secondsSince(begun);
  run.peakKiB = usage.ru_maxrss;
  run.ok = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace bv::bench
