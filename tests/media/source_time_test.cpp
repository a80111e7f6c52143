// One source time for every media step: a clip whose streams' own timestamps start at 2 s is
// read at the same instants by the render and by the mixdown.
#include <gtest/gtest.h>

#include <cmath>

#include "base/run_until_done.h"
#include "clip_fixtures.h"
#include "media/audio_mixer.h"
#include "media/clip_render.h"
#include "media_fixtures.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

constexpr int kRate = 24000;  // what decodeMono gives
constexpr double kToneLevel = 0.5 / std::sqrt(2);
constexpr double kSilence = 0.01;
// Onsets smear across the edges of a second (AAC's priming and pre-echo); the level is taken
// inside.
constexpr size_t kEdge = kRate / 20;

class SourceTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two seconds of tone whose timestamps run from 2 s to 4 s.
    test::makeClip(clip(), {.seconds = 2, .startsAt = 2});
  }
  fs::path clip() const { return folder_ / "late.mp4"; }

  // The sound's level in each whole second of the file.
  static std::vector<double> levelPerSecond(const fs::path& file) {
    auto samples = test::decodeMono(file);
    std::vector<double> levels;
    for (size_t from = 0; from + kRate <= samples.size(); from += kRate) {
      levels.push_back(test::rmsIn(samples, from + kEdge, from + kRate - kEdge));
    }
    return levels;
  }

  test::TempFolder folder_;
};

TEST_F(SourceTimeTest, TheRenderReadsTheToneWhereTheStreamsPutIt) {
  fs::path out = folder_ / "render.mp4";
  runUntilDone(Media::render(clip(), 2, 3, out, Media::kHdPlan), std::chrono::seconds(60));
  auto samples = test::decodeMono(out);
  ASSERT_GE(samples.size(), static_cast<size_t>(kRate * 0.9));
  EXPECT_NEAR(test::rmsIn(samples, kEdge, kRate - kEdge), kToneLevel, 0.03);
}

TEST_F(SourceTimeTest, TheMixdownReadsTheToneWhereTheRenderDoes) {
  // The project plays the source's seconds 0 to 4 at the same times on its timeline.
  fs::path out = folder_ / "mix.m4a";
  runUntilDone(AudioMixer::mix({{0, 2, 0, 2, clip(), 0}, {2, 4, 2, 4, clip(), 0}}, 4, out),
               std::chrono::seconds(60));
  auto levels = levelPerSecond(out);
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_LT(levels[0], kSilence);
  EXPECT_LT(levels[1], kSilence);
  EXPECT_NEAR(levels[2], kToneLevel, 0.03);
  EXPECT_NEAR(levels[3], kToneLevel, 0.03);
}

}  // namespace
}  // namespace bv
