/*
 * Feeds SoundTimeline pieces of sound, each with an optional own time and a length in samples, and
 * checks where each is placed. take returns only the placements settled so far and finish returns
 * the rest, so the tests collect both in order and compare kind, position and shift. The separate
 * tests probe how long pieces after a jump are held, the cap on held pieces, and times at the ends
 * of int64_t.
 */
#include "media/sound_timeline.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/table/row_name.h"

namespace bv {
namespace {

using Media::SoundTimeline;
using test::rowName;
using Kind = SoundTimeline::Kind;

// Passed as the timeline's first constructor argument. In
// HoldsNoMoreThanTheSoundThatConfirmsAJump, ten 100-sample pieces after a jump are what release
// it.
constexpr int64_t kSoundConfirmAfter = 1000;
constexpr int64_t kSoundLeastSlack = 5;
constexpr std::optional<int64_t> kNoTime = std::nullopt;

// A piece without an own time is placed where the one before it ended. The length defaults to the
// 100 samples the table assumes.
struct SoundPiece {
  std::optional<int64_t> own;
  int64_t length = 100;
};

// The shift is the piece's own time minus where the line expected it, e.g. 200 - 100 = 100 after a
// lost piece. It is 0 for pieces in line or out of line.
struct SoundPlaced {
  Kind kind;
  int64_t at;
  int64_t shift;
};

struct SoundTimelineCase {
  const char* name;
  std::vector<SoundPiece> pieces;
  std::vector<SoundPlaced> placed;  // every piece's place, in order, once the sound ended
};

// Pieces of 100 samples; a jump is real once 1000 samples went on from it.
const SoundTimelineCase kSoundTimelineCases[] = {
    {"pieces in line", {{0}, {100}, {200}}, {{Kind::inLine, 0, 0}, {Kind::inLine, 100, 0}, {Kind::inLine, 200, 0}}},
    {"times off by less than half a piece",
     {{0}, {140}, {190}},
     {{Kind::inLine, 0, 0}, {Kind::inLine, 140, 0}, {Kind::inLine, 190, 0}}},
    {"pieces without times go on",
     {{0}, {kNoTime}, {kNoTime}},
     {{Kind::inLine, 0, 0}, {Kind::inLine, 100, 0}, {Kind::inLine, 200, 0}}},
    {"a lost piece leaves its gap",
     {{0}, {200}, {300}, {400}},
     {{Kind::inLine, 0, 0}, {Kind::afterJump, 200, 100}, {Kind::inLine, 300, 0}, {Kind::inLine, 400, 0}}},
    {"one piece whose time is damaged",
     {{0}, {30000}, {200}, {300}},
     {{Kind::inLine, 0, 0}, {Kind::outOfLine, 100, 0}, {Kind::inLine, 200, 0}, {Kind::inLine, 300, 0}}},
    {"one piece whose time is damaged backwards",
     {{1000}, {0}, {1200}},
     {{Kind::inLine, 1000, 0}, {Kind::outOfLine, 1100, 0}, {Kind::inLine, 1200, 0}}},
    {"a packet of pieces whose one time is damaged, the others filled in from it",
     {{0}, {30000}, {kNoTime}, {kNoTime}, {400}},
     {{Kind::inLine, 0, 0}, {Kind::outOfLine, 100, 0}, {Kind::outOfLine, 200, 0}, {Kind::outOfLine, 300, 0},
      {Kind::inLine, 400, 0}}},
    {"two recordings joined, the second's times stepping back",
     {{0}, {100}, {50}, {150}},
     {{Kind::inLine, 0, 0}, {Kind::inLine, 100, 0}, {Kind::afterJump, 50, -150}, {Kind::inLine, 150, 0}}},
    {"a jump followed by another is taken, and the next judged on its own",
     {{0}, {500}, {1000}, {1100}},
     {{Kind::inLine, 0, 0}, {Kind::afterJump, 500, 400}, {Kind::afterJump, 1000, 400}, {Kind::inLine, 1100, 0}}},
};

class SoundTimelineTest : public ::testing::TestWithParam<SoundTimelineCase> {};

TEST_P(SoundTimelineTest, PlacesEachPiece) {
  const auto& c = GetParam();
  SoundTimeline timeline(kSoundConfirmAfter, kSoundLeastSlack);
  std::vector<SoundTimeline::Placement> placed;
  for (const auto& piece : c.pieces) {
    // take may return nothing or several placements at once, so all are appended as they come.
    for (const auto& place : timeline.take(piece.own, piece.length)) placed.push_back(place);
  }
  // finish settles whatever is still held, such as pieces after a jump near the end that too
  // little sound followed.
  for (const auto& place : timeline.finish()) placed.push_back(place);
  ASSERT_EQ(placed.size(), c.placed.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    EXPECT_EQ(placed[i].kind, c.placed[i].kind) << "piece " << i;
    EXPECT_EQ(placed[i].at, c.placed[i].at) << "piece " << i;
    EXPECT_EQ(placed[i].shift, c.placed[i].shift) << "piece " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Media, SoundTimelineTest, ::testing::ValuesIn(kSoundTimelineCases),
                         rowName<SoundTimelineCase>);

// What follows a jump is held only until enough sound went on from it; the jump is then taken
// without waiting for the sound's end.
TEST(SoundTimeline, HoldsNoMoreThanTheSoundThatConfirmsAJump) {
  SoundTimeline timeline(kSoundConfirmAfter, kSoundLeastSlack);
  EXPECT_EQ(timeline.take(0, 100).size(), 1u);
  // After nine pieces, the jump to 5000 has only 900 samples after it, short of 1000, so nothing
  // is released.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(timeline.take(5000 + i * 100, 100).empty()) << i;
  // The tenth piece makes 1000 samples and releases all ten held pieces at once; the first has
  // shift 5000 - 100 = 4900.
  auto placed = timeline.take(5900, 100);
  ASSERT_EQ(placed.size(), 10u);
  EXPECT_EQ(placed.front().kind, Kind::afterJump);
  EXPECT_EQ(placed.front().shift, 4900);
}

// Pieces of a sample each would add up to the bound only by the thousand.
TEST(SoundTimeline, HoldsABoundedNumberOfPieces) {
  // With no slack and one-sample pieces, confirming by samples alone would hold a thousand pieces;
  // the test requires a release before that.
  SoundTimeline timeline(kSoundConfirmAfter, 0);
  timeline.take(0, 1);
  size_t held = 0;
  for (int64_t i = 0; i < 1000; ++i) {
    if (!timeline.take(5000 + i, 1).empty()) break;
    ++held;
  }
  EXPECT_LT(held, 1000u);
}

// No time is so wild that comparing it overflows.
TEST(SoundTimeline, TakesTheWildestTimes) {
  SoundTimeline timeline(kSoundConfirmAfter, kSoundLeastSlack);
  // Alternating the extreme times makes the gap between a piece's time and the expected one exceed
  // int64_t. The test only asks that something is placed.
  timeline.take(INT64_MIN + 1, 100);
  timeline.take(INT64_MAX, 100);
  timeline.take(INT64_MIN + 1, 100);
  auto placed = timeline.take(100, 100);
  for (const auto& place : timeline.finish()) placed.push_back(place);
  EXPECT_FALSE(placed.empty());
}

}  // namespace
}  // namespace bv
