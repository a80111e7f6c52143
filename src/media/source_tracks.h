// The audio tracks a source file holds, as the composition needs them. Any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "media/audio_composition.h"

namespace bv::AudioMixer {

// Audio streams in the file's order with their time ranges; none for a file without audio.
// Throws MediaError when the file cannot be opened as media.
std::vector<SourceTrack> sourceTracks(const std::filesystem::path& file);

}  // namespace bv::AudioMixer
