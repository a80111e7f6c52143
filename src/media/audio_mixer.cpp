/*
 * mixNow turns the duration into a frame count, arranges the pieces into lanes, deletes any old
 * output, and then streams the mixed buffers through FramePlacement into the encoder thread. Any
 * gaps are filled with silence, and the file is finished and described in JSON. mix runs the same
 * work on a thread of its own, owning copies of its arguments.
 */
#include "media/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/pending.h"
#include "media/audio_composition.h"
#include "media/encoder_thread.h"
#include "media/frame_placement.h"
#include "media/lane_mixer.h"
#include "media/library_log.h"
#include "media/mixdown_errors.h"
#include "media/source_tracks.h"

namespace bv::AudioMixer {
namespace {

namespace fs = std::filesystem;

// The project's length in frames, rounded half away from zero.
int64_t totalFrames(double duration) {
  // The negated test rejects NaN as well as zero and negative lengths.
  if (!(duration > 0)) throw emptyProject();
  if (!std::isfinite(duration) || duration > furthestSeconds) throw lengthOutOfRange();
  // For example, 10.00002 seconds × 24000 = 240000.48, which rounds to 240000 frames.
  return std::llround(duration * sampleRate);
}

float peakOf(std::span<const float> frames) {
  float peak = 0;
  for (float f : frames) peak = std::max(peak, std::fabs(f));
  return peak;
}

// A long gap is written a second at a time, so cancelling does not wait for all of it.
void writeSilence(EncoderThread& writer, int64_t count, const CancelToken& token) {
  for (int64_t left = count; left > 0;) {
    // Cancellation is checked before each second of silence.
    token.check();
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(sampleRate));
    writer.writeSilence(n);
    left -= n;
  }
}

int64_t sizeOf(const fs::path& file) {
  std::error_code error;
  auto size = fs::file_size(file, error);
  // If the size cannot be read, it is reported as 0 rather than thrown.
  return error ? 0 : static_cast<int64_t>(size);
}

// Places each mixed buffer in the file and returns the loudest sample written.
float encode(LaneMixer& mixer, FramePlacement& placement, EncoderThread& writer, const Progress& progress,
             const CancelToken& token) {
  float peak = 0;
  // The loop stops once every frame of the project has been placed, or when the mixer runs out of
  // buffers.
  while (placement.written() < placement.total()) {
    token.check();
    auto buffer = mixer.next();
    if (!buffer) break;
    // The placement step gives the silence that comes before this buffer, then how many frames to
    // skip and how many to keep.
    auto step = placement.place(buffer->start, static_cast<int64_t>(buffer->frames.size()));
    writeSilence(writer, step.silence, token);
    // When nothing of this buffer is kept, only its leading silence is written.
    if (step.count < 1) continue;
    auto used = buffer->frames.subspan(step.skip, step.count);
    peak = std::max(peak, peakOf(used));
    writer.write(used.data(), step.count);
    if (progress) {
      progress(std::min(static_cast<double>(placement.written()) / static_cast<double>(placement.total()), 1.0));
    }
  }
  // The silence that placement.pad() reports is written after the last buffer.
  writeSilence(writer, placement.pad(), token);
  return peak;
}

}  // namespace

nlohmann::json mixNow(const std::vector<Piece>& pieces, double duration, const fs::path& to,
                      const Progress& progress, const CancelToken& token) {
  const int64_t total = totalFrames(duration);
  auto lanes = compose(pieces, sourceTracks);
  if (lanes.empty()) throw nothingToCaption();
  std::error_code ignored;
  // Any old file is deleted first; a failure, such as when no file exists, is ignored.
  fs::remove(to, ignored);

  EncoderThread writer(to);
  LaneMixer mixer(timeline(lanes, total));
  FramePlacement placement(total);
  float peak = encode(mixer, placement, writer, progress, token);
  writer.finish();
  // Progress is reported as exactly 1 only after the file is complete.
  if (progress) progress(1.0);
  return {{"file", to.string()},
          {"seconds", static_cast<double>(total) / sampleRate},
          {"bytes", sizeOf(to)},
          {"peak", static_cast<double>(peak)}};
}

Task<nlohmann::json> mix(std::vector<Piece> pieces, double duration, fs::path to, Progress progress) {
  auto work = [pieces = std::move(pieces), duration, to = std::move(to),
               progress = std::move(progress)](const CancelToken& token) {
    Media::LibraryLogFlushedAtEnd flushed;
    return mixNow(pieces, duration, to, progress, token);
  };
  auto running = onOwnThread(LongJobs::shared(), std::move(work), unreadableAudio);
  co_return co_await running;
}

}  // namespace bv::AudioMixer
