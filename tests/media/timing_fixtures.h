// Clips whose pictures' times are not those of one steady rate, made at test time with the ffmpeg
// command line and patched bytes: a damaged time, repeated times, pictures left out, a rate that
// drops. Each picture keeps the brightness lumaOf(N) of its frame N in the clip it was made from.
// Any thread; each throws std::runtime_error when ffmpeg fails or the clip is not as it claims.
#pragma once

#include <filesystem>

namespace bv::test {

// An MPEG-TS clip from makeClip, 25 fps for `seconds`, no picture stored out of its order, in which
// the stored times of `count` frames from frame `from` on (as many as there are) are moved by `by`
// seconds: one, as one damaged time in a recording is; all the rest, as where a recording's
// clock jumps.
void makeClipWithTimesMoved(const std::filesystem::path& to, double seconds, int from, int count, double by);
// A Matroska clip from makeClip, 25 fps for `seconds`, in which every `every`th picture (frames
// every-1, 2·every-1, ...) repeats the stored time of the one before.
void makeClipRepeatingTimes(const std::filesystem::path& to, double seconds, int every);
// A four-second MP4 at 30 fps, its pictures stored out of order (FFmpeg states each one frame
// long), from which frames `from` to `from + count - 1` are left out: the others keep their times.
void makeClipWithPicturesLeftOut(const std::filesystem::path& to, int from, int count);
// A four-second MP4, its pictures stored out of order, at 60 fps for two seconds and then one
// picture every 0.1 s (frames 120, 126, ...): FFmpeg states each one sixtieth of a second long.
void makeClipSlowingDown(const std::filesystem::path& to);
// A Matroska clip from makeClip, 25 fps for `seconds`, whose clock jumps `by` seconds ahead at
// `at` seconds: the pictures' and the sound's times from there on are moved.
void makeClipWhoseClockJumps(const std::filesystem::path& to, double seconds, double at, double by);
// An MP4 screen recording, no picture stored out of order: 60 fps for its first second, then one
// picture a second (frames 60, 120, ...), each stated to last until the next, for five seconds.
void makeScreenRecording(const std::filesystem::path& to);

// The length of an MP4's video track as a player shows it: its length in the movie's time line,
// which the track's edit sets. FFmpeg's own reading follows the pictures' decoding times instead,
// which fall short of it where the encoder reordered pictures across a drop in the frame rate.
double shownVideoSeconds(const std::filesystem::path& file);

}  // namespace bv::test
