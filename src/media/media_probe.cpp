/*
 * Gathers a clip's length, picture and sound facts into JSON by opening a ClipSource and reading
 * what its container states. probeNow does the reading; probe moves the same call onto the
 * background pool and resumes with its result, so each probe opens the file once.
 */
#include "media/media_probe.h"

#include <cmath>

#include "base/pending.h"
#include "media/clip_source.h"
#include "media/displayed_size.h"
#include "media/media_error.h"

namespace bv::Media {
namespace {

using nlohmann::json;

constexpr int kDefaultChannels = 2;
constexpr double kDefaultSampleRate = 48000;

json videoFacts(const ClipSource& clip) {
  const AVCodecParameters* picture = clip.video()->codecpar;
  auto size = displayedSize(picture->width, picture->height, clip.transform());
  auto frame = clip.minFrameDuration();
  // A nominal rate is a 32-bit float where the page's numbers come from.
  return {{"width", size.width},
          {"height", size.height},
          {"fps", static_cast<double>(static_cast<float>(clip.nominalRate()))},
          {"frameDuration", frame ? json(frame->text()) : json(nullptr)}};
}

json audioFacts(const ClipSource& clip) {
  const AVCodecParameters* sound = clip.audio()->codecpar;
  // Both fall back together: a track stating 6 channels but no sample rate is reported as 2
  // channels at 48000.
  bool described = sound->ch_layout.nb_channels > 0 && sound->sample_rate > 0;
  return {{"channels", described ? sound->ch_layout.nb_channels : kDefaultChannels},
          {"sampleRate", described ? static_cast<double>(sound->sample_rate) : kDefaultSampleRate}};
}

}  // namespace

json probeNow(const std::filesystem::path& file) {
  ClipSource clip(file);
  return {{"duration", clip.seconds()},
          {"video", clip.video() ? videoFacts(clip) : json(nullptr)},
          {"audio", clip.audio() ? audioFacts(clip) : json(nullptr)}};
}

Task<json> probe(std::filesystem::path file) {
  // The lambda owns the path, so the background work keeps it however long it runs.
  auto work = [file = std::move(file)] { return probeNow(file); };
  auto running = onBackground(std::move(work));
  co_return co_await running;
}

}  // namespace bv::Media
