// Media made and measured at test time with the ffmpeg command line and FFmpeg's libraries:
// tone sources, the decoded samples of a mixdown and what its container states. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bv::test {

struct Tone {
  double frequency = 440;
  double amplitude = 0.5;
  double seconds = 1;
  int rate = 48000;
  int channels = 2;
};

// A WAV file of a sine tone (every channel alike). Throws std::runtime_error when ffmpeg fails.
void makeTone(const std::filesystem::path& to, const Tone& tone);
// A named pipe that nothing writes to: opening it to read waits for a writer for good.
// Throws std::runtime_error when it cannot be made.
void makeNamedPipe(const std::filesystem::path& at);
// Lets go whatever waits to read a named pipe in the folder (it reads the end of the file) and
// removes the pipes, so a step that opened one cannot hold its thread past the test.
void releaseNamedPipes(const std::filesystem::path& folder);
// Runs ffmpeg with these arguments after "-v error -y"; throws std::runtime_error on failure.
void runFfmpeg(const std::vector<std::string>& args);

// The file's audio decoded to mono float at 24 kHz, as a player gives it (encoder delay and
// padding removed).
std::vector<float> decodeMono(const std::filesystem::path& file);

// What the container says of its audio stream.
struct StreamFacts {
  std::string codec;
  int rate = 0;
  int channels = 0;
  int64_t bitRate = 0;
  int64_t frames = 0;  // the stream's duration at its sample rate
};
StreamFacts streamFacts(const std::filesystem::path& file);

// Largest absolute sample in [from, to).
float peakIn(const std::vector<float>& samples, size_t from, size_t to);
// Root mean square in [from, to).
double rmsIn(const std::vector<float>& samples, size_t from, size_t to);
// The first sample whose magnitude reaches `level`, or samples.size().
size_t firstAbove(const std::vector<float>& samples, float level, size_t from = 0);
// The last sample whose magnitude reaches `level`, or samples.size() when none does.
size_t lastAbove(const std::vector<float>& samples, float level);
// Frequency from the count of rising zero crossings in [from, to), at 24 kHz.
double frequencyIn(const std::vector<float>& samples, size_t from, size_t to);

}  // namespace bv::test
