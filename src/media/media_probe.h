// The facts of a clip that the page shows before a stretch is chosen: length, displayed picture
// size, frame rate and sound format. probe() is started and awaited on the main thread; the
// reading runs on the background pool.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/task.h"

namespace bv::Media {

// {duration, video: {width, height, fps, frameDuration} or null, audio: {channels, sampleRate}
// or null}. Only the container is read; nothing is decoded. Throws MediaError unchanged.
Task<nlohmann::json> probe(std::filesystem::path file);

// The same, on the calling thread.
nlohmann::json probeNow(const std::filesystem::path& file);

}  // namespace bv::Media
