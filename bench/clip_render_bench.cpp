// A 20-second 1080p stretch (HD plan) and a 10-second UHD stretch (UHD plan) rendered by
// Media::render and by an ffmpeg command line with the same x264 and AAC settings (High
// profile, the plan's average bit rate, AAC 192 kbit/s 48 kHz stereo, header first), in the
// same run, with both times and memory peaks. ffmpeg runs on this process's cores, so both
// x264 encoders take the same number of threads.
// Then 1.5-second ranges of camera-like clips, where opening, seeking and decoding up to the
// range weigh as much as the encoder and a decoder on one thread falls behind it: a 1080i
// MPEG-TS (interlaced H.264 with AC-3 sound, as camcorders record) and an HEVC 59.94p MP4, each
// rendered in turn with `ffmpeg -ss S -i clip -t 1.5` and the same settings, several rounds, their
// median times compared.
// Usage: clip_render_bench [length factor of the whole stretches, default 1]
//                          [folder, default the system's temp folder]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/run_until_done.h"
#include "bench_support.h"
#include "media/clip_render.h"
#include "media/clip_source.h"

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

// A few seconds of footage with a key frame every half second (the TS) or second (the HEVC),
// as cameras and phones record; the range starts between two key frames.
struct ShortClip {
  const char* name;
  const char* file;
  const char* rate;
  std::vector<std::string> encoding;  // ffmpeg's output options for the clip
};

const ShortClip kShortClips[] = {
    {"1080i MPEG-TS",
     "interlaced.ts",
     "25",
     {"-vf", "setfield=tff", "-c:v", "libx264", "-preset", "veryfast", "-flags", "+ildct+ilme", "-b:v", "17M", "-g",
      "12", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-b:a", "256k", "-f", "mpegts"}},
    {"HEVC 59.94p",
     "hevc.mp4",
     "60000/1001",
     {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:keyint=60", "-b:v", "20M",
      "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-c:a", "aac"}},
};

constexpr double kShortClipSeconds = 6;
constexpr double kShortStart = 3.3;  // from the clip's start
constexpr double kShortLength = 1.5;
constexpr int kShortRounds = 5;

std::string text(double value, int decimals = 3) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// A source a little longer than the stretch.
bool makeSource(const fs::path& to, const Stretch& stretch, double seconds) {
  return bv::bench::makeTestClip(to, stretch.size, seconds + 1);
}

bool makeShortClip(const fs::path& to, const ShortClip& clip) {
  std::string length = text(kShortClipSeconds);
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      std::string("testsrc2=size=1920x1080:rate=") + clip.rate + ":duration=" + length,
                                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length};
  command.insert(command.end(), clip.encoding.begin(), clip.encoding.end());
  command.push_back(to.string());
  return bv::bench::runProgram(command).ok;
}

// `input` is what comes before the output options: "-i clip", or "-ss S -i clip".
std::vector<std::string> ffmpegCommand(std::vector<std::string> input, double seconds, const bv::Media::Plan& plan,
                                       const fs::path& to) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  command.insert(command.end(), input.begin(), input.end());
  std::vector<std::string> output = {"-t", text(seconds), "-c:v", "libx264", "-profile:v", "high", "-b:v",
                                     std::to_string(plan.bitrate), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                                     "192k", "-ar", "48000", "-ac", "2", "-movflags", "+faststart", to.string()};
  command.insert(command.end(), output.begin(), output.end());
  return command;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Where the clip's time starts, as ffmpeg counts -ss from it; the render takes the clip's own times.
double clipStart(const fs::path& clip) {
  bv::Media::ClipSource source(clip);
  int64_t start = source.format()->start_time;
  return start == AV_NOPTS_VALUE ? 0 : static_cast<double>(start) / AV_TIME_BASE;
}

struct Medians {
  double ours = 0;
  double oursCpu = 0;
  double theirs = 0;
  double theirsCpu = 0;
};

// Rounds of the render and the ffmpeg command in turn, so that both see the machine alike.
bool timeShortRange(const fs::path& source, const fs::path& folder, Medians& medians) {
  const double from = clipStart(source) + kShortStart;
  std::vector<double> ours, oursCpu, theirs, theirsCpu;
  for (int round = 0; round < kShortRounds; ++round) {
    auto run = bv::bench::measure([&] {
      bv::runUntilDone(bv::Media::render(source, from, from + kShortLength, folder / "ours.mp4", bv::Media::kHdPlan),
                       std::chrono::minutes(10));
    });
    auto peer = bv::bench::runProgram(ffmpegCommand({"-ss", text(kShortStart), "-i", source.string()}, kShortLength,
                                                    bv::Media::kHdPlan, folder / "ffmpeg.mp4"));
    if (!peer.ok) return false;
    ours.push_back(run.seconds);
    oursCpu.push_back(run.cpuSeconds);
    theirs.push_back(peer.seconds);
    theirsCpu.push_back(peer.cpuSeconds);
  }
  medians = {median(ours), median(oursCpu), median(theirs), median(theirsCpu)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double factor = argc > 1 ? std::atof(argv[1]) : 1;
  fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  folder /= "bv-render-bench-" + std::to_string(getpid());
  fs::create_directories(folder);
  for (const auto& clip : kShortClips) {
    if (!makeShortClip(folder / clip.file, clip)) {
      std::fprintf(stderr, "ffmpeg could not make the %s clip\n", clip.name);
      fs::remove_all(folder);
      return 1;
    }
  }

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
    auto theirs = bv::bench::runProgram(ffmpegCommand({"-i", source.string()}, seconds, stretch.plan, folder / "ffmpeg.mp4"));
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
  std::printf("whole stretches: time ratio Media::render/ffmpeg: %.2f (aim: at most 0.90)\n", ourTotal / theirTotal);

  std::string ratios;
  for (const auto& clip : kShortClips) {
    Medians medians;
    if (!timeShortRange(folder / clip.file, folder, medians)) {
      std::fprintf(stderr, "the ffmpeg command failed on the %s clip\n", clip.name);
      fs::remove_all(folder);
      return 1;
    }
    double ratio = medians.ours / medians.theirs;
    std::printf("%s, %.1f s from %.1f s, median of %d rounds\n", clip.name, kShortLength, kShortStart, kShortRounds);
    std::printf("  Media::render:  %7.2f s, %.2f s of processor time\n", medians.ours, medians.oursCpu);
    std::printf("  ffmpeg command: %7.2f s, %.2f s of processor time\n", medians.theirs, medians.theirsCpu);
    std::printf("  time ratio:     %7.2f\n", ratio);
    ratios += (ratios.empty() ? "" : ", ") + std::string(clip.name) + " " + text(ratio, 2);
  }
  fs::remove_all(folder);
  std::printf("short ranges: time ratio Media::render/ffmpeg: %s (aim: at most 1.00 each)\n", ratios.c_str());
  return 0;
}
