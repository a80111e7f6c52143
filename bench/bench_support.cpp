/*
 * Implements the benchmark helpers. Wall time comes from a steady clock. This process's resident
 * high-water mark is reset and read through /proc/self, and its processor time comes from
 * getrusage. A child program starts through posix_spawnp and is reaped by wait4, which reports
 * that child's own time and peak memory. makeTestClip and curlDownload only build argument vectors
 * for runProgram, so their result is runProgram's ok flag.
 */
#include "bench_support.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace bv::bench {

double secondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Writing "5" to clear_refs lowers VmHWM to the current resident size, so a later VmHWM read
// counts only growth from here; if the file cannot be opened the write just fails, unreported.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test; atol skips the spaces after the key and stops at "
    // kB", so "VmHWM:    1234 kB" gives 1234.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  // Reached when no line starts with the key or the file could not be read.
  return -1;
}

namespace {

// tv_usec counts microseconds, so 2 s and 500000 µs give 2.5.
double secondsOf(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

}  // namespace

double cpuSeconds() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
}

ProgramRun runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; these point into the caller's strings, which
  // outlive the spawn, and the list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ProgramRun run;
  auto begun = Clock::now();
  pid_t pid = 0;
  // A program that cannot be started yields the default run: not ok, zero times and memory.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return run;
  int status = 0;
  struct rusage usage = {};
  // wait4 blocks until the child ends and fills in the child's own rusage, where ru_maxrss is in
  // kilobytes on Linux.
  bool waited = wait4(pid, &status, 0, &usage) == pid;
  run.seconds = secondsSince(begun);
  run.peakKiB = usage.ru_maxrss;
  run.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
  // A child killed by a signal or exiting non-zero is not ok, though its times and memory are
  // still filled in.
  run.ok = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

bool makeTestClip(const std::filesystem::path& to, const std::string& size, double seconds) {
  char length[32];
  // One three-decimal length serves both the pictures and the tone so they end together, e.g. 21
  // gives "21.000".
  std::snprintf(length, sizeof length, "%.3f", seconds);
  return runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=" + size + ":rate=30:duration=" + length, "-f", "lavfi", "-i",
                     std::string("sine=frequency=440:sample_rate=44100:duration=") + length, "-c:v", "libx264",
                     "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", to.string()})
      .ok;
}

void writePatternFile(const std::filesystem::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  // Byte i of each megabyte is (i * 131) % 251, e.g. i = 2 gives 11; the pattern restarts every
  // 1048576 bytes, which is what the panel page checks each piece's first byte against.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
  for (int64_t written = 0; written < size; written += static_cast<int64_t>(block.size())) {
    // The last write is shortened to what is left: 1.5 MiB writes one full block, then 512 KiB; a
    // size of zero or less leaves an empty file.
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), size - written)));
  }
}

bool curlDownload(const std::string& url, const std::filesystem::path& to) {
  // -f makes curl exit non-zero on an HTTP error status, so such a reply counts as failure.
  return runProgram({"curl", "-s", "-f", "-o", to.string(), url}).ok;
}

}  // namespace bv::bench
