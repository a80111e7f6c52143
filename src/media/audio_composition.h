// The arrangement of a project's pieces for the mix: which stretch of which source track plays
// where on the timeline, at what speed and gain, on which lane. Pure arithmetic; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "media/audio_piece.h"

namespace bv::AudioMixer {

// One audio track of a source file: its stream and the time range it covers, seconds of source
// time (see media/source_time.h).
struct SourceTrack {
  int stream = 0;
  double start = 0;
  double duration = std::numeric_limits<double>::infinity();  // infinite when the file does not say
  double origin = 0;  // where source time 0 lies on the stream's own clock, seconds
};

// A stretch [sourceStart, sourceEnd) of one source track, played from timeline second `at` for
// `length` seconds (a speed other than 1 keeps its pitch), at a linear gain.
struct Segment {
  std::filesystem::path url;
  int stream = 0;
  double sourceStart = 0;
  double sourceEnd = 0;
  double at = 0;
  double length = 0;
  float gain = 1;
  double origin = 0;  // the track's: where source time 0 lies on the stream's own clock

  double speed() const { return (sourceEnd - sourceStart) / length; }
  // The frames [firstFrame, endFrame) it covers on the mixdown's timeline.
  int64_t firstFrame() const;
  int64_t endFrame() const;
};

// One track of the mix: pieces that never overlap, summed with the other lanes. `end` is the
// timeline second up to which the lane is taken.
struct Lane {
  double end = 0;
  std::vector<Segment> segments;
};

// The audio tracks of a source file, in the file's order; may throw the media library's error.
using TracksOf = std::function<std::vector<SourceTrack>(const std::filesystem::path&)>;

// Lanes in creation order. Pieces are placed in start order (ties keep the page's order), each
// on the earliest lane free by its start; a file with several tracks takes a lane per track.
// tracksOf is asked once per distinct file; its errors pass through.
std::vector<Lane> compose(const std::vector<Piece>& pieces, const TracksOf& tracksOf);

// Every lane's segments in order of their first frame (ties keep lane order), each cut to the
// timeline's start at 0; segments that cover no frame of the project's first `projectFrames`
// are left out, so their sources are never read.
std::vector<Segment> timeline(const std::vector<Lane>& lanes, int64_t projectFrames);

// 10^(dB/20), as a float, within [0, 4].
float linearGain(double gainDb);

// About 300,000 years: far past any project, and differences of frame counts this far out fit
// int64 with room to spare.
inline constexpr double furthestSeconds = 1e13;

// The frame at `seconds` on a timeline counted at the mixdown's rate, rounded half away from
// zero; times beyond any project's reach are held at a bound that no arithmetic overflows.
int64_t frameAt(double seconds);

}  // namespace bv::AudioMixer
