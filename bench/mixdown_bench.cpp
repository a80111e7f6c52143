// A generated 60-minute project of 30 pieces cut from 48 kHz stereo sources, mixed down by
// AudioMixer::mix and by an equivalent ffmpeg command line (trim, delay, gain, mix, resample to
// mono 24 kHz, AAC 48 kbit/s) in the same run, with both times and memory peaks.
// Usage: mixdown_bench [minutes, default 60] [folder, default the system's temp folder]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/run_until_done.h"
#include "bench_support.h"
#include "media/audio_mixer.h"

namespace {

namespace fs = std::filesystem;
using bv::AudioMixer::Piece;

// 30 pieces are drawn in turn from 3 sources, each 600 s long, and every piece's source range must
// fit inside that length.
constexpr int kPieces = 30;
constexpr int kSources = 3;
constexpr double kSourceSeconds = 600;

// Three decimals, the form used for every time and gain passed to ffmpeg.
std::string text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

bool makeSource(const fs::path& to, int index) {
  // Tones of 220, 330 and 440 Hz for sources 0, 1 and 2, generated at 48 kHz and made stereo by
  // -ac 2.
  std::string tone = "sine=f=" + std::to_string(220 + 110 * index) + ":r=48000:d=" + text(kSourceSeconds);
  return bv::bench::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", tone, "-ac", "2",
                                "-c:a", "aac", "-b:a", "128k", to.string()})
      .ok;
}

// Pieces end to end over the project, every fourth overlapping the next by a second, with
// gains from -2 to +2 dB and source ranges spread over the sources.
std::vector<Piece> projectPieces(const std::vector<fs::path>& sources, double minutes) {
  // Each piece's share of the project; 60 minutes gives 120 s.
  const double span = minutes * 60 / kPieces;
  std::vector<Piece> pieces;
  for (int i = 0; i < kPieces; ++i) {
    double t0 = i * span;
    // Pieces 3, 7, 11 and so on run one second longer and so overlap the start of the next.
    double length = span + (i % 4 == 3 ? 1 : 0);
    // The modulus keeps in + length at least a second short of the source's end; i = 13 with
    // length 120 gives fmod(689, 479) = 210, so the range is 210 to 330 s.
    double in = std::fmod(i * 53.0, kSourceSeconds - length - 1);
    // Gains cycle -2, -1, 0, +1, +2 dB by i % 5.
    pieces.push_back({t0, t0 + length, in, in + length, sources[i % kSources], static_cast<double>(i % 5 - 2)});
  }
  return pieces;
}

std::vector<std::string> ffmpegCommand(const std::vector<Piece>& pieces, double duration, const fs::path& to) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::string graph;
  std::string mixed;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    // Each piece is its own input, cut on the input side, so input i carries exactly piece i's
    // source range and "[i:a]" below names it.
    argv.insert(argv.end(), {"-ss", text(p.mediaIn), "-t", text(p.mediaOut - p.mediaIn), "-i", p.url.string()});
    std::string label = "[p" + std::to_string(i) + "]";
    // adelay takes milliseconds, and all=1 delays every channel; a piece at 120 s gets 120000.
    graph += "[" + std::to_string(i) + ":a]volume=" + text(p.gainDb) + "dB,adelay=delays=" +
             std::to_string(std::llround(p.t0 * 1000)) + ":all=1" + label + ";";
    mixed += label;
  }
  // normalize=0 keeps amix from scaling the inputs down by their count; apad pads with silence so
  // that the -t duration is always filled.
  graph += mixed + "amix=inputs=" + std::to_string(pieces.size()) +
           ":normalize=0:duration=longest,aresample=24000,aformat=sample_fmts=fltp:channel_layouts=mono,apad[out]";
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[out]", "-t", text(duration), "-c:a", "aac", "-b:a",
                           "48k", to.string()});
  return argv;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
  fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  folder /= "bv-mixdown-bench-" + std::to_string(getpid());
  fs::create_directories(folder);

  std::vector<fs::path> sources;
  for (int i = 0; i < kSources; ++i) {
    sources.push_back(folder / ("source" + std::to_string(i) + ".m4a"));
    if (!makeSource(sources.back(), i)) {
      std::fprintf(stderr, "ffmpeg could not make the sources\n");
      return 1;
    }
  }
  const auto pieces = projectPieces(sources, minutes);
  const double duration = minutes * 60;

  double peak = 0;
  auto ours = bv::bench::measure([&] {
    // The mixer's result carries the peak sample under "peak"; it is read inside the measured
    // work, with a two-hour limit.
    auto result = bv::runUntilDone(bv::AudioMixer::mix(pieces, duration, folder / "ours.m4a"), std::chrono::hours(2));
    peak = result["peak"].get<double>();
  });
  auto theirs = bv::bench::runProgram(ffmpegCommand(pieces, duration, folder / "ffmpeg.m4a"));
  // The ffmpeg result is kept before the folder is removed, so the folder goes on both the failing
  // and the succeeding path.
  const bool ffmpegOk = theirs.ok;
  fs::remove_all(folder);
  if (!ffmpegOk) {
    std::fprintf(stderr, "the ffmpeg command failed\n");
    return 1;
  }

  std::printf("mixdown of %.0f minutes, %d pieces from %d stereo 48 kHz sources\n", minutes, kPieces, kSources);
  std::printf("  AudioMixer::mix: %7.2f s, peak memory %ld KiB (aim: under 150 MiB; growth %ld KiB), peak sample %.3f\n",
              ours.seconds, ours.peakKiB, ours.peakGrowthKiB, peak);
  // Processor time over wall time gives the average number of processors busy, e.g. 30 s in 10 s
  // gives 3.00.
  std::printf("                   %7.2f s of processor time, %.2f processors busy\n", ours.cpuSeconds,
              ours.cpuSeconds / ours.seconds);
  std::printf("  ffmpeg command:  %7.2f s, peak memory %ld KiB, %.2f s of processor time\n", theirs.seconds,
              theirs.peakKiB, theirs.cpuSeconds);
  // Below 1 means the mixer finished sooner than the ffmpeg command.
  std::printf("  time ratio AudioMixer/ffmpeg: %.2f (aim: at most 1.00)\n", ours.seconds / theirs.seconds);
  return 0;
}
