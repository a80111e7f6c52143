/*
 * compose walks the pieces in start order, asks for each file's tracks once, and gives each
 * track's part of a piece a lane, where lanes are reused first-fit. timeline then flattens the
 * lanes into one list: it trims segments that start before zero, drops those that cover no project
 * frame, and sorts the rest by first frame. frameAt turns seconds into frames at the mixdown rate
 * for both functions.
 */
#include "media/audio_composition.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace bv::AudioMixer {
namespace {

// Touching pieces (one ends where the next starts) share a lane despite rounding.
constexpr double kTouching = 1e-9;
// Speed differences below this many seconds of timeline are not worth a time stretch.
constexpr double kUnscaledSlack = 0.0005;

// The earliest lane free by t0, or a new one.
Lane& laneFor(std::vector<Lane>& lanes, double t0) {
  for (auto& lane : lanes) {
    // Lanes are tried in creation order, so a lane ending at 5.0 takes a piece that starts at
    // 4.9999999999.
    if (lane.end <= t0 + kTouching) return lane;
  }
  return lanes.emplace_back();
}

// Where the piece's part of one source track plays, or nothing when the track does not reach
// into the piece's source range.
std::optional<Segment> segmentOf(const Piece& piece, const SourceTrack& track) {
  double start = std::max(piece.mediaIn, track.start);
  double end = std::min(piece.mediaOut, track.start + track.duration);
  // The negated comparison also rejects a NaN length.
  if (!(end - start > 0)) return std::nullopt;
  // Source seconds per timeline second: 10 source seconds over 5 timeline seconds give a speed of
  // 2.
  double speed = (piece.mediaOut - piece.mediaIn) / (piece.t1 - piece.t0);
  double natural = end - start;
  double scaled = natural / speed;
  Segment segment;
  segment.url = piece.url;
  segment.stream = track.stream;
  segment.sourceStart = start;
  segment.sourceEnd = end;
  // A track that begins after mediaIn starts later on the timeline: with mediaIn 0, track start 2
  // and speed 2, the segment begins at t0 + 1.
  segment.at = piece.t0 + (start - piece.mediaIn) / speed;
  // When stretching would move the end by at most half a millisecond, the natural length is kept,
  // so speed() returns exactly 1.
  segment.length = std::fabs(natural - scaled) > kUnscaledSlack ? scaled : natural;
  segment.gain = linearGain(piece.gainDb);
  segment.origin = track.origin;
  return segment;
}

}  // namespace

std::vector<Lane> compose(const std::vector<Piece>& pieces, const TracksOf& tracksOf) {
  std::vector<const Piece*> order;
  for (const auto& piece : pieces) order.push_back(&piece);
  std::stable_sort(order.begin(), order.end(), [](const Piece* a, const Piece* b) { return a->t0 < b->t0; });

  std::map<std::filesystem::path, std::vector<SourceTrack>> tracksByFile;
  std::vector<Lane> lanes;
  for (const Piece* piece : order) {
    auto known = tracksByFile.find(piece->url);
    // The tracks of each distinct path are looked up once and cached here.
    if (known == tracksByFile.end()) known = tracksByFile.emplace(piece->url, tracksOf(piece->url)).first;
    for (const auto& track : known->second) {
      // Once a track takes a lane, that lane's end becomes t1, which lies past t0, so the file's
      // next track lands on another lane.
      Lane& lane = laneFor(lanes, piece->t0);
      auto segment = segmentOf(*piece, track);
      if (!segment) continue;
      lane.segments.push_back(std::move(*segment));
      // The lane is held until the piece's t1, even when this track ends sooner.
      lane.end = piece->t1;
    }
  }
  return lanes;
}

int64_t Segment::firstFrame() const { return frameAt(at); }
int64_t Segment::endFrame() const { return frameAt(at + length); }

std::vector<Segment> timeline(const std::vector<Lane>& lanes, int64_t projectFrames) {
  std::vector<Segment> segments;
  for (const auto& lane : lanes) {
    for (Segment segment : lane.segments) {
      // The part before 0 is cut off, and the source start moves by that part times the speed:
      // with at = -2 and speed 1.5, sourceStart grows by 3 and length shrinks by 2.
      if (segment.at < 0) {
        double speed = segment.speed();
        segment.sourceStart -= segment.at * speed;
        segment.length += segment.at;
        segment.at = 0;
      }
      // A segment is kept only if it covers at least one frame and starts before the project's
      // end.
      if (segment.endFrame() > segment.firstFrame() && segment.firstFrame() < projectFrames) {
        segments.push_back(std::move(segment));
      }
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.firstFrame() < b.firstFrame(); });
  return segments;
}

float linearGain(double gainDb) {
  float linear = static_cast<float>(std::pow(10.0, gainDb / 20));
  // The negated test turns NaN into silence; a very low dB value underflows to 0 and also gives
  // silence.
  if (!(linear > 0)) return 0;
  // 4 is about +12 dB.
  return std::min(linear, 4.0f);
}

int64_t frameAt(double seconds) {
  if (std::isnan(seconds)) return 0;
  // Clamping before multiplying keeps the product within int64: 1e13 × 24000 = 2.4e17.
  double frames = std::clamp(seconds, -furthestSeconds, furthestSeconds) * sampleRate;
  return std::llround(frames);
}

}  // namespace bv::AudioMixer
