/*
 * Checks how AudioMixer::compose spreads a page's pieces over lanes and cuts each to one source
 * track's segment, how decibel gains become linear factors, and how timeline and frameAt place
 * segments at 24000 frames per second. compose takes the pieces and a callable that lists a file's
 * tracks. The table suites pass tracksOf; single tests swap in callables that count calls or
 * throw. Timeline tests run compose first and hand its lanes to timeline with a project length in
 * frames.
 */
#include "media/audio_composition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include "support/table/row_name.h"

namespace bv {
namespace {
using AudioMixer::Lane;
using AudioMixer::Piece;
using AudioMixer::Segment;
using AudioMixer::SourceTrack;
using test::rowName;

constexpr double kForever = std::numeric_limits<double>::infinity();

// Files by name: "a" and "b" hold one 60-second track, "two" two tracks, "short" one of 5 s
// starting at 1 s, "silent" none.
std::vector<SourceTrack> tracksOf(const std::filesystem::path& file) {
  // The last two numbers of each track are its start and length in seconds, so "short" covers
  // source 1 to 6 s. at() throws std::out_of_range for any other name.
  static const std::map<std::string, std::vector<SourceTrack>> files = {
      {"a", {{0, 0, 60}}},
      {"b", {{0, 0, 60}}},
      {"two", {{0, 0, 60}, {1, 0, 60}}},
      {"short", {{2, 1, 5}}},
      {"unknown", {{0, 0, kForever}}},
      {"silent", {}},
  };
  return files.at(file.string());
}

Piece piece(double t0, double t1, double in, double out, const char* file = "a", double gainDb = 0) {
  return {t0, t1, in, out, file, gainDb};
}

// Which lane each piece's segments went to, as "lane:t0" in lane order.
std::vector<std::string> layout(const std::vector<Lane>& lanes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lanes.size(); ++i) {
    // Times are scaled by 10 and truncated, so a segment at 9.9 s reads "99". A lane without
    // segments adds nothing, which is why a range outside the file gives one lane and no entries.
    for (const auto& s : lanes[i].segments) out.push_back(std::to_string(i) + ":" + std::to_string(static_cast<int>(s.at * 10)));
  }
  return out;
}

struct LaneCase {
  const char* name;
  std::vector<Piece> pieces;
  size_t lanes;
  std::vector<std::string> layout;  // "lane:tenths of a second where the segment plays"
};

// Pieces go in start order, with ties in page order, to the first lane free at their start. In
// "earliest free lane reused", (1,3) opens lane 1, (4,6) follows it there, and (11,12) returns to
// lane 0.
const LaneCase kLaneCases[] = {
    {"touching pieces share a lane", {piece(0, 10, 0, 10), piece(10, 20, 0, 10)}, 1, {"0:0", "0:100"}},
    {"overlap opens a lane", {piece(0, 10, 0, 10), piece(9.9, 20, 0, 10.1)}, 2, {"0:0", "1:99"}},
    {"within a nanosecond touches", {piece(0, 10.0000000005, 0, 10), piece(10, 20, 0, 10)}, 1, {"0:0", "0:100"}},
    {"out of order placed by start", {piece(10, 20, 0, 10), piece(0, 10, 0, 10)}, 1, {"0:0", "0:100"}},
    {"equal starts keep page order", {piece(0, 5, 0, 5, "a"), piece(0, 5, 0, 5, "b")}, 2, {"0:0", "1:0"}},
    {"earliest free lane reused", {piece(0, 10, 0, 10), piece(1, 3, 0, 2), piece(4, 6, 0, 2), piece(11, 12, 0, 1)}, 2,
     {"0:0", "0:110", "1:10", "1:40"}},
    {"two tracks take two lanes", {piece(0, 5, 0, 5, "two")}, 2, {"0:0", "1:0"}},
    {"later one-track piece reuses the first", {piece(0, 5, 0, 5, "two"), piece(6, 7, 0, 1)}, 2, {"0:0", "0:60", "1:0"}},
    {"file without audio adds nothing", {piece(0, 5, 0, 5, "silent")}, 0, {}},
    {"range outside the file leaves an empty lane", {piece(0, 5, 70, 75)}, 1, {}},
    {"empty lane is free for the next", {piece(0, 5, 70, 75), piece(1, 2, 0, 1)}, 1, {"0:10"}},
};

class LaneTest : public ::testing::TestWithParam<LaneCase> {};

TEST_P(LaneTest, PartitionsGreedily) {
  const auto& row = GetParam();
  auto lanes = AudioMixer::compose(row.pieces, tracksOf);
  EXPECT_EQ(lanes.size(), row.lanes);
  EXPECT_EQ(layout(lanes), row.layout);
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, LaneTest, ::testing::ValuesIn(kLaneCases), rowName<LaneCase>);

struct SegmentCase {
  const char* name;
  Piece piece;
  double sourceStart, sourceEnd, at, length;
};

// A piece whose source and timeline lengths differ by at most about half a millisecond is not
// rescaled. For "short", source 0 to 5 over 10 s is half speed, and the track begins at 1 s. So
// the segment starts at 10 + 1/0.5 = 12 and lasts 4/0.5 = 8 s.
const SegmentCase kSegmentCases[] = {
    {"same speed", piece(2, 4, 10, 12), 10, 12, 2, 2},
    {"double speed compressed to half", piece(0, 5, 0, 10), 0, 10, 0, 5},
    {"half speed stretched to double", piece(0, 10, 0, 5), 0, 5, 0, 10},
    {"0.4 ms difference is not scaled", piece(0, 1, 0, 1.0004), 0, 1.0004, 0, 1.0004},
    {"0.6 ms difference is scaled", piece(0, 1, 0, 1.0006), 0, 1.0006, 0, 1},
    {"cut at the file's end", piece(0, 10, 55, 65), 55, 60, 0, 5},
    {"cut at the track's start shifts the insertion", piece(10, 20, 0, 5, "short"), 1, 5, 12, 8},
    {"cut at both ends", piece(0, 8, 0, 8, "short"), 1, 6, 1, 5},
    {"file that gives no length", piece(0, 100, 0, 100, "unknown"), 0, 100, 0, 100},
};

class SegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentTest, PlacesTheSourceRange) {
  const auto& row = GetParam();
  auto lanes = AudioMixer::compose({row.piece}, tracksOf);
  ASSERT_EQ(lanes.size(), 1u);
  ASSERT_EQ(lanes[0].segments.size(), 1u);
  const Segment& s = lanes[0].segments[0];
  EXPECT_DOUBLE_EQ(s.sourceStart, row.sourceStart);
  EXPECT_DOUBLE_EQ(s.sourceEnd, row.sourceEnd);
  EXPECT_DOUBLE_EQ(s.at, row.at);
  EXPECT_NEAR(s.length, row.length, 1e-12);
  // The lane's end is the piece's timeline end even when the file cut the segment short.
  EXPECT_DOUBLE_EQ(lanes[0].end, row.piece.t1);
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, SegmentTest, ::testing::ValuesIn(kSegmentCases), rowName<SegmentCase>);

struct GainCase {
  const char* name;
  double gainDb;
  float linear;
};

// The factor is 10^(dB/20), capped at 4, and 12.04 dB gives about 3.9994. Minus infinity and NaN
// give 0.
const GainCase kGainCases[] = {
    {"unchanged", 0, 1.0f},
    {"plus 6", 6, 1.9952623f},
    {"minus 60", -60, 0.001f},
    {"plus 20 clamped to 4", 20, 4.0f},
    {"plus 12.04 just under 4", 12.04, 3.9994f},
    {"huge cut is silence", -1e6, 0.0f},
    {"huge boost is 4", 1e6, 4.0f},
    {"infinite cut is silence", -kForever, 0.0f},
    {"not a number is silence", std::nan(""), 0.0f},
};

class GainTest : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainTest, IsLinearAndClamped) {
  EXPECT_NEAR(AudioMixer::linearGain(GetParam().gainDb), GetParam().linear, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, GainTest, ::testing::ValuesIn(kGainCases), rowName<GainCase>);

TEST(AudioCompositionTest, SegmentCarriesItsPiecesGain) {
  auto lanes = AudioMixer::compose({piece(0, 1, 0, 1, "a", -60), piece(1, 2, 0, 1, "a", 20)}, tracksOf);
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_NEAR(lanes[0].segments[0].gain, 0.001f, 1e-6);
  EXPECT_EQ(lanes[0].segments[1].gain, 4.0f);
}

TEST(AudioCompositionTest, EachFileIsOpenedOncePerRun) {
  std::map<std::string, int> opened;
  auto counting = [&](const std::filesystem::path& file) {
    ++opened[file.string()];
    return tracksOf(file);
  };
  // The reader runs once per distinct file in a compose call, however many pieces share that file.
  AudioMixer::compose({piece(0, 1, 0, 1, "a"), piece(1, 2, 5, 6, "a"), piece(0, 1, 0, 1, "b")}, counting);
  EXPECT_EQ(opened, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

TEST(AudioCompositionTest, TrackErrorsPassThrough) {
  auto failing = [](const std::filesystem::path&) -> std::vector<SourceTrack> { throw std::runtime_error("bad file"); };
  EXPECT_THROW(AudioMixer::compose({piece(0, 1, 0, 1)}, failing), std::runtime_error);
}

struct TimelineCase {
  const char* name;
  std::vector<Piece> pieces;
  std::vector<std::pair<int64_t, int64_t>> frames;  // [first, end) of each segment in order
  double firstSourceStart;
  // Defaults to the largest frame count, so rows that leave it out have no project end.
  int64_t projectFrames = std::numeric_limits<int64_t>::max();
};

// A segment starting at or after projectFrames is dropped, but one starting before it keeps its
// full end, as 72000 past 48000 shows. Cutting 1 s before time 0 at double speed skips 2 s of
// source.
const TimelineCase kTimelineCases[] = {
    {"ordered by first frame across lanes", {piece(1, 3, 0, 2), piece(0, 2, 0, 2), piece(2.5, 3, 0, 0.5)},
     {{0, 48000}, {24000, 72000}, {60000, 72000}}, 0},
    {"frames round half away from zero", {piece(1.00002, 2.00003, 0, 1.00001)}, {{24000, 48001}}, 0},
    {"before time 0 is cut", {piece(-1, 1, 0, 2)}, {{0, 24000}}, 1},
    {"before time 0 at double speed", {piece(-1, 1, 0, 4)}, {{0, 24000}}, 2},
    {"wholly before time 0 is dropped", {piece(-2, -1, 0, 1)}, {}, 0},
    {"shorter than a frame is dropped", {piece(1, 1.00001, 0, 0.00001)}, {}, 0},
    {"starting at the project's end is dropped", {piece(0, 1, 0, 1), piece(2, 3, 0, 1), piece(1.5, 3, 0, 1.5)},
     {{0, 24000}, {36000, 72000}}, 0, 48000},
};

class TimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(TimelineTest, OrdersAndCutsSegments) {
  const auto& row = GetParam();
  auto segments = AudioMixer::timeline(AudioMixer::compose(row.pieces, tracksOf), row.projectFrames);
  std::vector<std::pair<int64_t, int64_t>> frames;
  for (const auto& s : segments) frames.emplace_back(s.firstFrame(), s.endFrame());
  EXPECT_EQ(frames, row.frames);
  if (!segments.empty()) {
    EXPECT_NEAR(segments[0].sourceStart, row.firstSourceStart, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, TimelineTest, ::testing::ValuesIn(kTimelineCases), rowName<TimelineCase>);

TEST(AudioCompositionTest, FramesOfFarTimesDoNotOverflow) {
  // Far times still give a frame of the right sign, and NaN gives 0. 1.00002 s is 24000.48 frames
  // and rounds down; 1.00003 s is 24000.72 frames and rounds up.
  EXPECT_GT(AudioMixer::frameAt(1e300), 0);
  EXPECT_LT(AudioMixer::frameAt(-1e300), 0);
  EXPECT_EQ(AudioMixer::frameAt(std::nan("")), 0);
  EXPECT_EQ(AudioMixer::frameAt(1.00002), 24000);
  EXPECT_EQ(AudioMixer::frameAt(1.00003), 24001);
}

}  // namespace
}  // namespace bv
