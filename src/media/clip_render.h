// The clip render: a stretch of a clip cut out frame-exactly and encoded as an MP4 file with
// H.264 pictures and AAC sound, header first, keeping the source's rotation and time scale.
// render() is started and awaited on the main thread; the work runs on a thread of its own,
// where `progress` is called.
#pragma once

#include <filesystem>
#include <functional>

#include "base/cancel.h"
#include "base/task.h"
#include "media/render_plan.h"

namespace bv::Media {

class ClipSource;

// A fraction from 0 to 1; called on the worker thread, last with exactly 1.0.
using Progress = std::function<void(double)>;

// The output starts with the first frame at or after `start` and ends where the last frame
// before `end` ends. Only plan.bitrate is read. Throws "BAD_ARGS" for an empty or unreachable
// range, "RENDER_FAILED" as the failures of the render say, MediaError when the clip cannot be
// opened, and Cancelled when the task is cancelled (checked per frame). Any failure after the
// range was checked leaves no file at `to`; the clip is written beside it and moved there whole.
Task<void> render(std::filesystem::path file, double start, double end, std::filesystem::path to, Plan plan,
                  Progress progress = {});

// The same work, done on the calling thread and stopped through token.
void renderNow(const std::filesystem::path& file, double start, double end, const std::filesystem::path& to,
               const Plan& plan, const Progress& progress, const CancelToken& token);
// The same, from a clip already opened.
void renderNow(const ClipSource& clip, double start, double end, const std::filesystem::path& to,
               const Plan& plan, const Progress& progress, const CancelToken& token);

}  // namespace bv::Media
