/*
 * Makes audio test media by running the ffmpeg command line, then measures it. runFfmpeg spawns
 * ffmpeg for makeTone and decodeMono, and streamFacts reads the first stream's parameters through
 * Media::openInput. The level, crossing and frequency measures work on the 24 kHz mono samples
 * that decodeMono returns.
 */
#include "media_fixtures.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/c_numbers.h"
#include "media/media_input.h"

namespace bv::test {

// The fixed options keep ffmpeg off the test's standard input, limit its output to errors and let
// it overwrite an existing output. The argv pointers point into all, which must outlive
// g_spawn_sync, and the list ends with nullptr.
void runFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &errors,
                          &status, &error);
  std::string text = errors ? errors : "";
  g_free(errors);
  // When the spawn itself fails, error holds the reason and no standard error was captured.
  if (!ran) {
    text = error->message;
    g_error_free(error);
    throw std::runtime_error("ffmpeg did not start: " + text);
  }
  // A non-zero exit or a death by signal fails the call, quoting what ffmpeg wrote to standard
  // error.
  if (!g_spawn_check_wait_status(status, nullptr)) throw std::runtime_error("ffmpeg failed: " + text);
}

void makeTone(const std::filesystem::path& to, const Tone& tone) {
  std::string wave = decimalText(tone.amplitude) + "*sin(2*PI*" + decimalText(tone.frequency) + "*t)";
  std::string channels = wave;
  // Two channels, for example, give the wave expression twice joined by "|", one per aevalsrc
  // output channel.
  for (int i = 1; i < tone.channels; ++i) channels += "|" + wave;
  runFfmpeg({"-f", "lavfi", "-i",
             "aevalsrc=" + channels + ":s=" + std::to_string(tone.rate) + ":d=" + decimalText(tone.seconds),
             "-c:a", "pcm_f32le", to.string()});
}

void makeNamedPipe(const std::filesystem::path& at) {
  if (mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + at.string());
}

void releaseNamedPipes(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::vector<std::filesystem::path> pipes;
  // The pipes are gathered first and removed afterwards, so removal does not disturb the directory
  // walk. The error_code overloads keep a missing folder from throwing.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
    if (entry.is_fifo(ignored)) pipes.push_back(entry.path());
  }
  for (const auto& pipe : pipes) {
    // Held open for writing, the pipe lets a waiting reader's open return; removed, it makes a
    // later open fail; closed, it ends what the reader reads.
    int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::filesystem::remove(pipe, ignored);
    if (writer >= 0) close(writer);
  }
}

std::vector<float> decodeMono(const std::filesystem::path& file) {
  auto raw = std::filesystem::path(file).replace_extension(".raw");
  runFfmpeg({"-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "24000", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  // Raw f32le has no header, so the sample count is the byte size over 4: one second at 24 kHz is
  // 96,000 bytes and 24,000 samples.
  std::vector<float> samples(std::filesystem::file_size(raw) / sizeof(float));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  std::filesystem::remove(raw);
  return samples;
}

StreamFacts streamFacts(const std::filesystem::path& file) {
  av::InputPtr format = Media::openInput(file);
  StreamFacts facts;
  const AVStream* stream = format->streams[0];
  facts.codec = avcodec_get_name(stream->codecpar->codec_id);
  facts.rate = stream->codecpar->sample_rate;
  facts.channels = stream->codecpar->ch_layout.nb_channels;
  facts.bitRate = stream->codecpar->bit_rate;
  // Rescales the duration from the stream's time base to one tick per sample: a time base of
  // 1/1000 with duration 1000 at rate 44100 gives 44100 frames.
  facts.frames = av_rescale_q(stream->duration, stream->time_base, {1, facts.rate});
  return facts;
}

float peakIn(const std::vector<float>& samples, size_t from, size_t to) {
  float peak = 0;
  for (size_t i = from; i < to && i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

double rmsIn(const std::vector<float>& samples, size_t from, size_t to) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < to && i < samples.size(); ++i, ++n) sum += double(samples[i]) * samples[i];
  // n counts only the samples actually read, so an empty or out-of-range span returns 0 instead of
  // dividing by zero.
  return n ? std::sqrt(sum / n) : 0;
}

size_t firstAbove(const std::vector<float>& samples, float level, size_t from) {
  for (size_t i = from; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= level) return i;
  }
  return samples.size();
}

size_t lastAbove(const std::vector<float>& samples, float level) {
  // Counting down and testing i - 1 keeps the unsigned index from wrapping. Returning
  // samples.size() gives the same none-found value that firstAbove uses.
  for (size_t i = samples.size(); i > 0; --i) {
    if (std::fabs(samples[i - 1]) >= level) return i - 1;
  }
  return samples.size();
}

double frequencyIn(const std::vector<float>& samples, size_t from, size_t to) {
  int crossings = 0;
  for (size_t i = from + 1; i < to && i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  }
  // Rising crossings per second of span at 24 kHz: a 440 Hz tone over 24,000 samples crosses about
  // 440 times, giving 440.
  return crossings * 24000.0 / static_cast<double>(to - from);
}

}  // namespace bv::test
