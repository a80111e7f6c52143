// What every benchmark against a peer needs: wall time, this process's peak memory growth while
// a piece of work runs, and a peer program run without a shell with its own peak memory.
// Main thread of a benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bv::bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point since);

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;   // this process's user and system time while the work ran
  long peakGrowthKiB = 0;  // this process's resident high-water mark above where it stood
  long peakKiB = 0;        // that high-water mark itself
};

// Lowers this process's resident high-water mark to its current size.
void resetPeak();
// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
long statusKiB(const char* key);
// This process's user and system time so far, every thread's.
double cpuSeconds();

template <class F>
Run measure(F&& work) {
  resetPeak();
  long before = statusKiB("VmRSS:");
  double cpuBefore = cpuSeconds();
  auto begun = Clock::now();
  work();
  double seconds = secondsSince(begun);
  long peak = statusKiB("VmHWM:");
  return {seconds, cpuSeconds() - cpuBefore, peak - before, peak};
}

struct ProgramRun {
  bool ok = false;  // started and exited with status 0
  double seconds = 0;
  double cpuSeconds = 0;  // the program's user and system time
  long peakKiB = 0;  // the program's own resident high-water mark
};

// Runs argv[0] found on PATH with these arguments, no shell between, and waits for it.
ProgramRun runProgram(const std::vector<std::string>& argv);

// Makes a clip of ffmpeg's testsrc2 pictures of this size ("1920x1080") at 30 frames a second
// with a 440 Hz tone, cheap to make: x264 at its fastest, a key frame a second. True when ffmpeg
// succeeded.
bool makeTestClip(const std::filesystem::path& to, const std::string& size, double seconds);

// Writes size bytes of a fixed pattern to path, a megabyte at a time.
void writePatternFile(const std::filesystem::path& path, int64_t size);
// Runs `curl -s -f -o to url` without a shell, so that no path or URL is read as shell syntax;
// true when curl succeeded.
bool curlDownload(const std::string& url, const std::filesystem::path& to);

}  // namespace bv::bench
