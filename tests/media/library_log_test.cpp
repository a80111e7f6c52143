// Where the media library's own messages go when a damaged file makes it warn: to the system
// log, one line each, and never to the process's standard error; a warning the library repeats
// once a packet is told once with its count. Each damaged file is probed in a process of its
// own, with the system log captured. What is written of a stream of lines is tested apart.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "media/library_log.h"
#include "media_fixtures.h"
#include "support/preloaded_capture.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using test::rowName;

// `status` is the wait status g_spawn_sync fills in, so 0 means the probe exited normally with
// code 0.
struct ProbeOutput {
  int status = 0;
  std::string errors;                   // its standard error
  std::vector<std::string> systemLog;  // its syslog lines
};

// Probes the files one after the other in a process of its own.
ProbeOutput probeInAChild(const std::vector<fs::path>& files, const fs::path& log) {
  // The preloaded capture library takes the child's syslog lines and writes them to `log`, one per
  // line, which is read back below.
  gchar** environment = g_get_environ();
  environment = g_environ_setenv(environment, "LD_PRELOAD", BV_SYSLOG_CAPTURE_LIBRARY, TRUE);
  environment = g_environ_setenv(environment, "BV_SYSLOG_CAPTURE", log.c_str(), TRUE);
  // Replaces any sanitizer options the test itself runs with by the helper's, which are meant for
  // a process with a library preloaded.
  environment = g_environ_setenv(environment, "ASAN_OPTIONS", test::sanitizerOptionsWithPreload().c_str(), TRUE);
  std::vector<std::string> arguments = {BV_PROBE_CHILD};
  for (const fs::path& file : files) arguments.push_back(file.string());
  std::vector<char*> argv;
  // `argv` points into the strings of `arguments`, so `arguments` must stay unchanged and alive
  // until the spawn returns.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  gchar* errors = nullptr;
  ProbeOutput output;
  GError* error = nullptr;
  // Only the standard error is captured. Without G_SPAWN_SEARCH_PATH, BV_PROBE_CHILD is used as a
  // path and not looked up.
  bool ran = g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &errors,
                          &output.status, &error);
  // Freed before the check so that neither outcome leaks the environment. `error` is set only when
  // the spawn failed.
  g_strfreev(environment);
  if (!ran) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("the probe did not start: " + why);
  }
  // A child that wrote nothing may leave `errors` null, which is kept as the empty string the
  // tests expect.
  output.errors = errors ? errors : "";
  g_free(errors);
  // g_spawn_sync has waited for the child, so the log is complete here. A log that was never
  // created gives no lines.
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) output.systemLog.push_back(line);
  return output;
}

struct Damage {
  const char* name;
  // Makes the damaged file in the folder and returns it.
  std::function<fs::path(const fs::path& folder)> make;
  // False where the probe is expected to exit with a failure.
  bool probed;          // the probe describes the file despite the damage
  const char* message;  // one of the library's lines in the system log

  friend void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }
};

// Truncates in place, so the file's own header still states more data than is left.
fs::path cutShort(const fs::path& file, uintmax_t size) {
  fs::resize_file(file, size);
  return file;
}

// Each message is matched as a whole line, with the "Brelvo media: " prefix the library's lines
// get in the system log.
const Damage kDamages[] = {
    {"sixteen-bit tone cut short",
     [](const fs::path& folder) {
       test::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "pcm_s16le", (folder / "tone.wav").string()});
       return cutShort(folder / "tone.wav", 30000);
     },
     true, "Brelvo media: Estimating duration from bitrate, this may be inaccurate"},
    {"float tone cut short: a line written in two pieces",
     [](const fs::path& folder) {
       test::makeTone(folder / "tone.wav", test::Tone{});
       return cutShort(folder / "tone.wav", 30000);
     },
     true, "Brelvo media: Packet corrupt (stream = 0, dts = NOPTS)."},
    {"clip cut before its index",
     [](const fs::path& folder) {
       // The MP4 muxer writes its index (the moov atom) after the samples, so 3000 bytes keep the
       // start of the data and lose the index. The probe then cannot describe the file.
       test::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", (folder / "clip.m4a").string()});
       return cutShort(folder / "clip.m4a", 3000);
     },
     false, "Brelvo media: moov atom not found"},
};

class DamagedFile : public ::testing::TestWithParam<Damage> {
 protected:
  test::TempFolder folder_;
};

TEST_P(DamagedFile, WarnsInTheSystemLogOnly) {
  ProbeOutput output = probeInAChild({GetParam().make(folder_.path())}, folder_ / "log");
  // The status is compared only as success or failure; its exact value is printed when they
  // disagree.
  EXPECT_EQ(output.status == 0, GetParam().probed) << output.status;
  EXPECT_EQ(output.errors, "");
  EXPECT_NE(std::find(output.systemLog.begin(), output.systemLog.end(), GetParam().message), output.systemLog.end())
      << testing::PrintToString(output.systemLog);
  // Every captured line must carry the program's prefix, so no library line reaches the system log
  // untagged.
  for (const std::string& line : output.systemLog) EXPECT_TRUE(line.starts_with("Brelvo ")) << line;
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedFile, ::testing::ValuesIn(kDamages), rowName<Damage>);

// Ten seconds of sound in an MPEG-TS, where one in three of the sound's transport packets has its
// continuity counter moved on: the demuxer marks each packet of sound it is part of as corrupt
// and warns once a packet.
fs::path makeTransportStreamWithBrokenContinuity(const fs::path& folder) {
  // One in three of the sound's transport packets has its continuity counter (the low nibble of
  // byte 3) moved on by 5, modulo 16. The high nibble, with the scrambling and adaptation field
  // bits, stays. 0x100 is the PID the MPEG-TS muxer gives its first stream by default. The fixed
  // seed picks the same packets each run. random() is drawn only for sound packets with the sync
  // byte, because of the order of the conditions.
  const fs::path file = folder / "broken.ts";
  test::runFfmpeg({"-f", "lavfi", "-i", "sine=d=10", "-c:a", "aac", "-f", "mpegts", file.string()});
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  constexpr int kPacket = 188;
  constexpr int kSoundPid = 0x100;
  std::mt19937 random(38);
  char packet[kPacket];
  // The loop ends at the first read that fails, at the end of the file or at a partial last
  // packet.
  for (std::streamoff at = 0; bytes.seekg(at).read(packet, kPacket); at += kPacket) {
    const int pid = ((packet[1] & 0x1f) << 8) | static_cast<unsigned char>(packet[2]);
    if (packet[0] != 0x47 || pid != kSoundPid || random() % 3 != 0) continue;
    const char counter = static_cast<char>((packet[3] & 0xf0) | ((packet[3] + 5) & 0x0f));
    bytes.seekp(at + 3).write(&counter, 1);
  }
  return file;
}

TEST(RepeatedWarnings, AreToldOnceWithTheirCountAndTheNextWarningStillFollows) {
  test::TempFolder folder;
  const fs::path broken = makeTransportStreamWithBrokenContinuity(folder.path());
  test::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", (folder / "clip.m4a").string()});
  const fs::path cut = cutShort(folder / "clip.m4a", 3000);

  ProbeOutput output = probeInAChild({broken, cut}, folder / "log");
  EXPECT_EQ(output.errors, "");
  // `corrupt` matches only a warning with no count and `counted` only one with its count, so
  // `written` counts the warnings told plainly.
  const std::regex corrupt(R"(Brelvo media: Packet corrupt \(stream = 0, dts = [0-9]+\)\.)");
  const std::regex counted(R"(Brelvo media: Packet corrupt \(stream = 0, dts = [0-9]+\)\. \(([0-9]+) more like it\))");
  int written = 0;
  int64_t more = 0;
  size_t countAt = 0;
  // `countAt` ends at the last counted line, so the moov warning must follow every count.
  for (size_t i = 0; i < output.systemLog.size(); ++i) {
    std::smatch match;
    if (std::regex_match(output.systemLog[i], corrupt)) ++written;
    if (std::regex_match(output.systemLog[i], match, counted)) {
      more += std::stoll(match[1]);
      countAt = i;
    }
  }
  const std::string log = testing::PrintToString(output.systemLog);
  // Exactly one plain warning: each later repeat is folded into a count, and the counts total at
  // least 20 repeats.
  EXPECT_EQ(written, 1) << log;
  EXPECT_GE(more, 20) << log;
  auto next = std::find(output.systemLog.begin(), output.systemLog.end(), "Brelvo media: moov atom not found");
  ASSERT_NE(next, output.systemLog.end()) << log;
  EXPECT_GT(static_cast<size_t>(next - output.systemLog.begin()), countAt) << log;
  // At most four lines: the first warning, its count or counts, and the cut clip's warning.
  EXPECT_LE(output.systemLog.size(), 4u) << log;
}

// ---- what is written of a stream of lines ----

struct Masking {
  const char* name;
  const char* line;
  const char* masked;

  friend void PrintTo(const Masking& m, std::ostream* os) { *os << m.name; }
};

// Each run of digits becomes one mark, and hex digits count after "0x". Signs, dots and the x of
// "0x" stay, so "-29.97" gives "-#.#" and "0x" alone gives "#x". Digits inside words are masked
// too.
const Masking kMaskings[] = {
    {"numbers", "Packet corrupt (stream = 0, dts = 126000).", "Packet corrupt (stream = #, dts = #)."},
    {"an address", "[mpegts @ 0x55d1ab3f] error", "[mpegts @ #] error"},
    {"a fraction and a sign", "rate -29.97 fps", "rate -#.# fps"},
    {"hex without its digits stays", "0x and 0xg", "#x and #xg"},
    {"words with digits", "h264 at level 4", "h# at level #"},
};

class MaskedLine : public ::testing::TestWithParam<Masking> {};

TEST_P(MaskedLine, HasEachNumberAsOneMark) {
  std::string masked;
  Media::maskNumbers(GetParam().line, masked);
  EXPECT_EQ(masked, GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(Rows, MaskedLine, ::testing::ValuesIn(kMaskings), rowName<Masking>);

// A line that comes at a time, in seconds from the start, or a flush: "(job end)" as the budget
// allows, "(exit)" whatever the budget.
struct Arrival {
  double at;
  const char* line;
};

struct Throttling {
  const char* name;
  std::vector<Arrival> arrivals;
  std::vector<std::string> written;
  // How many lines may be written before lines start being left out.
  int64_t burst = 30;

  friend void PrintTo(const Throttling& t, std::ostream* os) { *os << t.name; }
};

// Worked row, "lines over the budget": with a burst of 2, a and b are written. Then c, d, e and f
// are left out. At 4 s the budget allows one more line, so the count "4 more lines left out" is
// told and g follows it.
const Throttling kThrottlings[] = {
    {"repeats are told with their count before the next line",
     {{0, "M: dts = 1"}, {0, "M: dts = 2"}, {0, "M: dts = 3"}, {0, "M: other"}},
     {"M: dts = 1", "M: dts = 3 (2 more like it)", "M: other"}},
    {"a line said again after another is no repeat",
     {{0, "M: one"}, {0, "M: two"}, {0, "M: one"}},
     {"M: one", "M: two", "M: one"}},
    {"lines of other addresses repeat",
     {{0, "M: [ts @ 0x55d1ab] bad"}, {0, "M: [ts @ 0x7f00c2] bad"}, {0, "(exit)"}},
     {"M: [ts @ 0x55d1ab] bad", "M: [ts @ 0x7f00c2] bad (1 more like it)"}},
    {"repeats still counted are told as a job ends, once",
     {{0, "M: dts = 1"}, {0, "M: dts = 2"}, {0, "(job end)"}, {0, "(job end)"}},
     {"M: dts = 1", "M: dts = 2 (1 more like it)"}},
    {"repeats over the budget as a job ends join the lines left out",
     {{0, "M: a"}, {0, "M: b 1"}, {0, "M: b 2"}, {0, "(job end)"}, {0, "(exit)"}},
     {"M: a", "M: b 1", "M: 1 more line left out"},
     2},
    {"repeats going on are told once a minute",
     {{0, "M: dts = 1"}, {1, "M: dts = 2"}, {30, "M: dts = 3"}, {61, "M: dts = 4"}, {62, "M: dts = 5"}},
     {"M: dts = 1", "M: dts = 4 (3 more like it)"}},
    {"lines over the budget are counted and told once it allows one more with them",
     {{0, "M: a"}, {0, "M: b"}, {0, "M: c"}, {0, "M: d"}, {1, "M: e"}, {2, "M: f"}, {4, "M: g"}},
     {"M: a", "M: b", "M: 4 more lines left out", "M: g"},
     2},
    {"a count of repeats over the budget joins the lines left out",
     {{0, "M: a"}, {0, "M: b 1"}, {0, "M: b 2"}, {0, "M: b 3"}, {0, "M: c"}, {4, "M: d"}},
     {"M: a", "M: b 1", "M: 3 more lines left out", "M: d"},
     2},
    {"the process's end tells the counts whatever the budget",
     {{0, "M: a"}, {0, "M: b"}, {0, "M: c 1"}, {0, "M: c 2"}, {0, "(exit)"}},
     {"M: a", "M: b", "M: 1 more line left out", "M: c 2 (1 more like it)"},
     2},
};

class ThrottledLines : public ::testing::TestWithParam<Throttling> {};

TEST_P(ThrottledLines, AreWrittenAsTheBudgetAndTheRepeatsAllow) {
  using Clock = Media::LogThrottle::Clock;
  std::vector<std::string> written;
  Media::LogThrottle::Options options;
  options.burst = GetParam().burst;
  // "M: " is the prefix the rows' lines carry, and 512 is the length limit, long enough that no
  // row is cut.
  Media::LogThrottle throttle("M: ", 512, options, [&](std::string_view line) { written.emplace_back(line); });
  const Clock::time_point start = Clock::now();
  for (const Arrival& arrival : GetParam().arrivals) {
    // Times are built from one start, so the rows do not depend on how much real time passes.
    const auto now = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(arrival.at));
    const std::string line = arrival.line;
    if (line == "(job end)" || line == "(exit)") {
      // Only "(exit)" passes true, telling counts whatever the budget. "(job end)" tells them only
      // as the budget allows.
      throttle.flush(now, line == "(exit)");
    } else {
      throttle.take(line, now);
    }
  }
  EXPECT_EQ(written, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Rows, ThrottledLines, ::testing::ValuesIn(kThrottlings), rowName<Throttling>);

// Worked numbers: the line is 65 characters, so with a limit of 40 the first copy is cut to 40. "
// (1 more like it)" is 17 characters, so the repeat is cut to 23 before its count, keeping the
// total at 40.
TEST(LogThrottle, ACountToldOfALineAtTheLengthLimitKeepsWithinIt) {
  std::vector<std::string> written;
  Media::LogThrottle throttle("M: ", 40, {}, [&](std::string_view line) { written.emplace_back(line); });
  const std::string longLine = "M: " + std::string(60, 'x') + " 1";
  const auto now = Media::LogThrottle::Clock::now();
  throttle.take(longLine, now);
  throttle.take(longLine, now);
  throttle.flush(now, true);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], longLine.substr(0, 40));
  EXPECT_EQ(written[1], longLine.substr(0, 40 - 17) + " (1 more like it)");
}

}  // namespace
}  // namespace bv
