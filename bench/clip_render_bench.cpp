// A 20-second 1080p stretch (HD plan) and a 10-second UHD stretch (UHD plan) rendered by
// Media::render and by an ffmpeg command line with the same x264 and AAC settings (High
// profile, the plan's average bit rate, AAC 192 kbit/s 48 kHz stereo, header first), in the
// same run, with both times and memory peaks. ffmpeg runs on this process's cores, so both
// x264 encoders take the same number of threads.
// Usage: clip_render_bench [length factor, default 1] [folder, default the system's temp folder]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/run_until_done.h"
#include "bench_support.h"
#include "media/clip_render.h"

namespace {

namespace fs = std::filesystem;

struct Stretch {
  const char* name;
  const char* size;
  double seconds;
  bv::Media::Plan plan;
};

const Stretch kStretches[] = {
    {"1080p", "1920x1080", 20, bv::Media::kHdPlan},
    {"UHD", "3840x2160", 10, bv::Media::kUhdPlan},
};

std::string text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

// A source a little longer than the stretch, cheap to make: x264 at its fastest.
bool makeSource(const fs::path& to, const Stretch& stretch, double seconds) {
  std::string length = text(seconds + 1);
  return bv::bench::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                std::string("testsrc2=size=") + stretch.size + ":rate=30:duration=" + length, "-f",
                                "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + length, "-c:v",
                                "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                to.string()})
      .ok;
}

std::vector<std::string> ffmpegCommand(const fs::path& source, const Stretch& stretch, double seconds,
                                       const fs::path& to) {
  return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.string(), "-t", text(seconds), "-c:v", "libx264",
          "-profile:v", "high", "-b:v", std::to_string(stretch.plan.bitrate), "-pix_fmt", "yuv420p", "-c:a", "aac",
          "-b:a", "192k", "-ar", "48000", "-ac", "2", "-movflags", "+faststart", to.string()};
}

}  // namespace

int main(int argc, char** argv) {
  const double factor = argc > 1 ? std::atof(argv[1]) : 1;
  fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  folder /= "bv-render-bench-" + std::to_string(getpid());
  fs::create_directories(folder);

  double ourTotal = 0;
  double theirTotal = 0;
  for (const auto& stretch : kStretches) {
    const double seconds = stretch.seconds * factor;
    fs::path source = folder / (std::string(stretch.name) + ".mp4");
    if (!makeSource(source, stretch, seconds)) {
      std::fprintf(stderr, "ffmpeg could not make the %s source\n", stretch.name);
      fs::remove_all(folder);
      return 1;
    }
    auto ours = bv::bench::measure([&] {
      bv::runUntilDone(bv::Media::render(source, 0, seconds, folder / "ours.mp4", stretch.plan), std::chrono::hours(1));
    });
    auto theirs = bv::bench::runProgram(ffmpegCommand(source, stretch, seconds, folder / "ffmpeg.mp4"));
    if (!theirs.ok) {
      std::fprintf(stderr, "the ffmpeg command failed\n");
      fs::remove_all(folder);
      return 1;
    }
    std::printf("%s, %.0f s at %lld bit/s\n", stretch.name, seconds, static_cast<long long>(stretch.plan.bitrate));
    std::printf("  Media::render:  %7.2f s, peak memory %ld KiB (growth %ld KiB)\n", ours.seconds, ours.peakKiB,
                ours.peakGrowthKiB);
    std::printf("  ffmpeg command: %7.2f s, peak memory %ld KiB\n", theirs.seconds, theirs.peakKiB);
    std::printf("  time ratio:     %7.2f\n", ours.seconds / theirs.seconds);
    ourTotal += ours.seconds;
    theirTotal += theirs.seconds;
  }
  fs::remove_all(folder);
  std::printf("time ratio Media::render/ffmpeg: %.2f (aim: at most 0.90)\n", ourTotal / theirTotal);
  return 0;
}
