#include "media/clip_render.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/bv_error.h"
#include "base/unique_fd.h"
#include "base/file_text.h"
#include "base/main_queue.h"
#include "base/pending.h"
#include "base/run_until_done.h"
#include "clip_fixtures.h"
#include "damaged_fixtures.h"
#include "media/clip_source.h"
#include "media/media_error.h"
#include "media_fixtures.h"
#include "picture_fixtures.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "timing_fixtures.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using test::rowName;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinite = std::numeric_limits<double>::infinity();
// A flat picture survives the encoder within this much of its luma; neighbours differ by 2.
constexpr double kLumaSlack = 0.9;

// Each test runs in a process of its own, so each clip is made on first use only.
class RenderClips {
 public:
  fs::path file(const std::string& name) {
    fs::path file = folder_ / name;
    if (!fs::exists(file)) make(name, file);
    return file;
  }

 private:
  static void make(const std::string& name, const fs::path& file) {
    if (name == "song.m4a") {
      test::runFfmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", file.string()});
    } else if (name == "claims_huge.mov") {
      test::makeClipClaimingSize(file, 16000, 16000);
    } else if (name == "many_channels.mov") {
      test::makeClipClaimingChannels(file, 33);
    } else if (name == "phone.mp4") {
      test::makeClipOfMixedRates(file);
    } else if (name == "bars.mp4") {
      test::makeColourBars(file, {});
    } else if (name == "bars_709.mp4") {
      test::makeColourBars(file, {"bt709", "tv"});
    } else if (name == "bars_709_full.mp4") {
      test::makeColourBars(file, {"bt709", "pc"});
    } else if (name == "pal.dv") {
      test::makePalDv(file);
    } else if (name == "wide.mpg") {
      test::makeWidePal(file);
    } else if (name == "undecodable.mov") {
      test::makeClipClaimingSize(file, 64, 48);
    } else if (name == "time_back.ts") {
      test::makeClipWithTimesMoved(file, 8, 137, 1, -3);
    } else if (name == "time_ahead.ts") {
      test::makeClipWithTimesMoved(file, 8, 137, 1, 3);
    } else if (name == "time_just_back.ts") {
      test::makeClipWithTimesMoved(file, 8, 137, 1, -0.05);
    } else if (name == "time_just_ahead.ts") {
      test::makeClipWithTimesMoved(file, 8, 137, 1, 0.05);
    } else if (name == "times_jump_ahead.ts") {
      test::makeClipWithTimesMoved(file, 8, 163, 1000, 3600);
    } else if (name == "first_time_ahead.ts") {
      test::makeClipWithTimesMoved(file, 8, 113, 1, 3);
    } else if (name == "repeats.mkv") {
      test::makeClipRepeatingTimes(file, 4.4, 10);
    } else if (name == "two_left_out.mp4") {
      test::makeClipWithPicturesLeftOut(file, 60, 2);
    } else if (name == "slowing.mp4") {
      test::makeClipSlowingDown(file);
    } else if (name == "screen.mp4") {
      test::makeScreenRecording(file);
    } else if (name == "break.ts") {
      test::makeJoinedClip(file, -98);
    } else if (name == "gap.ts") {
      test::makeJoinedClip(file, -3);
    } else if (name == "jump.mkv") {
      test::makeClipWhoseClockJumps(file, 8, 4, 100);
    } else if (name == "lost_at_end.mov") {
      test::makeClipWithPicturesZeroed(file, 6, 147, 3);
    } else if (name == "lost_within.mov") {
      test::makeClipWithPicturesZeroed(file, 6, 110, 30);
    } else if (name == "broken.mp4") {
      std::ofstream(file) << "not a movie at all";
    } else {
      test::makeClip(file, specOf(name));
    }
  }
  static test::ClipSpec specOf(const std::string& name) {
    if (name == "ntsc.mp4") return {.rate = "30000/1001", .seconds = 2.5};
    if (name == "silent.mp4") return {.seconds = 3, .sound = false};
    if (name == "second.mp4") return {.rate = "1", .seconds = 5};
    if (name == "turned.mp4") return {.seconds = 2, .rotate = 90};
    if (name == "late_tone.mp4") return {.seconds = 4.4, .toneFrom = 2.5};
    if (name == "odd.mp4") return {.width = 64, .height = 49, .seconds = 1, .pixels = "yuv444p"};
    if (name == "clip.ts") return {.seconds = 4.4, .container = "mpegts"};
    if (name == "reordered.ts") return {.seconds = 4.4, .container = "mpegts", .bFrames = 2};
    if (name == "late_tone.ts") return {.seconds = 4.4, .toneFrom = 2.5, .container = "mpegts"};
    return {.seconds = 4.4};  // "clip.mp4"
  }
  test::TempFolder folder_;
};

RenderClips& renderClips() {
  static RenderClips made;
  return made;
}

class RenderTest : public ::testing::Test {
 protected:
  fs::path out() const { return folder_ / "render.mp4"; }
  void render(const std::string& clip, double start, double end, Media::Progress progress = {}) {
    runUntilDone(Media::render(renderClips().file(clip), start, end, out(), Media::kHdPlan, std::move(progress)),
                 std::chrono::seconds(60));
  }
  test::TempFolder folder_;
};

TEST_F(RenderTest, TwoSecondsAt25FpsAreFiftyFramesLastingExactlyTwoSeconds) {
  render("clip.mp4", 2.0, 4.0);
  auto made = test::readClip(out());
  EXPECT_EQ(made.videoCodec, "h264");
  EXPECT_EQ(made.profile, "High");
  EXPECT_EQ(made.width, 64);
  EXPECT_EQ(made.height, 48);
  ASSERT_EQ(made.frames, 50);
  EXPECT_EQ(made.firstSeconds, 0.0);
  EXPECT_EQ(made.videoSeconds, 2.0);
  EXPECT_NEAR(made.lumas.front(), test::lumaOf(50), kLumaSlack);  // the frame at 2.0 s
  EXPECT_NEAR(made.lumas.back(), test::lumaOf(99), kLumaSlack);   // the frame at 3.96 s
  EXPECT_TRUE(made.moovFirst);
  ASSERT_TRUE(made.audio);
  EXPECT_EQ(made.audioCodec, "aac");
  EXPECT_EQ(made.sampleRate, 48000);
  EXPECT_EQ(made.channels, 2);
  EXPECT_EQ(made.audioSeconds, 2.0);  // the sound ends where the last frame ends
  EXPECT_NEAR(made.seconds, 2.0, 0.03);
}

// Where a clip's first picture lies in its own time: 0 in an MP4, near 1.4 s in an MPEG-TS.
double firstPictureOfClip(const std::string& clip) { return test::readClip(renderClips().file(clip)).firstSeconds; }

struct InStepCase {
  const char* name;
  const char* clip;
  double start;  // after the clip's first picture; the range lasts two seconds
};

// The tone starts 2.5 s after the first picture. In the MPEG-TS the range starts between two key
// frames, where a seek lands on a picture that cannot be decoded.
const InStepCase kInStepCases[] = {
    {"MP4", "late_tone.mp4", 2.0},
    {"MPEG-TS", "late_tone.ts", 2.2},
};

class RenderSoundInStepTest : public RenderTest, public ::testing::WithParamInterface<InStepCase> {};

// The sound is cut at the first frame's time, so it stays in step with the pictures.
TEST_P(RenderSoundInStepTest, TheSoundStaysInStepWithThePictures) {
  const auto& c = GetParam();
  double first = firstPictureOfClip(c.clip);
  render(c.clip, first + c.start, first + c.start + 2.0);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, 50);
  EXPECT_NEAR(made.lumas.front(), test::lumaOf(static_cast<int>(std::lround(c.start * 25))), kLumaSlack);
  auto samples = test::decodeMono(out());  // 24 kHz
  auto tone = static_cast<size_t>(std::lround((2.5 - c.start) * 24000));
  EXPECT_LT(test::peakIn(samples, 0, tone - 64), 0.01f);
  EXPECT_NEAR(static_cast<double>(test::firstAbove(samples, 0.05f)), static_cast<double>(tone), 64);
  EXPECT_NEAR(test::rmsIn(samples, tone + 1000, 47000), 0.5 / std::sqrt(2), 0.03);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderSoundInStepTest, ::testing::ValuesIn(kInStepCases), rowName<InStepCase>);

TEST_F(RenderTest, AStartJustAfterAFramesTimeStillStartsWithThatFrame) {
  render("clip.mp4", 2.00005, 3.0);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, 25);
  EXPECT_NEAR(made.lumas.front(), test::lumaOf(50), kLumaSlack);
}

TEST_F(RenderTest, ARangeBetweenFramesStartsOnTheNextFrame) {
  render("clip.mp4", 2.01, 3.0);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, 24);
  EXPECT_NEAR(made.lumas.front(), test::lumaOf(51), kLumaSlack);
  EXPECT_EQ(made.firstSeconds, 0.0);
}

TEST_F(RenderTest, NtscRateKeepsItsExactFrameLength) {
  render("ntsc.mp4", 1.0, 2.0);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, 30);  // frames 30 (1.001 s) to 59 (1.9686 s)
  EXPECT_DOUBLE_EQ(made.videoSeconds, 30 * 1001 / 30000.0);
  EXPECT_NEAR(made.lumas.front(), test::lumaOf(30), kLumaSlack);
}

TEST_F(RenderTest, AClipWithoutSoundGivesOnlyAVideoTrack) {
  render("silent.mp4", 0.5, 1.5);
  auto made = test::readClip(out());
  EXPECT_EQ(made.frames, 25);
  EXPECT_FALSE(made.audio);
  EXPECT_TRUE(made.moovFirst);
}

TEST_F(RenderTest, ARotatedClipKeepsItsTransformAndItsStoredSize) {
  auto source = test::readClip(renderClips().file("turned.mp4"));
  ASSERT_NE(source.rotation, 0);
  render("turned.mp4", 0.5, 1.5);
  auto made = test::readClip(out());
  EXPECT_EQ(made.rotation, source.rotation);
  EXPECT_EQ(made.width, 64);
  EXPECT_EQ(made.height, 48);
}

TEST_F(RenderTest, AnOddHeightIsEncodedOneRowShorter) {
  render("odd.mp4", 0, 1);
  auto made = test::readClip(out());
  EXPECT_EQ(made.width, 64);
  EXPECT_EQ(made.height, 48);
  EXPECT_EQ(made.frames, 25);
}

TEST_F(RenderTest, ProgressGrowsOnTheWorkerAndEndsAtExactlyOne) {
  std::mutex mutex;
  std::vector<double> fractions;
  std::vector<std::thread::id> threads;
  render("clip.mp4", 1.0, 2.0, [&](double f) {
    std::lock_guard lock(mutex);
    fractions.push_back(f);
    threads.push_back(std::this_thread::get_id());
  });
  ASSERT_EQ(fractions.size(), 26u);  // one a frame, then the end
  EXPECT_EQ(fractions.front(), 0.0);
  for (size_t i = 1; i + 1 < fractions.size(); ++i) {
    EXPECT_GT(fractions[i], fractions[i - 1]);
    EXPECT_LT(fractions[i], 1.0);
  }
  EXPECT_EQ(fractions.back(), 1.0);
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// The output is written aside and moved into place whole, so `to` never holds part of a clip.
TEST_F(RenderTest, NothingIsAtTheOutputUntilTheRenderIsWhole) {
  std::atomic<int> seenMidway{0};
  render("clip.mp4", 1.0, 2.0, [&](double f) {
    if (f < 1.0 && fs::exists(out())) ++seenMidway;
  });
  EXPECT_EQ(seenMidway, 0);
  EXPECT_EQ(test::readClip(out()).frames, 25);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

TEST_F(RenderTest, CancellingDuringTheFramesEndsWithCancelledAndNoFile) {
  std::atomic<bool> reached{false};
  std::atomic<bool> cancelSent{false};
  auto progress = [&](double) {
    reached = true;
    // Holds the worker until the task was cancelled, so the next frame sees it.
    for (int i = 0; i < 10000 && !cancelSent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto handle = start(Media::render(renderClips().file("clip.mp4"), 0, 4, out(), Media::kHdPlan, progress));
  ASSERT_TRUE(pumpUntil([&] { return reached || handle.done(); }, std::chrono::seconds(30)));
  handle.cancel();
  cancelSent = true;
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, std::chrono::seconds(30)));
  EXPECT_THROW(handle.result(), Cancelled);
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_TRUE(fs::is_empty(folder_.path()));
}

// Twenty seconds of busy pictures whose sound stops after one, with the movie header first so
// it can be read as it arrives. Past a short range the reader skips the rest without handing
// back a thing: the sound it waits for never comes.
fs::path makeLongClipWithShortSound(const fs::path& folder) {
  fs::path file = folder / "long.mp4";
  test::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=20", "-f", "lavfi", "-i",
                   "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "10", "-g", "12", "-c:a",
                   "aac", "-movflags", "+faststart", file.string()});
  return file;
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` into the pipe; false once its reader has gone.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

// A clip read as it arrives through a pipe. No media step opens a pipe (one would hold the step
// until a writer came), so the test opens this one itself, to hold the reader where it wants.
av::InputPtr openPipe(const fs::path& pipe) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, pipe.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open the pipe");
  av::InputPtr input(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) throw std::runtime_error("cannot read the pipe's tracks");
  return input;
}

// Renders 0 to 2 s of the clip in the pipe as Media::render renders a file, on the background
// pool, where the pipe is opened and closed again when the render ends.
Task<void> renderArriving(fs::path pipe, fs::path to) {
  auto work = [pipe = std::move(pipe), to = std::move(to)](const CancelToken& token) {
    Media::ClipSource clip(openPipe(pipe));
    Media::renderNow(clip, 0, 2, to, Media::kHdPlan, {}, token);
  };
  auto running = onBackground(std::move(work));
  co_await running;
}

TEST_F(RenderTest, CancellingWhileTheRestOfALongClipIsSkippedEndsWithCancelled) {
  test::TempFolder sources;
  std::string clip = bytesOf(makeLongClipWithShortSound(sources.path()));
  ASSERT_GT(clip.size(), 1000000u);
  // The clip arrives through a pipe: once four fifths of it went in, the reader has taken all but
  // what the pipe holds, so it is past the range's end and the sound's last packets (the muxer
  // leaves those near the file's middle) when the task is cancelled.
  fs::path pipe = sources.path() / "arriving.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> mostIn{false};
  std::atomic<bool> cancelSent{false};
  std::atomic<bool> restTaken{false};
  std::thread feeder([&] {
    UniqueFd fd(::open(pipe.c_str(), O_WRONLY));
    if (!fd) return;
    std::string_view bytes = clip;
    size_t most = bytes.size() / 5 * 4;
    bool open = writeAll(fd.get(), bytes.substr(0, most));
    mostIn = true;
    for (int i = 0; i < 30000 && !cancelSent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    restTaken = open && writeAll(fd.get(), bytes.substr(most));
  });
  auto handle = start(renderArriving(pipe, out()));
  bool mostReached = pumpUntil([&] { return mostIn || handle.done(); }, std::chrono::seconds(60));
  handle.cancel();
  cancelSent = true;
  bool ended = pumpUntil([&] { return handle.done(); }, std::chrono::seconds(60));
  // A render that failed before it opened the pipe leaves the feeder waiting for a reader.
  UniqueFd unblock(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));
  unblock = UniqueFd();
  feeder.join();
  ASSERT_TRUE(mostReached && ended);
  EXPECT_THROW(handle.result(), Cancelled);
  // The render stopped reading at the cancel rather than at the clip's end.
  EXPECT_FALSE(restTaken);
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_TRUE(fs::is_empty(folder_.path()));
}

struct RenderSeekCase {
  const char* name;
  const char* clip;
  int firstFrame;  // the range starts on this frame and lasts one second
};

// Key frames every 12 frames; the MPEG-TS clips have no index to find them by.
const RenderSeekCase kRenderSeekCases[] = {
    {"MP4 between key frames", "clip.mp4", 17},
    {"MPEG-TS just after a key frame", "clip.ts", 25},
    {"MPEG-TS between key frames", "clip.ts", 17},
    {"MPEG-TS just before a key frame", "clip.ts", 47},
    {"MPEG-TS on a key frame", "clip.ts", 36},
    {"MPEG-TS near its first picture", "clip.ts", 2},
    {"MPEG-TS stored out of order between key frames", "reordered.ts", 17},
    {"MPEG-TS stored out of order just before a key frame", "reordered.ts", 71},
};

class RenderSeekTest : public RenderTest, public ::testing::WithParamInterface<RenderSeekCase> {};

// Decoding must begin at or before the range's start, however far back the nearest key frame is,
// or pictures are lost from the start of the range.
TEST_P(RenderSeekTest, TheOutputBeginsOnTheFirstFrameOfTheRange) {
  const auto& c = GetParam();
  double start = firstPictureOfClip(c.clip) + c.firstFrame * 0.04;
  render(c.clip, start, start + 1.0);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, 25);
  EXPECT_EQ(made.firstSeconds, 0.0);
  EXPECT_DOUBLE_EQ(made.videoSeconds, 1.0);
  EXPECT_NEAR(made.lumas.front(), test::lumaOf(c.firstFrame), kLumaSlack);
  EXPECT_NEAR(made.lumas.back(), test::lumaOf(c.firstFrame + 24), kLumaSlack);
  ASSERT_TRUE(made.audio);
  EXPECT_NEAR(made.audioSeconds, made.videoSeconds, 1.0 / 48000);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderSeekTest, ::testing::ValuesIn(kRenderSeekCases), rowName<RenderSeekCase>);

struct JoinCase {
  const char* name;
  double overlap;  // how long before the first recording's end the second's times start
};

// Given an offset, the TS muxer starts the second recording's pictures with its sound, 0.023 s
// sooner than the first's: the shortest overlap steps back less than a tenth of a frame.
const JoinCase kJoinCases[] = {
    {"two frames back", 0.08},
    {"back to the first's start", 2.0},
    {"less than a frame back", 0.02},
};

class RenderJoinTest : public RenderTest, public ::testing::WithParamInterface<JoinCase> {};

// Two recordings joined with cat, the second's times starting before the first's end: the pictures
// stay in the order they were recorded, the second's follow on after the first's last, and the
// output is as long as the range.
TEST_P(RenderJoinTest, AClipWhoseTimesStepBackAtAJoinKeepsItsPicturesInOrder) {
  test::TempFolder sources;
  fs::path joined = sources.path() / "joined.ts";
  test::makeJoinedClip(joined, GetParam().overlap);
  double first = test::readClip(joined).firstSeconds;
  runUntilDone(Media::render(joined, first + 1.0, first + 3.0, out(), Media::kHdPlan), std::chrono::seconds(60));
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, 50);
  for (int i = 0; i < 50; ++i) EXPECT_NEAR(made.lumas[i], test::lumaOf(i < 25 ? 25 + i : i - 25), kLumaSlack) << i;
  EXPECT_DOUBLE_EQ(made.videoSeconds, 2.0);
  ASSERT_TRUE(made.audio);
  EXPECT_NEAR(made.audioSeconds, made.videoSeconds, 1.0 / 48000);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderJoinTest, ::testing::ValuesIn(kJoinCases), rowName<JoinCase>);

struct OutOfLineCase {
  const char* name;
  const char* clip;
  double start;    // after the clip's first picture
  double end;
  int frames;      // pictures in the output
  double seconds;  // the output's length, pictures and sound
  int firstFrame;  // the source's pictures shown first and last
  int lastFrame;
};

// The TS clips are 25 fps, their frame 113 the first at or after 4.5 s and frame 137 at 5.48 s;
// moved 0.05 s, frame 137 lies a quarter frame beyond its neighbour.
// In the Matroska clip frames 29, 39, ... repeat their predecessors' times.
const OutOfLineCase kOutOfLineCases[] = {
    {"one time 3 s back", "time_back.ts", 4.5, 6.5, 49, 2.0, 113, 162},
    {"one time 3 s ahead", "time_ahead.ts", 4.5, 6.5, 49, 2.0, 113, 162},
    {"one time back past the one before", "time_just_back.ts", 4.5, 6.5, 49, 2.0, 113, 162},
    {"one time ahead past the one after", "time_just_ahead.ts", 4.5, 6.5, 49, 2.0, 113, 162},
    {"the range's first time 3 s ahead", "first_time_ahead.ts", 4.5, 6.5, 49, 1.96, 114, 162},
    {"every tenth time repeated", "repeats.mkv", 1.0, 3.0, 45, 2.0, 25, 74},
};

class RenderOutOfLineTest : public RenderTest, public ::testing::WithParamInterface<OutOfLineCase> {};

// A damaged time is no join of two recordings: the picture is left out, the one before it lasts
// until the next, and the pictures after it stay at their own times, in step with their sound.
TEST_P(RenderOutOfLineTest, APictureWhoseTimeIsOutOfLineIsLeftOut) {
  const auto& c = GetParam();
  double first = firstPictureOfClip(c.clip);
  render(c.clip, first + c.start, first + c.end);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, c.frames);
  EXPECT_NEAR(made.lumas.front(), test::lumaOf(c.firstFrame), kLumaSlack);
  EXPECT_NEAR(made.lumas.back(), test::lumaOf(c.lastFrame), kLumaSlack);
  EXPECT_NEAR(test::shownVideoSeconds(out()), c.seconds, 1e-6);
  ASSERT_TRUE(made.audio);
  EXPECT_NEAR(made.audioSeconds, c.seconds, 1.0 / 48000);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderOutOfLineTest, ::testing::ValuesIn(kOutOfLineCases), rowName<OutOfLineCase>);

struct DamagedCase {
  const char* name;
  const char* container;
  const char* extension;
  std::vector<test::Damage> damage;
  uint32_t seed;
};

// The damage lies from 2.0 s to 3.3 s after the clip's first packets, and what it spoils ends by
// 3.7 s (one packet of an MPEG-TS carries 0.37 s of sound). The range runs from 1.5 s to 6.5 s.
const DamagedCase kDamagedCases[] = {
    {"MPEG-TS with damaged sound and pictures",
     "mpegts",
     ".ts",
     {{.sound = true, .packets = 2, .from = 2, .to = 3.3}, {.sound = false, .packets = 8, .from = 2, .to = 3.3}},
     1},
    {"MPEG-TS whose damaged packets lost their headers",
     "mpegts",
     ".ts",
     {{.sound = true, .packets = 3, .from = 2, .to = 3.3, .headers = true}},
     2},
    {"MP4 with one damaged sound packet", "mp4", ".mp4", {{.sound = true, .packets = 1, .from = 2, .to = 3.3}}, 1},
    // Its time lands past the range's end, where it must not end the sound.
    {"MPEG-TS with one sound packet's time 3 s ahead",
     "mpegts",
     ".ts",
     {{.sound = true, .packets = 1, .from = 4.5, .to = 4.9, .timeMovedBy = 3}},
     1},
    {"MPEG-TS whose sound is lost just before the range's end",
     "mpegts",
     ".ts",
     {{.sound = true, .packets = 1, .from = 6.2, .to = 6.5, .headers = true}},
     1},
    // Every picture from 6 s to the clip's end is refused: the one before stays to the range's end.
    {"MP4 whose pictures are damaged to its end",
     "mp4",
     ".mp4",
     {{.sound = false, .packets = 50, .from = 6, .to = 1e9}},
     1},
};

// Where the output's sound (at 24 kHz, as decodeMono gives it) is past what the damage spoiled, at
// 2.2 s: the beeps at 2.5, 3.5 and 4.5 s follow.
constexpr size_t kPastTheDamage = 52800;
// How far a beep may start from where the undamaged clip's render has it: AAC smears an onset over
// a few dozen samples, and a frame lost in the decoder takes the overlap of the next with it.
constexpr double kBeepSlack = 64;

class RenderDamagedTest : public RenderTest, public ::testing::WithParamInterface<DamagedCase> {};

// Packets that the decoders refuse, or that the demuxer loses, are skipped: the output holds the
// range's length in pictures and in sound, and the sound after the damage stays where the render of
// the undamaged clip has it, in step with the pictures.
TEST_P(RenderDamagedTest, SkipsTheDamageAndKeepsTheSoundInStep) {
  const auto& c = GetParam();
  test::TempFolder sources;
  fs::path clean = sources.path() / (std::string("clean") + c.extension);
  fs::path damaged = sources.path() / (std::string("damaged") + c.extension);
  test::makeBeepingClip(clean, {.container = c.container});
  test::damagePackets(clean, damaged, c.damage, c.seed);
  double first = test::readClip(clean).firstSeconds;
  fs::path reference = sources.path() / "reference.mp4";
  runUntilDone(Media::render(clean, first + 1.5, first + 6.5, reference, Media::kHdPlan), std::chrono::seconds(60));
  runUntilDone(Media::render(damaged, first + 1.5, first + 6.5, out(), Media::kHdPlan), std::chrono::seconds(60));
  auto made = test::readClip(out());
  EXPECT_NEAR(made.videoSeconds, 5.0, 0.04);
  ASSERT_TRUE(made.audio);
  EXPECT_NEAR(made.audioSeconds, 5.0, 0.04);
  auto beeps = test::beepOnsets(test::decodeMono(reference), kPastTheDamage);
  ASSERT_EQ(beeps.size(), 3u);
  auto samples = test::decodeMono(out());
  for (size_t beep : beeps) {
    EXPECT_NEAR(static_cast<double>(test::firstAbove(samples, 0.05f, beep - 2400)), static_cast<double>(beep),
                kBeepSlack);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, RenderDamagedTest, ::testing::ValuesIn(kDamagedCases), rowName<DamagedCase>);

struct PastTheEndCase {
  const char* name;
  const char* clip;
  double start;
  int frames;
  double seconds;
  int lastFrame;
  bool sound;
};

const PastTheEndCase kPastTheEndCases[] = {
    {"clip with sound", "clip.mp4", 4.0, 10, 0.4, 109, true},
    {"clip without sound", "silent.mp4", 2.0, 25, 1.0, 74, false},
};

class RenderPastTheEndTest : public RenderTest, public ::testing::WithParamInterface<PastTheEndCase> {};

TEST_P(RenderPastTheEndTest, ARangePastTheClipsEndKeepsTheFramesItHas) {
  const auto& c = GetParam();
  render(c.clip, c.start, 10.0);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, c.frames);
  EXPECT_DOUBLE_EQ(made.videoSeconds, c.seconds);
  EXPECT_NEAR(made.lumas.back(), test::lumaOf(c.lastFrame), kLumaSlack);
  EXPECT_EQ(made.audio, c.sound);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderPastTheEndTest, ::testing::ValuesIn(kPastTheEndCases),
                         rowName<PastTheEndCase>);

struct MixedRateCase {
  const char* name;
  double start;
  double end;
  int firstFrame;
  int lastFrame;
  int64_t ticks;  // the output's length in the clip's time scale of 600
};

// Frames 0 to 11 of the phone's clip last 25 ticks each, from time 0; frames 12 to 26 last 20
// ticks each, from tick 300.
const MixedRateCase kMixedRateCases[] = {
    {"within the longer frames", 0.1, 0.4, 3, 9, 250 - 75},
    {"across the change of rate", 0.2, 0.8, 5, 20, 480 - 125},
    {"to the clip's end", 0.6, 2.0, 15, 26, 600 - 360},
};

class RenderMixedRateTest : public RenderTest, public ::testing::WithParamInterface<MixedRateCase> {};

// Each frame lasts until the next one starts, so the output ends where its last frame ends, even
// though the file states no real length for any frame; the clip's last frame lasts as its
// shortest one does.
TEST_P(RenderMixedRateTest, AClipOfMixedFrameLengthsEndsWhereItsLastFrameEnds) {
  const auto& c = GetParam();
  render("phone.mp4", c.start, c.end);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, c.lastFrame - c.firstFrame + 1);
  EXPECT_NEAR(made.lumas.front(), test::lumaOf(c.firstFrame), kLumaSlack);
  EXPECT_NEAR(made.lumas.back(), test::lumaOf(c.lastFrame), kLumaSlack);
  EXPECT_DOUBLE_EQ(made.videoSeconds, c.ticks / 600.0);
  EXPECT_NEAR(made.audioSeconds, made.videoSeconds, 1.0 / 48000);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderMixedRateTest, ::testing::ValuesIn(kMixedRateCases),
                         rowName<MixedRateCase>);

struct LastingCase {
  const char* name;
  const char* clip;
  double start;  // after the clip's first picture
  double end;
  int frames;
  double seconds;       // the movie's length
  double soundSeconds;  // its sound's: no longer than the clip is read, to the range's end and its pad
  double lastLuma;
};

// The luma of makeClip's frame N once made full range, as an MJPEG clip holds it.
double fullRangeLumaOf(int frame) { return (test::lumaOf(frame) - 16) * 255 / 219; }

// FFmpeg states each reordered picture one frame long at the clip's fastest rate. In the first
// clip frame 59 (1.9667 s) is followed by frame 62 (2.0667 s); in the second, the pictures at 2.1
// and 2.3 s (frames 126 and 138 at 60 fps) by those at 2.2 and 2.4 s. The clip of one picture a
// second is read a frame, a second, past the range. In the screen recording the picture at 2.0 s
// (frame 120) lasts until the next one at 3.0 s.
// Where nothing certain follows: in the MOVs, 25 fps for 6 s, the decoder refuses frames 147 to
// 149 (5.88 s to the clip's end at 6.0 s), or 110 to 139 (4.4 s to 5.6 s), and the picture before
// them stands in as far as they reach, and no further than the range's end. In the first TS the
// times jump an hour ahead after frame 162 (6.48 s); in the second the first recording's pictures
// end 2.0 s after its first, with frame 49, and the second recording's clock starts 100 s after
// it. Those are breaks: the clip holds nothing between the two recordings, and the picture before
// the break lasts one frame, as it does alone. In the third TS the second recording starts 3 s
// after the first ends, within the line of lost pictures, which frame 49 stands in for up to the
// range's end. In the Matroska clip the times jump 100 s ahead after frame 99 (3.96 s), which
// times alone do not tell from a long picture: frame 99 lasts to the range's end.
const LastingCase kLastingCases[] = {
    {"two pictures left out after the last", "two_left_out.mp4", 1.0, 2.05, 30, 32.0 / 30, 32.0 / 30, test::lumaOf(59)},
    {"the range ending on the first of one picture every 0.1 s", "slowing.mp4", 1.0, 2.05, 61, 1.1, 1.1,
     test::lumaOf(120)},
    {"one picture every 0.1 s after 60 fps", "slowing.mp4", 1.0, 2.15, 62, 1.2, 1.2, test::lumaOf(126)},
    {"the range ending just after one such picture", "slowing.mp4", 1.0, 2.11, 62, 1.2, 1.16, test::lumaOf(126)},
    {"further into one picture every 0.1 s", "slowing.mp4", 1.0, 2.35, 64, 1.4, 1.4, test::lumaOf(138)},
    {"one picture a second", "second.mp4", 1.5, 2.5, 1, 1.0, 1.0, test::lumaOf(2)},
    {"one picture a second, the range over two", "second.mp4", 2.2, 3.3, 1, 1.0, 1.0, test::lumaOf(3)},
    {"a screen recording's long picture at the range's end", "screen.mp4", 0.5, 2.5, 32, 2.5, 2.05, test::lumaOf(120)},
    {"pictures refused to the clip's end, the range to its end", "lost_at_end.mov", 4.0, 6.0, 47, 2.0, 2.0,
     fullRangeLumaOf(146)},
    {"pictures refused to the clip's end, the range past it", "lost_at_end.mov", 4.0, 20, 47, 2.0, 2.0,
     fullRangeLumaOf(146)},
    {"pictures refused to the clip's end, the range far past it", "lost_at_end.mov", 4.0, 100, 47, 2.0, 2.0,
     fullRangeLumaOf(146)},
    {"pictures refused to the clip's end, the range ending among them", "lost_at_end.mov", 4.0, 5.9, 47, 1.9, 1.9,
     fullRangeLumaOf(146)},
    {"pictures refused across the range's end", "lost_within.mov", 4.0, 5.0, 10, 1.0, 1.0, fullRangeLumaOf(109)},
    {"times jumping an hour ahead after the last", "times_jump_ahead.ts", 4.5, 6.5, 50, 2.0, 2.0, test::lumaOf(162)},
    {"a range past a break in the recording", "break.ts", 1.08, 3.08, 23, 0.92, 0.92, test::lumaOf(49)},
    {"a range long past a break in the recording", "break.ts", 1.08, 18.6, 23, 0.92, 0.92, test::lumaOf(49)},
    {"a range across a break into the next recording", "break.ts", 1.08, 101, 23, 0.92, 0.92, test::lumaOf(49)},
    {"a range past a gap of 3 s in the recording", "gap.ts", 1.08, 3.08, 23, 2.0, 2.0, test::lumaOf(49)},
    {"a clock jumping 100 s ahead after the last, where clocks do not jump", "jump.mkv", 2.08, 5.08, 48, 3.0, 3.0,
     test::lumaOf(99)},
};

class RenderLastingTest : public RenderTest, public ::testing::WithParamInterface<LastingCase> {};

// The range's last picture lasts until the next one starts, past the range's end, whatever length
// the decoder states for it, and the movie ends there; but it stands in only for what the clip
// holds: refused pictures as far as their own times reach, not the stretch past the clip's end or
// across a break. The sound ends with the movie or where the clip is read, whichever comes first.
TEST_P(RenderLastingTest, TheLastPictureLastsUntilTheNextOneStarts) {
  const auto& c = GetParam();
  double first = firstPictureOfClip(c.clip);
  render(c.clip, first + c.start, first + c.end);
  auto made = test::readClip(out());
  ASSERT_EQ(made.frames, c.frames);
  EXPECT_NEAR(made.lumas.back(), c.lastLuma, kLumaSlack);
  EXPECT_NEAR(test::shownVideoSeconds(out()), c.seconds, 1e-6);
  ASSERT_TRUE(made.audio);
  // Where the clip's reading ends is counted in the pictures' ticks, which may fall within a sample.
  EXPECT_NEAR(made.audioSeconds, c.soundSeconds, 1.5 / 48000);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderLastingTest, ::testing::ValuesIn(kLastingCases), rowName<LastingCase>);

struct SoundChangeCase {
  const char* name;
  test::SoundShape first;
  test::SoundShape then;
};

const SoundChangeCase kSoundChangeCases[] = {
    {"stereo to mono", {44100, 2}, {44100, 1}},
    {"44.1 kHz to 48 kHz", {44100, 2}, {48000, 2}},
    {"mono at 48 kHz to stereo at 44.1 kHz", {48000, 1}, {44100, 2}},
};

// Stretches of the output's sound (at 24 kHz, as decodeMono gives it) on either side of the join
// at about 0.9 s, clear of the near-silence each half's encoder left at its ends.
constexpr std::pair<size_t, size_t> kBeforeTheJoin{1200, 20000};
constexpr std::pair<size_t, size_t> kAfterTheJoin{26000, 46800};

class RenderSoundChangeTest : public RenderTest, public ::testing::WithParamInterface<SoundChangeCase> {};

// A recording joined from two programmes stores its sound one way before the join and another way
// after it; the output's sound is 48 kHz stereo throughout, keeps the tone's pitch on both sides
// and lasts as long as the pictures.
TEST_P(RenderSoundChangeTest, ARangeAcrossAChangeInHowTheSoundIsStoredKeepsAllOfIt) {
  const auto& c = GetParam();
  test::TempFolder sources;
  fs::path joined = sources.path() / "joined.ts";
  test::makeClipWhoseSoundChanges(joined, c.first, c.then);
  // The frames from 2.50 s to 3.38 s, then from the join at 3.4 s to 4.48 s.
  runUntilDone(Media::render(joined, 2.5, 4.5, out(), Media::kHdPlan), std::chrono::seconds(60));
  auto made = test::readClip(out());
  EXPECT_EQ(made.frames, 23 + 28);
  ASSERT_TRUE(made.audio);
  EXPECT_EQ(made.sampleRate, 48000);
  EXPECT_EQ(made.channels, 2);
  EXPECT_NEAR(made.audioSeconds, made.videoSeconds, 1.0 / 48000);
  auto samples = test::decodeMono(out());
  for (auto [from, to] : {kBeforeTheJoin, kAfterTheJoin}) {
    EXPECT_GT(test::rmsIn(samples, from, to), 0.2) << "from sample " << from;
    EXPECT_NEAR(test::frequencyIn(samples, from, to), 440, 5) << "from sample " << from;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderSoundChangeTest, ::testing::ValuesIn(kSoundChangeCases),
                         rowName<SoundChangeCase>);

struct StatedRateCase {
  const char* name;
  const char* clip;
  const char* rate;
};

const StatedRateCase kStatedRateCases[] = {
    {"25 fps", "clip.mp4", "25/1"},
    {"NTSC rate", "ntsc.mp4", "30000/1001"},
};

class RenderStatedRateTest : public RenderTest, public ::testing::WithParamInterface<StatedRateCase> {};

// A player that reads the pictures' stream alone, without the MP4 around it, learns the clip's
// frame rate from the stream's own timing; the track keeps counting in the source's ticks.
TEST_P(RenderStatedRateTest, ThePicturesOwnTimingStatesTheClipsFrameRate) {
  const auto& c = GetParam();
  render(c.clip, 0.5, 1.5);
  auto made = test::readClip(out());
  EXPECT_EQ(made.statedRate, c.rate);
  EXPECT_EQ(made.timeScale, test::readClip(renderClips().file(c.clip)).timeScale);
  EXPECT_NE(made.timeScale, 0);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderStatedRateTest, ::testing::ValuesIn(kStatedRateCases),
                         rowName<StatedRateCase>);

struct ColourTagsCase {
  const char* name;
  const char* clip;
  test::PictureTags tags;  // as both the file and its H.264 stream state them
};

const ColourTagsCase kColourTagsCases[] = {
    {"untagged", "bars.mp4", {"unknown", "unknown", "unknown", "unknown", ""}},
    {"BT.709 video range", "bars_709.mp4", {"bt709", "bt709", "bt709", "tv", ""}},
    {"BT.709 full range", "bars_709_full.mp4", {"bt709", "bt709", "bt709", "pc", ""}},
};

class RenderColourTagsTest : public RenderTest, public ::testing::WithParamInterface<ColourTagsCase> {};

void expectTags(const test::PictureTags& got, const test::PictureTags& want, const char* where) {
  EXPECT_EQ(got.primaries, want.primaries) << where;
  EXPECT_EQ(got.transfer, want.transfer) << where;
  EXPECT_EQ(got.matrix, want.matrix) << where;
  EXPECT_EQ(got.range, want.range) << where;
  EXPECT_EQ(got.sampleAspect, want.sampleAspect) << where;
}

// A player reads the output by its tags, as the ffmpeg command line reads the source by its own:
// both show the same colours.
TEST_P(RenderColourTagsTest, TheOutputStatesTheSourcesColoursAndShowsThem) {
  const auto& c = GetParam();
  fs::path clip = renderClips().file(c.clip);
  render(c.clip, 0.2, 0.8);
  expectTags(test::pictureTags(out()), c.tags, "in the file");
  expectTags(test::h264Tags(out()), c.tags, "in the H.264 stream");
  auto source = folder_ / "source.png";
  auto rendered = folder_ / "rendered.png";
  test::runFfmpeg({"-ss", "0.2", "-i", clip.string(), "-frames:v", "1", source.string()});
  test::runFfmpeg({"-i", out().string(), "-frames:v", "1", rendered.string()});
  auto want = test::readRgb(source);
  auto got = test::readRgb(rendered);
  for (auto [x, y] : test::colourBarCentres()) {
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(got.at(x, y)[channel], want.at(x, y)[channel], 4) << "channel " << channel << " of the bar at " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, RenderColourTagsTest, ::testing::ValuesIn(kColourTagsCases),
                         rowName<ColourTagsCase>);

struct PixelShapeCase {
  const char* name;
  const char* clip;
  const char* sampleAspect;
};

const PixelShapeCase kPixelShapeCases[] = {
    {"DV for a 4:3 screen", "pal.dv", "16:15"},
    {"MPEG-2 for a 16:9 screen", "wide.mpg", "64:45"},
    {"square pixels", "clip.mp4", ""},
};

class RenderPixelShapeTest : public RenderTest, public ::testing::WithParamInterface<PixelShapeCase> {};

// The pictures keep their stored size, and players stretch them as they do the source's.
TEST_P(RenderPixelShapeTest, KeepsTheStoredSizeAndStatesThePixelsShape) {
  const auto& c = GetParam();
  double first = firstPictureOfClip(c.clip);
  render(c.clip, first + 0.2, first + 0.8);
  auto source = test::readClip(renderClips().file(c.clip));
  auto made = test::readClip(out());
  EXPECT_EQ(made.width, source.width);
  EXPECT_EQ(made.height, source.height);
  EXPECT_EQ(test::pictureTags(out()).sampleAspect, c.sampleAspect);
  EXPECT_EQ(test::h264Tags(out()).sampleAspect, c.sampleAspect);
}

INSTANTIATE_TEST_SUITE_P(Media, RenderPixelShapeTest, ::testing::ValuesIn(kPixelShapeCases),
                         rowName<PixelShapeCase>);

struct RenderPlanCase {
  const char* name;
  Media::Plan plan;
  const char* bitrate;  // as x264 states it, in kbit/s
};

const RenderPlanCase kRenderPlans[] = {
    {"HD plan", Media::kHdPlan, "bitrate=10000 "},
    {"UHD plan", Media::kUhdPlan, "bitrate=50000 "},
};

class RenderPlanTest : public RenderTest, public ::testing::WithParamInterface<RenderPlanCase> {};

TEST_P(RenderPlanTest, EncodesAtThePlansAverageBitRate) {
  const auto& c = GetParam();
  runUntilDone(Media::render(renderClips().file("silent.mp4"), 0, 1, out(), c.plan), std::chrono::seconds(60));
  auto made = test::readClip(out());
  EXPECT_NE(made.encoderOptions.find(c.bitrate), std::string::npos) << made.encoderOptions;
  EXPECT_NE(made.encoderOptions.find("rc=abr "), std::string::npos) << made.encoderOptions;
}

INSTANTIATE_TEST_SUITE_P(Media, RenderPlanTest, ::testing::ValuesIn(kRenderPlans), rowName<RenderPlanCase>);

struct FailureCase {
  const char* name;
  const char* clip;
  double start;
  double end;
  std::string_view code;
  const char* message;
  bool earlierFileStays;  // failures before the output is begun leave a file at `to` alone
  bool detailed = false;  // FFmpeg's reason comes along
};

const FailureCase kFailureCases[] = {
    {"empty range", "clip.mp4", 2, 2, code::kBadArgs, "The range to render is empty.", true},
    {"reversed range", "clip.mp4", 3, 2, code::kBadArgs, "The range to render is empty.", true},
    {"start not a number", "clip.mp4", kNotANumber, 2, code::kBadArgs, "The range to render is empty.", true},
    {"end not a number", "clip.mp4", 0, kNotANumber, code::kBadArgs, "The range to render is empty.", true},
    {"end at infinity", "clip.mp4", 0, kInfinite, code::kBadArgs, "The range to render is out of range.", true},
    {"start at minus infinity", "clip.mp4", -kInfinite, 1, code::kBadArgs, "The range to render is out of range.",
     true},
    {"end too far for any clip", "clip.mp4", 0, 1e300, code::kBadArgs, "The range to render is out of range.", true},
    {"audio only", "song.m4a", 0, 1, code::kRenderFailed, "This clip has no video.", true},
    {"start after the last frame", "clip.mp4", 5, 6, code::kRenderFailed,
     "There are no frames in that part of the clip.", false},
    {"start after the last frame of a clip without sound", "silent.mp4", 4, 5, code::kRenderFailed,
     "There are no frames in that part of the clip.", false},
    {"sound whose channels cannot be mixed to stereo", "many_channels.mov", 0, 1, code::kRenderFailed,
     "Brelvo couldn't read this clip.", false, true},
    {"pictures the decoder refuses, every one", "undecodable.mov", 0, 1, code::kRenderFailed,
     "Brelvo couldn't read this clip.", false, true},
    {"range between two frames", "clip.mp4", 2.01, 2.03, code::kRenderFailed,
     "There are no frames in that part of the clip.", false},
    {"range ending on the next frame", "clip.mp4", 2.01, 2.04, code::kRenderFailed,
     "There are no frames in that part of the clip.", false},
};

class RenderFailureTest : public RenderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RenderFailureTest, FailsWithTheRendersErrorAndLeavesNoNewFile) {
  const auto& c = GetParam();
  std::ofstream(out()) << "earlier";
  try {
    render(c.clip, c.start, c.end);
    ADD_FAILURE() << "the render succeeded";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.detail.has_value(), c.detailed);
  }
  if (c.earlierFileStays) {
    EXPECT_EQ(readWholeFile(out()), "earlier");
  } else {
    EXPECT_FALSE(fs::exists(out()));
  }
}

INSTANTIATE_TEST_SUITE_P(Media, RenderFailureTest, ::testing::ValuesIn(kFailureCases), rowName<FailureCase>);

// Such a claim would have the encoder reserve gigabytes for pictures no H.264 level holds.
TEST_F(RenderTest, PicturesLargerThanH264AllowsAreRefusedBeforeTheOutputIsTouched) {
  std::ofstream(out()) << "earlier";
  try {
    render("claims_huge.mov", 0, 1);
    ADD_FAILURE() << "the render succeeded";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, code::kRenderFailed);
    EXPECT_EQ(e.message, "Brelvo couldn't read this clip.");
  }
  EXPECT_EQ(readWholeFile(out()), "earlier");
}

// Lowers this process's largest file size while it lives; a write past it fails as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previousSignal_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousSignal_);
  }

 private:
  rlimit previous_{};
  void (*previousSignal_)(int);
};

TEST_F(RenderTest, AWriteFailingPartWayFailsTheRenderAndLeavesNoFile) {
  std::ofstream(out()) << "earlier";
  // The clips are made first: the limit would cut them short too.
  renderClips().file("clip.mp4");
  try {
    FileSizeLimit limit(16 << 10);
    render("clip.mp4", 0, 4);
    ADD_FAILURE() << "the render succeeded";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, code::kRenderFailed);
    EXPECT_EQ(e.message, "Brelvo couldn't write the clip.");
    EXPECT_TRUE(e.detail.has_value());
  }
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_TRUE(fs::is_empty(folder_.path()));
}

TEST_F(RenderTest, AFileThatIsNoMediaFailsWithTheLibrarysErrorAndTouchesNothing) {
  std::ofstream(out()) << "earlier";
  EXPECT_THROW(render("broken.mp4", 0, 1), MediaError);
  EXPECT_EQ(readWholeFile(out()), "earlier");
}

}  // namespace
}  // namespace bv
