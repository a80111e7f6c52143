/*
 * Table-driven checks of AudioMixer::FramePlacement, which fits timestamped buffers into an output
 * of exactly `total` frames. Each row feeds its buffers to place() in order and compares every
 * returned step (silence written before the buffer, frames of it skipped, frames of it kept). It
 * then checks that pad() supplies the rest and that written() ends at `total`. place() must be
 * called for every buffer before pad(), since the padding depends on what was already written.
 */
#include "media/frame_placement.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/table/row_name.h"

namespace bv {
namespace {
using AudioMixer::FramePlacement;
using test::rowName;

struct Buffer {
  int64_t start;
  int64_t size;
};
// One place() step: frames of silence written before the buffer, frames of the buffer dropped from
// its front, and frames of it kept.
struct Expected {
  int64_t silence, skip, count;
};

struct PlacementCase {
  const char* name;
  int64_t total;
  std::vector<Buffer> buffers;
  std::vector<Expected> steps;
  // What pad() adds after the last buffer so the output reaches `total`.
  int64_t padding;
};

// Worked row, "gap between": the first buffer writes 1000 frames, the second starts at 5000, so
// 4000 frames of silence come first, and 72000 - 6000 leaves 66000 to pad. A start of -100 is
// skipped by 100 frames, keeping 900.
const PlacementCase kPlacementCases[] = {
    {"contiguous", 48000, {{0, 24000}, {24000, 24000}}, {{0, 0, 24000}, {0, 0, 24000}}, 0},
    {"gap before the first", 72000, {{48000, 24000}}, {{48000, 0, 24000}}, 0},
    {"gap between", 72000, {{0, 1000}, {5000, 1000}}, {{0, 0, 1000}, {4000, 0, 1000}}, 66000},
    {"late buffer overlapping what was written", 48000, {{0, 24000}, {12000, 24000}}, {{0, 0, 24000}, {0, 12000, 12000}}, 12000},
    {"buffer wholly behind is dropped", 48000, {{0, 24000}, {0, 1000}}, {{0, 0, 24000}, {0, 24000, 0}}, 24000},
    {"cut at the end", 24000, {{0, 30000}}, {{0, 0, 24000}}, 0},
    {"buffer past the end", 24000, {{30000, 100}}, {{24000, 0, 0}}, 0},
    {"pieces cover only the start", 240000, {{0, 72000}}, {{0, 0, 72000}}, 168000},
    {"nothing read is all padding", 240000, {}, {}, 240000},
    {"buffer stamped before zero", 24000, {{-100, 1000}}, {{0, 100, 900}}, 23100},
};

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, PlacesExactlyTotalFrames) {
  const auto& row = GetParam();
  FramePlacement placement(row.total);
  // Steps are indexed by buffer, so a row with mismatched lengths stops here rather than reading
  // past `steps`.
  ASSERT_EQ(row.buffers.size(), row.steps.size());
  for (size_t i = 0; i < row.buffers.size(); ++i) {
    auto step = placement.place(row.buffers[i].start, row.buffers[i].size);
    EXPECT_EQ(step.silence, row.steps[i].silence) << "buffer " << i;
    EXPECT_EQ(step.skip, row.steps[i].skip) << "buffer " << i;
    EXPECT_EQ(step.count, row.steps[i].count) << "buffer " << i;
  }
  EXPECT_EQ(placement.pad(), row.padding);
  // Holds for every row, whether the buffers fell short of, past or behind the total.
  EXPECT_EQ(placement.written(), row.total);
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, PlacementTest, ::testing::ValuesIn(kPlacementCases), rowName<PlacementCase>);

}  // namespace
}  // namespace bv
