/*
 * Checks the JSON that Media::probe gives for clips made at test time: the video's size, rate and
 * frame duration, the audio's channels and sample rate, and the overall duration. Each table row
 * makes one file in a fresh temporary folder and probes it under a 30-second limit. Further tests
 * cover a clip whose frames differ in length, and inputs that are no media or do not exist, which
 * must throw MediaError.
 */
#include "media/media_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/run_until_done.h"
#include "clip_fixtures.h"
#include "media/media_error.h"
#include "media_fixtures.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::rowName;

struct ProbeCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  json video;  // null: no video track
  json audio;  // null: no audio track
  double seconds;
};

// An AAC tone plus a single JPEG frame marked attached_pic. Its row expects no video, so probe
// must not count cover art as a video track.
void coverArtSong(const fs::path& to) {
  test::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-f", "lavfi", "-i",
                   "color=c=red:size=32x32:duration=0.04", "-map", "0", "-map", "1", "-frames:v", "1", "-c:a", "aac",
                   "-ac", "1", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic", to.string()});
}

void clip(const fs::path& to, test::ClipSpec spec) { test::makeClip(to, spec); }

// Frame durations are in the track's time scale: at 25 fps a scale of 12800 gives 512 ticks a
// frame. The 29.97 row computes its expected fps in float and widens it, so the probe must report
// that float-rounded value exactly. The rotated row turns 64x48 into 48x64.
const ProbeCase kProbeCases[] = {
    {"audio only",
     [](const fs::path& to) { test::runFfmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=1", "-c:a", "aac",
                                                "-ac", "1", to.string()}); },
     nullptr, {{"channels", 1}, {"sampleRate", 44100.0}}, 1},
    {"silent video at 25 fps", [](const fs::path& to) { clip(to, {.sound = false}); },
     {{"width", 64}, {"height", 48}, {"fps", 25.0}, {"frameDuration", "512/12800s"}}, nullptr, 1},
    {"29.97 fps with sound", [](const fs::path& to) { clip(to, {.rate = "30000/1001"}); },
     {{"width", 64}, {"height", 48}, {"fps", static_cast<double>(30000.0f / 1001.0f)},
      {"frameDuration", "1001/30000s"}},
     {{"channels", 1}, {"sampleRate", 44100.0}}, 1},
    {"rotated clip reports its upright size", [](const fs::path& to) { clip(to, {.sound = false, .rotate = 90}); },
     {{"width", 48}, {"height", 64}, {"fps", 25.0}, {"frameDuration", "512/12800s"}}, nullptr, 1},
    {"cover art is no video", coverArtSong, nullptr, {{"channels", 1}, {"sampleRate", 44100.0}}, 1},
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {
 protected:
  test::TempFolder folder_;
};

TEST_P(ProbeTest, DescribesTheClip) {
  const auto& c = GetParam();
  // Rows without video write .m4a and the others .mp4.
  fs::path file = folder_ / (c.video.is_null() ? "clip.m4a" : "clip.mp4");
  c.make(file);
  json facts = runUntilDone(Media::probe(file), std::chrono::seconds(30));
  EXPECT_EQ(facts["video"], c.video) << facts.dump();
  EXPECT_EQ(facts["audio"], c.audio) << facts.dump();
  EXPECT_NEAR(facts["duration"].get<double>(), c.seconds, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Media, ProbeTest, ::testing::ValuesIn(kProbeCases), rowName<ProbeCase>);

// A phone records each frame when it is ready, so its clip's frames last 1/24 s and 1/30 s here:
// the clip's rate is its average, and its shortest frame is 1/30 s in the track's time scale.
TEST(ProbeMixedRateTest, AClipOfMixedFrameLengthsReportsItsAverageRateAndItsShortestFrame) {
  test::TempFolder folder;
  fs::path file = folder / "phone.mp4";
  test::makeClipOfMixedRates(file);
  // In a time scale of 600, 20 ticks is 1/30 s and 25 ticks is 1/24 s, so the shortest frame
  // checked below is 20/600s.
  ASSERT_EQ(test::frameLengths(file), (std::set<int64_t>{20, 25}));
  json facts = runUntilDone(Media::probe(file), std::chrono::seconds(30));
  // 27 frames in about a second: how long the last one lasts is all the file leaves uncertain.
  EXPECT_NEAR(facts["video"]["fps"].get<double>(), 27, 0.5) << facts.dump();
  EXPECT_EQ(facts["video"]["frameDuration"], "20/600s") << facts.dump();
}

TEST(ProbeFailureTest, AFileThatIsNoMediaFailsWithTheLibrarysError) {
  test::TempFolder folder;
  fs::path file = folder / "clip.mp4";
  std::ofstream(file) << "not a movie at all";
  EXPECT_THROW(runUntilDone(Media::probe(file)), MediaError);
  // A path that names no file fails the same way as one whose contents are no media.
  EXPECT_THROW(runUntilDone(Media::probe(folder / "missing.mp4")), MediaError);
}

}  // namespace
}  // namespace bv
