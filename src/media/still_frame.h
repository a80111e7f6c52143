// A still picture of a clip at a time, upright and scaled to fit a square, as a JPEG "data:"
// URL the page shows directly. frame() is started and awaited on the main thread; decoding
// runs on the background pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/task.h"

namespace bv::Media {

// The frame at `at` seconds (below 0 or not a number: 0) or the first one up to 0.1 s after it,
// at most `size` pixels on its longest side (`size` held to 16..1920; never enlarged).
// Throws "NO_FRAME" when no frame starts in that window, MediaError unchanged.
Task<std::string> frame(std::filesystem::path file, double at, int64_t size);

// The same, on the calling thread.
std::string frameNow(const std::filesystem::path& file, double at, int64_t size);

}  // namespace bv::Media
