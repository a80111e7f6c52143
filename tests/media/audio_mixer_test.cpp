#include "media/audio_mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/bv_error.h"
#include "base/file_text.h"
#include "base/main_queue.h"
#include "base/run_until_done.h"
#include "media/media_error.h"
#include "clip_fixtures.h"
#include "damaged_fixtures.h"
#include "media_fixtures.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using AudioMixer::Piece;
using nlohmann::json;
using test::rowName;

// AAC is lossy and its filters smear an onset over a few dozen samples.
constexpr int kOnsetSlack = 64;

class MixerTest : public ::testing::Test {
 protected:
  fs::path tone(const std::string& name, test::Tone tone) {
    fs::path file = folder_ / name;
    test::makeTone(file, tone);
    return file;
  }
  fs::path out() const { return folder_ / "mix.m4a"; }
  json mix(std::vector<Piece> pieces, double duration, AudioMixer::Progress progress = {}) {
    return runUntilDone(AudioMixer::mix(std::move(pieces), duration, out(), std::move(progress)),
                        std::chrono::seconds(60));
  }
  // The BVError a mixdown ends with; one that succeeds fails the test.
  BVError mixFailure(std::vector<Piece> pieces, double duration) {
    try {
      mix(std::move(pieces), duration);
    } catch (const BVError& e) {
      return e;
    }
    ADD_FAILURE() << "the mixdown succeeded";
    return BVError(code::kInternal, "");
  }
  test::TempFolder folder_;
};

TEST_F(MixerTest, PieceLandsAtItsTimelineFrameAfterSilence) {
  auto source = tone("a.wav", {.seconds = 3});
  auto result = mix({{2, 3, 1, 2, source, 0}}, 4);
  auto samples = test::decodeMono(out());
  ASSERT_GE(samples.size(), 96000u);
  EXPECT_LT(test::peakIn(samples, 0, 48000 - kOnsetSlack), 0.01f);
  EXPECT_NEAR(static_cast<double>(test::firstAbove(samples, 0.05f)), 48000, kOnsetSlack);
  EXPECT_NEAR(test::rmsIn(samples, 49000, 71000), 0.5 / std::sqrt(2), 0.02);
  EXPECT_LT(test::peakIn(samples, 72000 + kOnsetSlack, samples.size()), 0.01f);
  EXPECT_NEAR(result["peak"].get<double>(), 0.5, 0.02);
}

TEST_F(MixerTest, ResultDescribesTheFile) {
  // Noise leaves the encoder nothing to save, so the file reaches its bit rate.
  fs::path noise = folder_ / "noise.wav";
  test::runFfmpeg({"-f", "lavfi", "-i", "anoisesrc=d=3:a=0.5:r=48000", "-ac", "2", noise.string()});
  auto result = mix({{0, 2.5, 0, 2.5, noise, 0}}, 2.5);
  EXPECT_EQ(result["file"], out().string());
  EXPECT_EQ(result["seconds"], 2.5);
  EXPECT_EQ(result["bytes"], static_cast<int64_t>(fs::file_size(out())));
  EXPECT_GT(result["bytes"].get<int64_t>(), 0);
  auto facts = test::streamFacts(out());
  EXPECT_EQ(facts.codec, "aac");
  EXPECT_EQ(facts.rate, 24000);
  EXPECT_EQ(facts.channels, 1);
  EXPECT_NEAR(static_cast<double>(facts.bitRate), 48000, 8000);
}

struct LengthCase {
  const char* name;
  double pieceStart, pieceEnd;  // on the timeline; the source is 4 s long
  double duration;
  int64_t frames;
};

const LengthCase kLengthCases[] = {
    {"pieces cover the start only", 0, 3, 10.0, 240000},
    {"pieces run past the end", 0, 4, 2.0, 48000},
    {"rounds down below half a frame", 0, 1, 1.00002, 24000},
    {"rounds up above half a frame", 0, 1, 1.00003, 24001},
    {"not a multiple of the AAC frame", 0.5, 1, 0.7, 16800},
    {"piece starts after the end", 3, 4, 1.0, 24000},
};

class MixLengthTest : public MixerTest, public ::testing::WithParamInterface<LengthCase> {};

// The container states the exact length; a decoder's count could include AAC's padding.
TEST_P(MixLengthTest, ContainerHoldsExactlyTheProjectsFrames) {
  const auto& row = GetParam();
  auto source = tone("a.wav", {.seconds = 4});
  auto result = mix({{row.pieceStart, row.pieceEnd, 0, row.pieceEnd - row.pieceStart, source, 0}}, row.duration);
  EXPECT_EQ(test::streamFacts(out()).frames, row.frames);
  EXPECT_EQ(result["seconds"], static_cast<double>(row.frames) / 24000);
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, MixLengthTest, ::testing::ValuesIn(kLengthCases), rowName<LengthCase>);

TEST_F(MixerTest, GainScalesThePiece) {
  auto source = tone("a.wav", {.amplitude = 0.4, .seconds = 2});
  auto result = mix({{0, 1, 0, 1, source, -6.0206}, {1, 2, 1, 2, source, 6.0206}}, 2);
  auto samples = test::decodeMono(out());
  EXPECT_NEAR(test::rmsIn(samples, 2000, 22000), 0.2 / std::sqrt(2), 0.01);
  EXPECT_NEAR(test::rmsIn(samples, 26000, 46000), 0.8 / std::sqrt(2), 0.02);
  EXPECT_NEAR(result["peak"].get<double>(), 0.8, 0.03);
}

TEST_F(MixerTest, OverlappingPiecesSumAndPeakMayPassOne) {
  auto source = tone("a.wav", {.amplitude = 0.9, .seconds = 1});
  auto result = mix({{0, 1, 0, 1, source, 0}, {0, 1, 0, 1, source, 0}}, 1);
  EXPECT_GT(result["peak"].get<double>(), 1.6);
  EXPECT_GT(test::peakIn(test::decodeMono(out()), 0, 24000), 1.6f);
}

TEST_F(MixerTest, ChangedSpeedKeepsPitchAndFitsItsSpan) {
  auto source = tone("a.wav", {.frequency = 440, .seconds = 4});
  mix({{0, 1, 0, 2, source, 0}, {2, 4, 0, 1, source, 0}}, 4);
  auto samples = test::decodeMono(out());
  EXPECT_NEAR(test::frequencyIn(samples, 2400, 21600), 440, 15);
  EXPECT_LT(test::rmsIn(samples, 24000 + kOnsetSlack * 4, 48000 - kOnsetSlack), 0.01);
  EXPECT_NEAR(test::frequencyIn(samples, 50000, 94000), 440, 15);
  EXPECT_GT(test::rmsIn(samples, 50000, 94000), 0.25);
}

struct SpeedCase {
  const char* name;
  double t1;  // the piece plays source 0 to 1 s from timeline 1 s to t1
  size_t endFrame;
};

const SpeedCase kSpeedCases[] = {
    {"double speed", 1.5, 36000},
    {"half speed", 3, 72000},
    {"a third of the speed", 4, 96000},
    {"within half a millisecond is not stretched", 2.0004, 48000},
};

class SpeedTest : public MixerTest, public ::testing::WithParamInterface<SpeedCase> {};

// The stretch keeps the tone's pitch and fills the piece's span to its end; its overlapping
// windows fade only the last few milliseconds.
TEST_P(SpeedTest, FillsItsSpanAtThePitchOfTheSource) {
  const auto& row = GetParam();
  constexpr int kTailSlack = 300;
  auto source = tone("a.wav", {.frequency = 440, .seconds = 2});
  mix({{1, row.t1, 0, 1, source, 0}}, 5);
  auto samples = test::decodeMono(out());
  EXPECT_NEAR(static_cast<double>(test::firstAbove(samples, 0.1f)), 24000, kOnsetSlack);
  EXPECT_NEAR(static_cast<double>(test::lastAbove(samples, 0.1f)), static_cast<double>(row.endFrame), kTailSlack);
  EXPECT_NEAR(test::frequencyIn(samples, 25000, row.endFrame - 1000), 440, 15);
  EXPECT_NEAR(test::rmsIn(samples, 25000, row.endFrame - 1000), 0.5 / std::sqrt(2), 0.03);
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, SpeedTest, ::testing::ValuesIn(kSpeedCases), rowName<SpeedCase>);

TEST_F(MixerTest, MonoAndOtherRatesAreResampled) {
  auto source = tone("a.wav", {.frequency = 1000, .seconds = 1, .rate = 44100, .channels = 1});
  mix({{0, 1, 0, 1, source, 0}}, 1);
  auto samples = test::decodeMono(out());
  EXPECT_NEAR(test::frequencyIn(samples, 1000, 23000), 1000, 15);
  EXPECT_NEAR(test::rmsIn(samples, 1000, 23000), 0.5 / std::sqrt(2), 0.02);
}

struct SourceCase {
  const char* name;
  const char* file;
  int rate;
  int channels;
  std::vector<std::string> encoding;  // ffmpeg's output options
};

const SourceCase kSourceCases[] = {
    {"wav 5.1 16-bit", "a.wav", 48000, 6, {"-c:a", "pcm_s16le"}},
    {"wav mono 8-bit 44.1 kHz", "a.wav", 44100, 1, {"-c:a", "pcm_u8"}},
    {"mp3 with encoder delay", "a.mp3", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "192k"}},
    {"video with aac audio", "a.mp4", 48000, 2, {"-c:a", "aac", "-b:a", "192k"}},
    {"opus with pre-skip", "a.ogg", 48000, 2, {"-c:a", "libopus"}},
};

class SourceFormatTest : public MixerTest, public ::testing::WithParamInterface<SourceCase> {};

// Every channel carries the same tone, so the mono fold keeps its level; the piece's first
// source sample is the first the file presents, whatever the codec primes it with.
TEST_P(SourceFormatTest, FoldsToMonoAndLandsOnItsFrame) {
  const auto& row = GetParam();
  fs::path source = folder_ / row.file;
  std::string wave = "0.5*sin(2*PI*1000*t)";
  std::string channels = wave;
  for (int i = 1; i < row.channels; ++i) channels += "|" + wave;
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "aevalsrc=" + channels + ":s=" + std::to_string(row.rate) + ":d=2"};
  if (std::string(row.file) == "a.mp4") {
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=2", "-c:v", "mpeg4"});
  }
  args.insert(args.end(), row.encoding.begin(), row.encoding.end());
  args.push_back(source.string());
  test::runFfmpeg(args);
  mix({{1, 2, 0, 1, source, 0}}, 2);
  auto samples = test::decodeMono(out());
  EXPECT_LT(test::peakIn(samples, 0, 24000 - kOnsetSlack), 0.01f);
  EXPECT_NEAR(static_cast<double>(test::firstAbove(samples, 0.1f)), 24000, kOnsetSlack);
  EXPECT_NEAR(test::rmsIn(samples, 25000, 47000), 0.5 / std::sqrt(2), 0.03);
  EXPECT_NEAR(test::frequencyIn(samples, 25000, 47000), 1000, 15);
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, SourceFormatTest, ::testing::ValuesIn(kSourceCases), rowName<SourceCase>);

TEST_F(MixerTest, ProgressRisesOnTheWorkerAndEndsWithOne) {
  auto source = tone("a.wav", {.seconds = 2});
  std::mutex mutex;
  std::vector<double> seen;
  bool onMain = false;
  mix({{0, 2, 0, 2, source, 0}}, 2, [&](double f) {
    std::lock_guard lock(mutex);
    seen.push_back(f);
    onMain = onMain || isMainThread();
  });
  ASSERT_GE(seen.size(), 3u);
  EXPECT_FALSE(onMain);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0);
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_EQ(seen[seen.size() - 2], 1.0);  // the reading reached the end, then the closing call
}

TEST_F(MixerTest, ExistingFileIsReplaced) {
  std::ofstream(out()) << std::string(100000, 'x');
  auto source = tone("a.wav", {.seconds = 1});
  mix({{0, 1, 0, 1, source, 0}}, 1);
  EXPECT_EQ(test::streamFacts(out()).frames, 24000);
}

TEST_F(MixerTest, PiecesOutsideTheirFilesGiveSilence) {
  auto source = tone("a.wav", {.seconds = 1});
  auto result = mix({{0, 1, 5, 6, source, 0}}, 1);
  EXPECT_EQ(result["peak"], 0.0);
  EXPECT_EQ(test::peakIn(test::decodeMono(out()), 0, 24000), 0.0f);
}

struct RefusalCase {
  const char* name;
  double duration;
  const char* code;
  const char* message;
};

const RefusalCase kRefusalCases[] = {
    {"zero", 0, "NO_AUDIO", "This project is empty."},
    {"negative", -1, "NO_AUDIO", "This project is empty."},
    {"not a number", std::nan(""), "NO_AUDIO", "This project is empty."},
    {"infinite", std::numeric_limits<double>::infinity(), "BAD_ARGS", "The project's length is out of range."},
    {"beyond 64-bit frames", 1e300, "BAD_ARGS", "The project's length is out of range."},
};

class MixRefusalTest : public MixerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MixRefusalTest, RefusesBeforeTouchingTheFile) {
  const auto& row = GetParam();
  // The source is never made: a mixdown that opened it before refusing would fail otherwise.
  auto e = mixFailure({{0, 1, 0, 1, folder_ / "never-made.wav", 0}}, row.duration);
  EXPECT_EQ(e.code, row.code);
  EXPECT_EQ(e.message, row.message);
  EXPECT_FALSE(fs::exists(out()));
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, MixRefusalTest, ::testing::ValuesIn(kRefusalCases), rowName<RefusalCase>);

TEST_F(MixerTest, NoPiecesIsNoAudio) {
  auto e = mixFailure({}, 1);
  EXPECT_EQ(e.code, "NO_AUDIO");
  EXPECT_EQ(e.message, "This project has no audio to caption.");
}

TEST_F(MixerTest, FileWithoutAudioIsNoAudio) {
  fs::path video = folder_ / "picture.mp4";
  test::runFfmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-c:v", "mpeg4", video.string()});
  auto e = mixFailure({{0, 1, 0, 1, video, 0}}, 1);
  EXPECT_EQ(e.code, "NO_AUDIO");
  EXPECT_EQ(e.message, "This project has no audio to caption.");
}

// What the composition cannot open is the media library's own error, passed on unchanged.
TEST_F(MixerTest, CorruptFileFailsWithTheLibrarysError) {
  fs::path junk = folder_ / "junk.wav";
  std::ofstream(junk) << std::string(4096, '\x5a');
  EXPECT_THROW(mix({{0, 1, 0, 1, junk, 0}}, 1), MediaError);
}

TEST_F(MixerTest, FileGoneBeforeTheMixFailsWithTheLibrarysError) {
  EXPECT_THROW(mix({{0, 1, 0, 1, folder_ / "gone.wav", 0}}, 1), MediaError);
}

TEST_F(MixerTest, UnwritableOutputFailsWithTheLibrarysError) {
  auto source = tone("a.wav", {.seconds = 1});
  EXPECT_THROW(runUntilDone(AudioMixer::mix({{0, 1, 0, 1, source, 0}}, 1, folder_ / "no" / "such" / "mix.m4a")),
               MediaError);
}

// A source whose audio turns to garbage after its header: the decoder may conceal the damage;
// when it cannot, the mixdown fails as unreadable.
TEST_F(MixerTest, SourceCorruptAfterItsHeaderNeverCrashes) {
  fs::path good = folder_ / "good.mp3";
  test::runFfmpeg({"-f", "lavfi", "-i", "sine=d=2:r=48000", "-c:a", "libmp3lame", good.string()});
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (size_t i = bytes.size() / 3; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i * 31);
  fs::path broken = folder_ / "broken.mp3";
  std::ofstream(broken, std::ios::binary) << bytes;
  try {
    mix({{0, 2, 0, 2, broken, 0}}, 2);
    SUCCEED() << "the decoder concealed the damage";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "RENDER_FAILED");
    EXPECT_EQ(e.message, "Brelvo couldn't read this project's audio.");
    EXPECT_TRUE(e.detail.has_value());
  }
}

struct UndecodableCase {
  const char* name;
  double t0;  // of a one-second piece in a two-second project
  bool fails;
};

const UndecodableCase kUndecodableCases[] = {
    {"within the project", 0.5, true},
    {"after the project's end", 3, false},
};

class UndecodableSourceTest : public MixerTest, public ::testing::WithParamInterface<UndecodableCase> {};

// A WAV file whose format tag names no codec opens and lists its audio track, but cannot be
// decoded: only a piece that sounds within the project reads it.
TEST_P(UndecodableSourceTest, FailsOnlyWhereItSounds) {
  const auto& row = GetParam();
  auto source = tone("a.wav", {.seconds = 1});
  std::string bytes = readWholeFile(source).value();
  size_t format = bytes.find("fmt ");
  ASSERT_NE(format, std::string::npos);
  bytes[format + 8] = '\x34';
  bytes[format + 9] = '\x12';
  std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
  if (row.fails) {
    auto e = mixFailure({{row.t0, row.t0 + 1, 0, 1, source, 0}}, 2);
    EXPECT_EQ(e.code, "RENDER_FAILED");
    EXPECT_EQ(e.message, "Brelvo couldn't read this project's audio.");
  } else {
    auto result = mix({{row.t0, row.t0 + 1, 0, 1, source, 0}}, 2);
    EXPECT_EQ(result["peak"], 0.0);
    EXPECT_EQ(test::streamFacts(out()).frames, 48000);
  }
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, UndecodableSourceTest, ::testing::ValuesIn(kUndecodableCases),
                         rowName<UndecodableCase>);

struct DamagedSourceCase {
  const char* name;
  const char* container;
  const char* extension;
  std::vector<test::Damage> damage;
  uint32_t seed;
  double judgedFrom;  // where the piece the mixdown is judged by starts, after the source's first picture
};

// The piece plays the source from 1.5 s to 6.5 s after its first picture at the same times of the
// project. The damage lies from 2.0 s to 3.3 s, and what it spoils ends by 3.7 s (one packet of an
// MPEG-TS carries 0.37 s of sound). A program stream's piece starts where a seek lands on a packet
// whose first frame lies partly before it; a piece from 0.5 s does not seek.
const DamagedSourceCase kDamagedSourceCases[] = {
    {"MP4 with one damaged sound packet", "mp4", ".mp4", {{.sound = true, .packets = 1, .from = 2, .to = 3.3}}, 1,
     1.5},
    {"MPEG-TS with damaged sound", "mpegts", ".ts", {{.sound = true, .packets = 2, .from = 2, .to = 3.3}}, 1, 1.5},
    {"MPEG-TS whose damaged packets lost their headers",
     "mpegts",
     ".ts",
     {{.sound = true, .packets = 3, .from = 2, .to = 3.3, .headers = true}},
     2,
     1.5},
    {"MPEG-TS with one sound packet's time 3 s early",
     "mpegts",
     ".ts",
     {{.sound = true, .packets = 1, .from = 2, .to = 3.3, .timeMovedBy = -3}},
     1,
     1.5},
    {"MPEG-2 program stream with MP2 sound", "mpeg", ".mpg", {}, 0, 0.5},
    {"DVD-style program stream with AC-3 sound", "vob", ".vob", {}, 0, 0.5},
};

// Past what the damage spoiled, at 3.7 s of the project (at 24 kHz): the beeps at 4, 5 and 6 s follow.
constexpr size_t kPastTheDamage = 88800;

class DamagedSourceTest : public MixerTest, public ::testing::WithParamInterface<DamagedSourceCase> {};

// A packet the decoder refuses, or that the demuxer loses, is skipped and leaves silence; a packet
// whose time alone is damaged is heard in its place. The beeps after the damage sound at the
// frames where the undamaged source's mixdown has them.
TEST_P(DamagedSourceTest, SkipsTheDamageAndKeepsTheBeepsOnTheirFrames) {
  const auto& row = GetParam();
  fs::path clean = folder_ / (std::string("clean") + row.extension);
  fs::path damaged = folder_ / (std::string("damaged") + row.extension);
  test::makeBeepingClip(clean, {.container = row.container});
  if (row.damage.empty()) {
    fs::copy_file(clean, damaged);
  } else {
    test::damagePackets(clean, damaged, row.damage, row.seed);
  }
  double first = test::readClip(clean).firstSeconds;
  mix({{row.judgedFrom, 6.5, first + row.judgedFrom, first + 6.5, clean, 0}}, 7);
  auto beeps = test::beepOnsets(test::decodeMono(out()), kPastTheDamage);
  ASSERT_EQ(beeps.size(), 3u);
  mix({{1.5, 6.5, first + 1.5, first + 6.5, damaged, 0}}, 7);
  auto samples = test::decodeMono(out());
  for (size_t beep : beeps) {
    EXPECT_NEAR(static_cast<double>(test::firstAbove(samples, 0.05f, beep - 2400)), static_cast<double>(beep),
                kOnsetSlack);
  }
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, DamagedSourceTest, ::testing::ValuesIn(kDamagedSourceCases),
                         rowName<DamagedSourceCase>);

TEST_F(MixerTest, CancelStopsALongMixdownPromptly) {
  auto source = tone("a.wav", {.seconds = 2});
  std::vector<Piece> pieces;
  for (int i = 0; i < 1800; ++i) pieces.push_back({i * 2.0, i * 2.0 + 2, 0, 2, source, 0});
  std::atomic<double> reached{0};
  auto handle = start(AudioMixer::mix(pieces, 3600, out(), [&](double f) { reached = f; }));
  ASSERT_TRUE(pumpUntil([&] { return reached > 0 || handle.done(); }, std::chrono::seconds(30)));
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, std::chrono::seconds(30)));
  EXPECT_THROW(handle.result(), Cancelled);
  EXPECT_LT(reached.load(), 0.5);
  EXPECT_TRUE(fs::exists(out()));  // the partial file stays, as the page discards mixdowns itself
}

}  // namespace
}  // namespace bv
