// The mixdown: a project's pieces mixed into one mono AAC file of exactly the project's length.
// mix() is started and awaited on the main thread; its work runs on a thread of its own, where
// `progress` is called.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/cancel.h"
#include "base/task.h"
#include "media/audio_piece.h"

namespace bv::AudioMixer {

// A fraction from 0 to 1; called on the worker thread.
using Progress = std::function<void(double)>;

// {file, seconds, bytes, peak}. Throws "NO_AUDIO" for an empty project or one without audio,
// "RENDER_FAILED" when the sources cannot be read, MediaError and file-system errors unchanged,
// and Cancelled when the task is cancelled (checked per buffer). A file already written stays.
Task<nlohmann::json> mix(std::vector<Piece> pieces, double duration, std::filesystem::path to,
                         Progress progress = {});

// The same work, done on the calling thread and stopped through token.
nlohmann::json mixNow(const std::vector<Piece>& pieces, double duration, const std::filesystem::path& to,
                      const Progress& progress, const CancelToken& token);

}  // namespace bv::AudioMixer
