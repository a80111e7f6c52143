// The audio tracks a source file holds, as the composition needs them. Any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "media/audio_composition.h"

struct AVFormatContext;

namespace bv::AudioMixer {

// The source's time 0 in its streams' own clock, seconds: where the file starts presenting.
// Codecs that prime (an mp3's encoder delay) start their timestamps there, not at 0.
double presentationStart(const AVFormatContext& format);

// Audio streams in the file's order with their time ranges; none for a file without audio.
// Throws MediaError when the file cannot be opened as media.
std::vector<SourceTrack> sourceTracks(const std::filesystem::path& file);

}  // namespace bv::AudioMixer
