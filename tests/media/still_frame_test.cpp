#include "media/still_frame.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/bv_error.h"
#include "base/run_until_done.h"
#include "clip_fixtures.h"
#include "damaged_fixtures.h"
#include "media/media_error.h"
#include "media_fixtures.h"
#include "picture_fixtures.h"
#include "still_test_support.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using test::rowName;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The clips' video-range luma as a JPEG (full range) holds it.
double jpegLuma(double videoLuma) { return (videoLuma - 16) * 255 / 219; }

// Each test runs in a process of its own, so each clip is made on first use only.
class StillClips {
 public:
  fs::path small() { return made("small.mp4", {.seconds = 3, .sound = false}); }
  fs::path large() { return made("large.mp4", {.width = 2400, .height = 1200, .seconds = 0.2, .sound = false}); }
  fs::path turned() { return made("turned.mp4", {.seconds = 2, .sound = false, .rotate = 90, .markCorner = true}); }
  // 4.4 s at 25 frames a second with a key frame every 12, in files without an index. Without
  // sound the muxer starts them on the stills' 1/600 s grid.
  fs::path transport(bool reordered) {
    if (reordered) return made("reordered.ts", {.seconds = 4.4, .sound = false, .container = "mpegts", .bFrames = 2});
    return made("clip.ts", {.seconds = 4.4, .sound = false, .container = "mpegts"});
  }
  fs::path bars(const std::string& name, const test::ColourTags& tags) {
    fs::path file = folder_ / (name + ".mp4");
    if (!fs::exists(file)) test::makeColourBars(file, tags);
    return file;
  }
  fs::path palDv() {
    fs::path file = folder_ / "pal.dv";
    if (!fs::exists(file)) test::makePalDv(file);
    return file;
  }
  fs::path widePal(int rotate) {
    fs::path file = folder_ / (rotate ? "wide_turned.mp4" : "wide.mpg");
    if (!fs::exists(file)) test::makeWidePal(file, rotate);
    return file;
  }
  fs::path scratch(const std::string& name) const { return folder_ / name; }

 private:
  fs::path made(const std::string& name, const test::ClipSpec& spec) {
    fs::path file = folder_ / name;
    if (!fs::exists(file)) test::makeClip(file, spec);
    return file;
  }
  test::TempFolder folder_;
};

StillClips& clips() {
  static StillClips made;
  return made;
}

std::string still(const fs::path& file, double at, int64_t size) {
  return runUntilDone(Media::frame(file, at, size), std::chrono::seconds(30));
}

struct SizeCase {
  const char* name;
  bool large;
  int64_t size;
  int width;
  int height;
};

const SizeCase kSizeCases[] = {
    {"size 8 is raised to 16", false, 8, 16, 12},
    {"size 24 fits the longest side", false, 24, 24, 18},
    {"a picture smaller than size is not enlarged", false, 240, 64, 48},
    {"size 4000 is capped at 1920", true, 4000, 1920, 960},
    {"size 1000 on a large picture", true, 1000, 1000, 500},
};

class StillSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StillSizeTest, FitsTheSquare) {
  const auto& c = GetParam();
  auto picture = test::readDataUrl(still(c.large ? clips().large() : clips().small(), 0, c.size),
                                   clips().scratch("size.jpg"));
  EXPECT_EQ(picture.width, c.width);
  EXPECT_EQ(picture.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Media, StillSizeTest, ::testing::ValuesIn(kSizeCases), rowName<SizeCase>);

struct TimeCase {
  const char* name;
  double at;
  int frame;  // -1: "NO_FRAME"
};

// The small clip: 25 frames a second for 3 s, so its last frame starts at 2.96 s.
const TimeCase kTimeCases[] = {
    {"on a frame", 2.0, 50},
    {"between frames gives the next", 2.01, 51},
    {"below zero asks for zero", -3, 0},
    {"not a number asks for zero", kNaN, 0},
    {"on the last frame", 2.96, 74},
    {"after the last frame starts", 2.97, -1},
    {"past the end", 5, -1},
    {"infinity", kInfinity, -1},
    {"too far for any clip", 1e300, -1},
};

class StillTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(StillTimeTest, ShowsTheFrameAtOrJustAfterTheTime) {
  const auto& c = GetParam();
  if (c.frame < 0) {
    try {
      still(clips().small(), c.at, 240);
      ADD_FAILURE() << "a still came back";
    } catch (const BVError& e) {
      EXPECT_EQ(e.code, code::kNoFrame);
      EXPECT_EQ(e.message, "No frame at that time.");
      EXPECT_FALSE(e.detail);
    }
    return;
  }
  auto picture = test::readDataUrl(still(clips().small(), c.at, 240), clips().scratch("time.jpg"));
  EXPECT_NEAR(picture.luma, jpegLuma(test::lumaOf(c.frame)), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Media, StillTimeTest, ::testing::ValuesIn(kTimeCases), rowName<TimeCase>);

struct StillSeekCase {
  const char* name;
  bool reordered;  // pictures stored out of their order
  double after;    // seconds after the clip's first picture
  int frame;       // -1: "NO_FRAME"
};

// Key frames at frames 0, 12, 24, ... (every 0.48 s); a seek lands on whichever picture lies near.
const StillSeekCase kStillSeekCases[] = {
    {"on a frame between key frames", false, 1.20, 30},
    {"between frames between key frames", false, 0.70, 18},
    {"just after a key frame", false, 1.00, 25},
    {"just before a key frame", false, 1.40, 35},
    {"on a key frame", false, 1.92, 48},
    {"on the last frame", false, 4.36, 109},
    {"after the last frame starts", false, 4.37, -1},
    {"stored out of order, between key frames", true, 0.70, 18},
    {"stored out of order, just before a key frame", true, 2.84, 71},
};

class StillSeekTest : public ::testing::TestWithParam<StillSeekCase> {};

TEST_P(StillSeekTest, AClipWithoutAnIndexShowsTheFrameAtOrJustAfterTheTime) {
  const auto& c = GetParam();
  fs::path clip = clips().transport(c.reordered);
  double at = test::readClip(clip).firstSeconds + c.after;
  if (c.frame < 0) {
    try {
      still(clip, at, 240);
      ADD_FAILURE() << "a still came back";
    } catch (const BVError& e) {
      EXPECT_EQ(e.code, code::kNoFrame);
    }
    return;
  }
  auto picture = test::readDataUrl(still(clip, at, 240), clips().scratch("seek.jpg"));
  EXPECT_NEAR(picture.luma, jpegLuma(test::lumaOf(c.frame)), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Media, StillSeekTest, ::testing::ValuesIn(kStillSeekCases), rowName<StillSeekCase>);

// Stills every 0.2 s over a clip without an index, as the page asks for them along a clip.
TEST(StillSweepTest, EveryStillAlongAClipWithoutAnIndexShowsItsFrame) {
  fs::path clip = clips().transport(true);
  double first = test::readClip(clip).firstSeconds;
  for (int step = 0; step < 22; ++step) {
    auto picture = test::readDataUrl(still(clip, first + step * 0.2, 240), clips().scratch("sweep.jpg"));
    EXPECT_NEAR(picture.luma, jpegLuma(test::lumaOf(step * 5)), 1.0) << "at " << step * 0.2 << " s";
  }
}

// The ffmpeg command line turns a picture upright by its display transform; ours must agree.
TEST(StillRotationTest, TurnsThePictureUprightAsFfmpegDoes) {
  auto ours = test::readDataUrl(still(clips().turned(), 1.0, 240), clips().scratch("ours.jpg"));
  auto reference = clips().scratch("reference.jpg");
  test::runFfmpeg({"-ss", "1", "-i", clips().turned().string(), "-frames:v", "1", reference.string()});
  auto theirs = test::readJpeg(reference);
  EXPECT_EQ(ours.width, 48);
  EXPECT_EQ(ours.height, 64);
  EXPECT_EQ(theirs.width, 48);
  EXPECT_EQ(theirs.height, 64);
  EXPECT_NEAR(ours.topLeftLuma, theirs.topLeftLuma, 8);
}

struct ColourCase {
  const char* name;
  const char* clip;
  test::ColourTags tags;
};

const ColourCase kColourCases[] = {
    {"untagged", "bars", {}},
    {"BT.709 video range", "bars_709", {"bt709", "tv"}},
    {"BT.709 full range", "bars_709_full", {"bt709", "pc"}},
    {"BT.601 full range", "bars_601_full", {"smpte170m", "pc"}},
};

class StillColourTest : public ::testing::TestWithParam<ColourCase> {};

// The ffmpeg command line reads a picture by its colour tags; ours must show the same colours.
TEST_P(StillColourTest, ShowsTheColoursFfmpegShows) {
  const auto& c = GetParam();
  fs::path clip = clips().bars(c.clip, c.tags);
  auto ours = clips().scratch("colour.jpg");
  test::readDataUrl(still(clip, 0.4, 320), ours);
  auto reference = clips().scratch("colour.png");
  test::runFfmpeg({"-ss", "0.4", "-i", clip.string(), "-frames:v", "1", reference.string()});
  auto mine = test::readRgb(ours);
  auto theirs = test::readRgb(reference);
  ASSERT_EQ(mine.width, theirs.width);
  ASSERT_EQ(mine.height, theirs.height);
  for (auto [x, y] : test::colourBarCentres()) {
    auto want = theirs.at(x, y);
    auto got = mine.at(x, y);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(got[channel], want[channel], 4) << "channel " << channel << " of the bar at " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, StillColourTest, ::testing::ValuesIn(kColourCases), rowName<ColourCase>);

enum class Shaped { kPalDv, kWidePal, kWidePalTurned };

struct ShapeCase {
  const char* name;
  Shaped clip;
  int64_t size;
  int width;
  int height;
};

// Both are stored as 720 by 576: DV's pixels are 16:15 (shown 768 by 576), the wide MPEG-2's
// 64:45 (shown 1024 by 576).
const ShapeCase kShapeCases[] = {
    {"DV for a 4:3 screen", Shaped::kPalDv, 480, 480, 360},
    {"MPEG-2 for a 16:9 screen", Shaped::kWidePal, 480, 480, 270},
    {"wide pixels turned upright", Shaped::kWidePalTurned, 480, 270, 480},
    {"wide pixels at the largest size", Shaped::kWidePal, 4000, 1024, 576},
};

class StillShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(StillShapeTest, ShowsThePictureInTheShapeItIsDisplayed) {
  const auto& c = GetParam();
  int rotate = c.clip == Shaped::kWidePalTurned ? 90 : 0;
  fs::path clip = c.clip == Shaped::kPalDv ? clips().palDv() : clips().widePal(rotate);
  // An MPEG program stream's pictures start where its muxer starts them, after 0.5 s.
  double at = test::readClip(clip).firstSeconds + 0.2;
  auto picture = test::readDataUrl(still(clip, at, c.size), clips().scratch("shape.jpg"));
  EXPECT_EQ(picture.width, c.width);
  EXPECT_EQ(picture.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Media, StillShapeTest, ::testing::ValuesIn(kShapeCases), rowName<ShapeCase>);

TEST(StillFailureTest, ClipsWithoutPicturesFailWithTheLibrarysError) {
  auto song = clips().scratch("song.m4a");
  test::runFfmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", song.string()});
  EXPECT_THROW(still(song, 0, 240), MediaError);
  EXPECT_THROW(still(clips().scratch("missing.mp4"), 0, 240), MediaError);
}

struct DamagedStillCase {
  const char* name;
  const char* container;
  const char* extension;
  double damagedFrom;  // the damaged pictures lie from here to 0.12 s later, after the first picture
  double at;           // the still's time, after the first picture
  double shown;        // a time whose still shows the same picture
  bool shownDamaged;   // that picture is seen in the damaged clip: the decoder concealed damage in it
};

// The MP4's decoder refuses pictures 30 to 32 (1.20 s to 1.28 s), so picture 29 lasts until
// picture 33 at 1.32 s.
const DamagedStillCase kDamagedStillCases[] = {
    {"MP4 whose decoder refuses the pictures", "mp4", ".mp4", 1.19, 1.2, 1.16, false},
};

class StillDamagedTest : public ::testing::TestWithParam<DamagedStillCase> {};

// No picture starts within a tenth of a second of the time, as the pictures there were lost: the
// picture before them stays in their place until the next one, so the still shows it.
TEST_P(StillDamagedTest, ShowsThePictureBeforeTheDamageInItsPlace) {
  const auto& c = GetParam();
  fs::path clean = clips().scratch(std::string("beeping") + c.extension);
  fs::path damaged = clips().scratch(std::string("damaged") + c.extension);
  test::makeBeepingClip(clean, {.container = c.container, .seconds = 3});
  test::Damage pictures{.sound = false, .packets = 3, .from = c.damagedFrom, .to = c.damagedFrom + 0.12};
  test::damagePackets(clean, damaged, {pictures}, 1);
  double first = test::readClip(clean).firstSeconds;
  auto expected = test::readDataUrl(still(c.shownDamaged ? damaged : clean, first + c.shown, 64),
                                    clips().scratch("expected.jpg"));
  auto picture = test::readDataUrl(still(damaged, first + c.at, 64), clips().scratch("still.jpg"));
  // Neighbouring pictures differ by 2.3.
  EXPECT_NEAR(picture.luma, expected.luma, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Media, StillDamagedTest, ::testing::ValuesIn(kDamagedStillCases),
                         rowName<DamagedStillCase>);

struct LostAtEndCase {
  const char* name;
  double at;
  bool shown;  // the picture before the refused ones; else "NO_FRAME"
};

// The MOV's decoder refuses its last three pictures, from 5.88 s to its end at 6.0 s.
const LostAtEndCase kLostAtEndCases[] = {
    {"among the refused pictures", 5.95, true},
    {"at the clip's end", 6.0, false},
    {"past the clip's end", 10, false},
    {"far past the clip's end", 100, false},
};

class StillLostAtEndTest : public ::testing::TestWithParam<LostAtEndCase> {};

// The picture before refused ones stands in for them only as far as their own times reach: past
// the clip's end there is no frame, as in an undamaged clip.
TEST_P(StillLostAtEndTest, StandsInOnlyWhereTheRefusedPicturesWere) {
  const auto& c = GetParam();
  fs::path clip = clips().scratch("lost_at_end.mov");
  if (!fs::exists(clip)) test::makeClipWithPicturesZeroed(clip, 6, 147, 3);
  if (!c.shown) {
    try {
      still(clip, c.at, 64);
      ADD_FAILURE() << "a still came back";
    } catch (const BVError& e) {
      EXPECT_EQ(e.code, code::kNoFrame);
      EXPECT_EQ(e.message, "No frame at that time.");
    }
    return;
  }
  auto before = test::readDataUrl(still(clip, 5.84, 64), clips().scratch("before.jpg"));
  auto picture = test::readDataUrl(still(clip, c.at, 64), clips().scratch("still.jpg"));
  EXPECT_NEAR(picture.luma, before.luma, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Media, StillLostAtEndTest, ::testing::ValuesIn(kLostAtEndCases), rowName<LostAtEndCase>);

// An undamaged clip whose pictures leave a gap of their own (a screen recording keeps its picture
// while the screen stands still) shows no earlier picture in it: only lost pictures are stood in
// for. Here every fifth of the 30 fps pictures is kept in odd seconds, so none starts from 1.0 s
// to 1.167 s.
TEST(StillGapTest, ATimeInAnUndamagedClipsGapHasNoFrame) {
  fs::path clip = clips().scratch("gaps.mkv");
  test::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=30:duration=3", "-vf",
                   "select='lt(mod(t\\,2)\\,1)+not(mod(n\\,5))'", "-fps_mode", "vfr", "-c:v", "libx264",
                   "-pix_fmt", "yuv420p", clip.string()});
  try {
    still(clip, 1.04, 64);
    ADD_FAILURE() << "a still in the gap";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, code::kNoFrame);
  }
}

}  // namespace
}  // namespace bv
