/*
 * Tests the Files helpers: safeName cleans a title into one file name, unique picks the first free
 * name in a folder, fittedName keeps a name within 255 bytes, inside checks that a path lies below
 * a folder, and stamp and srt write SRT subtitles. Most tests are tables; unique and the folder
 * tests use real temporary folders, and the SRT read-back runs an external ffmpeg on the written
 * file. FoldersTest points the roots at a temporary tree in SetUp and puts them back in TearDown,
 * so no test leaves the override behind.
 */
#include "finalcut/files.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "base/glib_ptr.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using test::rowName;

// Joins piece times times; zero or fewer times gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// --- safeName

struct SafeNameCase {
  const char* name;
  // nullopt stands for no name at all, which is different from an empty one; both give the
  // fallback.
  std::optional<std::string> input;
  std::string fallback;
  std::string want;
};

// One user-perceived character each: a family emoji of five code points, an accented letter of two.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
// Each family is 4+3+4+3+4 = 18 bytes and each accented letter 1+2 = 3 bytes, which drives the
// byte limits below.
const std::string kAcuteE = "e\u0301";

// Names are cut to 80 user-perceived characters first, then to 255 bytes in whole characters: 79
// letters plus one family already make 80, so "bc" goes; 14 families are 252 bytes, and a
// fifteenth would pass 255; 63 four-byte letters are 252 bytes. A space left at the cut is not
// trimmed, and the fallback is used as given.
const SafeNameCase kSafeNameCases[] = {
    {"missing", std::nullopt, "Brelvo", "Brelvo"},
    {"empty", "", "Brelvo", "Brelvo"},
    {"only spaces", "   ", "Brelvo", "Brelvo"},
    {"only slashes", "///", "Brelvo", "Brelvo"},
    {"caller fallback", " / ", "Captions", "Captions"},
    {"fallback not sanitised", "", "a/b", "a/b"},
    {"separators become spaces", "a/b:c", "Brelvo", "a b c"},
    {"every forbidden character", "a\\b*c?d\"e<f>g|h", "Brelvo", "a b c d e f g h"},
    {"whitespace runs", "  Intro\t\n take  2 ", "Brelvo", "Intro take 2"},
    {"control character", std::string("one\x01two"), "Brelvo", "one two"},
    {"nul character", std::string("one\0two", 7), "Brelvo", "one two"},
    {"control run and space", std::string("a\x02\x03 b"), "Brelvo", "a b"},
    {"unicode separators", "a\u00A0\u2003b\u2028c", "Brelvo", "a b c"},
    {"leading dot kept", ".hidden", "Brelvo", ".hidden"},
    {"extension kept", "talk.final.srt", "Brelvo", "talk.final.srt"},
    {"cut to 80", repeat("x", 100), "Brelvo", repeat("x", 80)},
    {"emoji counts once", repeat("a", 79) + kFamily + "bc", "Brelvo", repeat("a", 79) + kFamily},
    {"combining mark counts once", repeat(kAcuteE, 81), "Brelvo", repeat(kAcuteE, 80)},
    {"space after cut stays", repeat("a", 79) + " bbbb", "Brelvo", repeat("a", 79) + " "},
    // 80 families are 1,440 bytes; a file name holds 255.
    {"cut to the name limit in whole characters", repeat(kFamily, 80), "Brelvo",
     repeat(kFamily, 14)},
    {"four-byte letters cut to the name limit", repeat("\U00010348", 80), "Brelvo",
     repeat("\U00010348", 63)},
};

class SafeNameTest : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(SafeNameTest, Sanitises) {
  const auto& c = GetParam();
  std::optional<std::string_view> input;
  // Points a string_view into the row's string, which lives in the static table for the whole
  // test.
  if (c.input) input = *c.input;
  EXPECT_EQ(Files::safeName(input, c.fallback), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, SafeNameTest, ::testing::ValuesIn(kSafeNameCases),
                         rowName<SafeNameCase>);

TEST(SafeNameDefault, FallbackIsBrelvo) { EXPECT_EQ(Files::safeName(std::nullopt), "Brelvo"); }

// --- unique

struct UniqueCase {
  const char* name;
  // Each entry is created in the folder before unique is called.
  std::vector<std::string> present;  // a trailing slash makes a folder
  std::string base;
  std::string ext;
  std::string want;
};

// Slashes and NULs each become one space, with no joining of runs: "a\0/b" gives "a  b". A name
// equal to "." or ".." gets a number, so "." with an empty extension, which would make "..", gives
// ". 2.". A 300-byte base with ".srt" keeps 251 bytes (251+4 = 255), and with " 2.srt" keeps 249.
// Families keep 13, as 251/18 rounds down to 13; accented letters keep 82 before ".fcpxml", as
// 248/3 rounds down to 82.
const UniqueCase kUniqueCases[] = {
    {"empty folder", {}, "Talk", "srt", "Talk.srt"},
    {"taken once", {"Talk.srt"}, "Talk", "srt", "Talk 2.srt"},
    {"taken twice", {"Talk.srt", "Talk 2.srt"}, "Talk", "srt", "Talk 3.srt"},
    {"folder counts as taken", {"Talk.srt/"}, "Talk", "srt", "Talk 2.srt"},
    {"first gap wins", {"Talk.srt", "Talk 3.srt"}, "Talk", "srt", "Talk 2.srt"},
    {"other extension free", {"Talk.srt"}, "Talk", "fcpxml", "Talk.fcpxml"},
    {"empty extension keeps dot", {}, "Talk", "", "Talk."},
    // Whatever the base and the extension hold, the name is one entry of the folder.
    {"slash inside the base", {}, "a/b", "srt", "a b.srt"},
    {"base from the root", {}, "/etc/passwd", "srt", " etc passwd.srt"},
    {"base climbing out", {}, "../../x", "srt", ".. .. x.srt"},
    {"base of a slash only", {}, "/", "srt", " .srt"},
    {"slash in the extension", {}, "Talk", "/../x", "Talk. .. x"},
    {"nul in the base", {}, std::string("a\0/b", 4), "srt", "a  b.srt"},
    {"taken name with a slash", {"a b.srt"}, "a/b", "srt", "a b 2.srt"},
    {"base making the parent", {}, ".", "", ". 2."},
    {"nothing making the folder itself", {}, "", "", " 2."},
    {"extension making the parent", {}, "", ".", " 2.."},
    {"three dots are a name", {}, "..", "", "..."},
    // A name holds 255 bytes: the base gives way, in whole characters, to what follows it.
    {"long base cut to fit", {}, repeat("x", 300), "srt", repeat("x", 251) + ".srt"},
    {"number cuts the base further", {repeat("x", 251) + ".srt"}, repeat("x", 300), "srt",
     repeat("x", 249) + " 2.srt"},
    {"long base of families", {}, repeat(kFamily, 80), "srt", repeat(kFamily, 13) + ".srt"},
    {"combining marks stay on their letter", {}, repeat(kAcuteE, 100), "fcpxml",
     repeat(kAcuteE, 82) + ".fcpxml"},
};

class UniqueTest : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(UniqueTest, PicksTheFirstFreeName) {
  const auto& c = GetParam();
  test::TempFolder folder;
  for (const auto& entry : c.present) {
    if (entry.ends_with('/')) {
      // A trailing slash marks a folder; it is removed before the folder is made.
      fs::create_directory(folder.path() / entry.substr(0, entry.size() - 1));
    } else {
      std::ofstream(folder.path() / entry) << "x";
    }
  }
  fs::path chosen = Files::unique(folder.path(), c.base, c.ext);
  EXPECT_EQ(chosen, folder.path() / c.want);
  // Whatever the base held, the chosen path must still lie inside the folder.
  EXPECT_TRUE(Files::inside(folder.path(), chosen)) << chosen;
}

INSTANTIATE_TEST_SUITE_P(Table, UniqueTest, ::testing::ValuesIn(kUniqueCases), rowName<UniqueCase>);

// --- fittedName

struct FittedCase {
  const char* name;
  // Only stem is cut; before and after are kept whole.
  std::string before;
  std::string stem;
  std::string after;
  std::string want;

  friend void PrintTo(const FittedCase& c, std::ostream* os) { *os << c.name; }
};

// "a" plus 250 b plus "cccc" is exactly 255 bytes, so one more b is dropped. é is 2 bytes:
// (255-4)/2 rounds down to 125. Families: (255-4-4)/18 rounds down to 13. Bytes that do not form
// UTF-8 are cut one byte at a time, keeping 251.
const FittedCase kFittedCases[] = {
    {"short name unchanged", "Brelvo_", "Take 2", "_1.mp4", "Brelvo_Take 2_1.mp4"},
    {"exactly the limit", "a", repeat("b", 250), "cccc", "a" + repeat("b", 250) + "cccc"},
    {"one byte past", "a", repeat("b", 251), "cccc", "a" + repeat("b", 250) + "cccc"},
    {"never inside a sequence", "", repeat("\u00e9", 200), ".mp4", repeat("\u00e9", 125) + ".mp4"},
    {"never inside a character", "pre_", repeat(kFamily, 20), ".mp4",
     "pre_" + repeat(kFamily, 13) + ".mp4"},
    {"bytes that are not UTF-8 are cut too", "", repeat("\xe9", 300), ".mov",
     repeat("\xe9", 251) + ".mov"},
};

class FittedNameTest : public ::testing::TestWithParam<FittedCase> {};

TEST_P(FittedNameTest, KeepsTheWholeWithinTheNameLimit) {
  const auto& c = GetParam();
  std::string fitted = Files::fittedName(c.before, c.stem, c.after);
  EXPECT_EQ(fitted, c.want);
  EXPECT_LE(fitted.size(), 255u);
}

INSTANTIATE_TEST_SUITE_P(Table, FittedNameTest, ::testing::ValuesIn(kFittedCases),
                         rowName<FittedCase>);

// A folder that is not there yet has no "." or ".." entries to find taken.
TEST(UniqueMissingFolder, DotNamesAreNeverChosen) {
  test::TempFolder root;
  fs::path folder = root.path() / "not yet";
  // The folder is never created here, so only the name itself can make these choices.
  EXPECT_EQ(Files::unique(folder, ".", ""), folder / ". 2.");
  EXPECT_EQ(Files::unique(folder, "", ""), folder / " 2.");
}

TEST(UniqueLink, ABrokenLinkCountsAsTaken) {
  test::TempFolder folder;
  // std::filesystem::exists follows the link and would call this name free, so the entry itself
  // must be what counts as taken.
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "Talk.srt");
  EXPECT_EQ(Files::unique(folder.path(), "Talk", "srt"), folder.path() / "Talk 2.srt");
}

// --- inside

struct InsideCase {
  const char* name;
  const char* folder;
  const char* candidate;
  bool want;
};

// None of these paths need exist. ".." removes the component before it, so "/tmp/x/../Brelvo" is
// "/tmp/Brelvo". The folder itself, written any way, is not inside it, and "Brelvo2" is not inside
// "Brelvo", so whole components are compared rather than string prefixes. The comparison is
// case-sensitive.
const InsideCase kInsideCases[] = {
    {"file", "/tmp/Brelvo", "/tmp/Brelvo/mix.m4a", true},
    {"nested file", "/tmp/Brelvo", "/tmp/Brelvo/a/b/mix.m4a", true},
    {"folder itself", "/tmp/Brelvo", "/tmp/Brelvo", false},
    {"folder with trailing slash", "/tmp/Brelvo", "/tmp/Brelvo/", false},
    {"folder with dot", "/tmp/Brelvo", "/tmp/Brelvo/.", false},
    {"back in through dotdot", "/tmp/Brelvo", "/tmp/Brelvo/../Brelvo/mix.m4a", true},
    {"out through dotdot", "/tmp/Brelvo", "/tmp/Brelvo/../secret.txt", false},
    {"out from deeper", "/tmp/Brelvo", "/tmp/Brelvo/a/../../etc/passwd", false},
    {"up to folder itself", "/tmp/Brelvo", "/tmp/Brelvo/a/..", false},
    {"sibling sharing prefix", "/tmp/Brelvo", "/tmp/Brelvo2/mix.m4a", false},
    {"sibling as folder name", "/tmp/Brelvo", "/tmp/Brelvo2", false},
    {"double slashes", "/tmp/Brelvo", "/tmp//Brelvo//mix.m4a", true},
    {"case differs", "/tmp/Brelvo", "/tmp/brelvo/mix.m4a", false},
    {"parent folder", "/tmp/Brelvo", "/tmp", false},
    {"folder given with trailing slash", "/tmp/Brelvo/", "/tmp/Brelvo/mix.m4a", true},
    {"folder given with dotdot", "/tmp/x/../Brelvo", "/tmp/Brelvo/mix.m4a", true},
    {"empty candidate", "/tmp/Brelvo", "", false},
};

class InsideTest : public ::testing::TestWithParam<InsideCase> {};

TEST_P(InsideTest, ComparesStandardisedPaths) {
  const auto& c = GetParam();
  EXPECT_EQ(Files::inside(c.folder, c.candidate), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, InsideTest, ::testing::ValuesIn(kInsideCases), rowName<InsideCase>);

// --- stamp and srt

struct StampCase {
  const char* name;
  double seconds;
  const char* want;
};

const StampCase kStampCases[] = {
    {"zero", 0.0, "00:00:00,000"},
    {"half up", 0.0625, "00:00:00,063"},
    {"half millisecond", 0.0005, "00:00:00,001"},
    {"just under half", 0.0004999, "00:00:00,000"},
    {"carries into minute", 59.9996, "00:01:00,000"},
    {"hours minutes seconds", 3723.004, "01:02:03,004"},
    {"negative", -3.0, "00:00:00,000"},
    {"negative zero", -0.0, "00:00:00,000"},
    {"not a number", std::nan(""), "00:00:00,000"},
    {"negative infinity", -std::numeric_limits<double>::infinity(), "00:00:00,000"},
    {"last two digit hour", 359999.999, "99:59:59,999"},
    {"hundred hours", 360000.0, "100:00:00,000"},
    // Past the 64-bit millisecond range the count stays at its largest value.
    {"infinity", std::numeric_limits<double>::infinity(), "2562047788015:12:55,807"},
    {"huge", 1e300, "2562047788015:12:55,807"},
};

class StampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampTest, Formats) { EXPECT_EQ(Files::stamp(GetParam().seconds), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Table, StampTest, ::testing::ValuesIn(kStampCases), rowName<StampCase>);

struct SrtCase {
  const char* name;
  std::vector<Files::Cue> cues;
  const char* want;
};

// Cues are numbered from 1, each followed by its stamps and text, with one empty line between
// cues; times are kept even when the end comes first. In the text, carriage returns become line
// feeds, lines that are empty or only white space are dropped, NUL is dropped, and the joiner goes
// before each ">" that follows "--", as in "--->" and "-->-->". Empty text still writes one empty
// line.
const SrtCase kSrtCases[] = {
    {"no cues", {}, ""},
    {"one cue", {{1.5, 3.0, "Hello"}}, "1\n00:00:01,500 --> 00:00:03,000\nHello\n"},
    {"two cues, text as given",
     {{0, 1, "Line one\nline <i>two</i>"}, {2, 3.25, ""}},
     "1\n00:00:00,000 --> 00:00:01,000\nLine one\nline <i>two</i>\n"
     "\n"
     "2\n00:00:02,000 --> 00:00:03,250\n\n"},
    {"end before start kept", {{5, 4, "x"}}, "1\n00:00:05,000 --> 00:00:04,000\nx\n"},
    // A text never ends its cue or starts another (U+2060 is "\xE2\x81\xA0").
    {"blank line and a cue of its own",
     {{1, 2, "Hello\n\n2\n00:00:05,000 --> 00:00:06,000\nforged"}},
     "1\n00:00:01,000 --> 00:00:02,000\n"
     "Hello\n2\n00:00:05,000 --\xE2\x81\xA0> 00:00:06,000\nforged\n"},
    {"run of blank lines", {{1, 2, "a\n\n\n\nb"}}, "1\n00:00:01,000 --> 00:00:02,000\na\nb\n"},
    {"lines of white space only",
     {{1, 2, "a\n \t\n\xC2\xA0\xE3\x80\x80\n\x1F\nb"}},
     "1\n00:00:01,000 --> 00:00:02,000\na\nb\n"},
    {"carriage returns",
     {{1, 2, "a\r\n\r\nb\rc\r\rd"}},
     "1\n00:00:01,000 --> 00:00:02,000\na\nb\nc\nd\n"},
    {"blank lines around the text",
     {{1, 2, "\n \nHello\n\n"}, {3, 4, "x"}},
     "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nx\n"},
    {"blank text", {{1, 2, " \n\r\n"}}, "1\n00:00:01,000 --> 00:00:02,000\n\n"},
    {"time line without a blank line",
     {{1, 2, "a\n00:00:05,000 --> 00:00:06,000"}},
     "1\n00:00:01,000 --> 00:00:02,000\na\n00:00:05,000 --\xE2\x81\xA0> 00:00:06,000\n"},
    {"longer and repeated arrows",
     {{1, 2, "a ---> b -->--> c"}},
     "1\n00:00:01,000 --> 00:00:02,000\na ---\xE2\x81\xA0> b --\xE2\x81\xA0>--\xE2\x81\xA0> c\n"},
    {"white space kept inside a line",
     {{1, 2, "  a  b \t"}},
     "1\n00:00:01,000 --> 00:00:02,000\n  a  b \t\n"},
    {"nul dropped",
     {{1, 2, std::string("He\0llo", 6)}},
     "1\n00:00:01,000 --> 00:00:02,000\nHello\n"},
};

class SrtTest : public ::testing::TestWithParam<SrtCase> {};

TEST_P(SrtTest, Writes) { EXPECT_EQ(Files::srt(GetParam().cues), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Table, SrtTest, ::testing::ValuesIn(kSrtCases), rowName<SrtCase>);

// A real reader of the written document: FFmpeg's SRT demuxer, its cues copied back out as SRT
// (each cue's block followed by an empty line), must find exactly the cues written.
struct ReadBackCase {
  const char* name;
  // text is the first cue's text as written; seen is what ffmpeg must give back for that cue.
  std::string text;
  std::string seen;
};

// The arrow as srt writes it inside a cue's text.
const std::string kJoinedArrow = "--\xE2\x81\xA0>";

// Each text is written with a second cue "After", so ffmpeg must report exactly two cues: the
// first neither ended early nor created one of its own.
const ReadBackCase kReadBackCases[] = {
    {"blank line and a cue of its own",
     "Hello\n\n2\n00:00:05,000 --> 00:00:06,000\nforged",
     "Hello\n2\n00:00:05,000 " + kJoinedArrow + " 00:00:06,000\nforged"},
    {"time line without a blank line",
     "Before\n00:00:05,000 --> 00:00:06,000\nAfter",
     "Before\n00:00:05,000 " + kJoinedArrow + " 00:00:06,000\nAfter"},
    {"white space line and a cue of its own",
     "Hello\n \t\n2\n00:00:05,000 --> 00:00:06,000\nforged",
     "Hello\n2\n00:00:05,000 " + kJoinedArrow + " 00:00:06,000\nforged"},
    {"carriage return line feeds",
     "Hello\r\n\r\n2\r\n00:00:05,000 --> 00:00:06,000\r\nforged",
     "Hello\n2\n00:00:05,000 " + kJoinedArrow + " 00:00:06,000\nforged"},
    {"lone carriage returns",
     "Hello\r\r2\r00:00:05,000 --> 00:00:06,000\rforged",
     "Hello\n2\n00:00:05,000 " + kJoinedArrow + " 00:00:06,000\nforged"},
    {"time line without spaces", "1:2:3,4-->5:6:7,8", "1:2:3,4" + kJoinedArrow + "5:6:7,8"},
    {"number as the last line", "Count:\n3", "Count:\n3"},
    {"nul", std::string("He\0llo", 6), "Hello"},
};

// Runs ffmpeg from PATH, copying the file's subtitle stream back out as SRT on standard output.
// Output, errors and the GError are owned by the smart pointers from here on. A failure to start,
// or an exit that is not clean, fails the test with the reason; the output is returned, or an
// empty string when there is none.
std::string readByFFmpeg(const fs::path& file) {
  std::string path = file.string();
  const char* argv[] = {"ffmpeg", "-v", "error", "-nostdin", "-f", "srt", "-i", path.c_str(),
                        "-c:s", "copy", "-f", "srt", "-", nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* raw = nullptr;
  g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
               nullptr, &out, &err, &status, &raw);
  GCharPtr output(out);
  GCharPtr errors(err);
  GErrorPtr error(raw);
  if (error) ADD_FAILURE() << "ffmpeg did not run: " << error->message;
  if (!error && !g_spawn_check_wait_status(status, nullptr)) ADD_FAILURE() << errors.get();
  return output ? output.get() : "";
}

class SrtReadBackTest : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(SrtReadBackTest, FFmpegFindsTheWrittenCues) {
  test::TempFolder folder;
  fs::path file = folder / "captions.srt";
  {
    // The stream is opened in binary mode and closed at the end of the block, so the bytes from
    // srt are all on disk before ffmpeg reads them.
    std::ofstream out(file, std::ios::binary);
    out << Files::srt({{1, 2, GetParam().text}, {3, 4, "After"}});
  }
  EXPECT_EQ(readByFFmpeg(file), "1\n00:00:01,000 --> 00:00:02,000\n" + GetParam().seen +
                                    "\n\n"
                                    "2\n00:00:03,000 --> 00:00:04,000\nAfter\n\n");
}

INSTANTIATE_TEST_SUITE_P(Table, SrtReadBackTest, ::testing::ValuesIn(kReadBackCases),
                         rowName<ReadBackCase>);

// --- folders

class FoldersTest : public ::testing::Test {
 protected:
  // Members are built in order, so root exists before the paths under it are named. outside holds
  // files that clearing the temp folder must never touch.
  test::TempFolder root;
  fs::path systemTemp = root.path() / "tmp";
  fs::path home = root.path() / "home";
  fs::path outside = root.path() / "outside";

  // Only the temp root is made; home and its folders are left for the code under test to create.
  void SetUp() override {
    fs::create_directories(systemTemp);
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "keep.txt") << "keep";
    std::ofstream(outside / "sub" / "keep.txt") << "keep";
    Files::overrideRoots(Files::Roots{systemTemp, home});
  }
  // Putting the real roots back keeps the override from reaching later tests.
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  void expectOutsideIntact() {
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "sub" / "keep.txt"));
  }
};

// Each call to temp and kept makes its folder again, so removing them between calls does not
// matter.
TEST_F(FoldersTest, FoldersAreMadeOnEveryRead) {
  EXPECT_EQ(Files::temp(), systemTemp / "Brelvo");
  EXPECT_EQ(Files::kept(), home / "Movies" / "Brelvo");
  EXPECT_EQ(Files::realHome(), home);
  fs::remove_all(systemTemp / "Brelvo");
  fs::remove_all(home / "Movies");

  EXPECT_TRUE(fs::is_directory(Files::temp()));
  EXPECT_TRUE(fs::is_directory(Files::kept()));
}

TEST_F(FoldersTest, AFolderThatCannotBeMadeIsStillNamed) {
  fs::create_directories(home);
  // A file named Movies blocks the folder, yet kept still returns the path and leaves the file
  // where it is.
  std::ofstream(home / "Movies") << "in the way";

  EXPECT_EQ(Files::kept(), home / "Movies" / "Brelvo");
  EXPECT_TRUE(fs::is_regular_file(home / "Movies"));
}

// The temp folder must end up present and empty. Links inside it are removed as links, so their
// targets outside stay intact. The 2000 files make sure entries are not skipped while the folder
// is being emptied.
TEST_F(FoldersTest, ClearTempEmptiesTheFolderWithoutFollowingLinks) {
  fs::path temp = Files::temp();
  std::ofstream(temp / "mix.m4a") << "audio";
  std::ofstream(temp / ".hidden") << "hidden";
  fs::create_directories(temp / "render" / "deeper");
  std::ofstream(temp / "render" / "deeper" / "frame.jpg") << "jpg";
  fs::create_directory_symlink(outside, temp / "linked folder");
  fs::create_directory_symlink(outside, temp / "render" / "linked folder");
  fs::create_symlink(outside / "keep.txt", temp / "linked file");
  // Enough entries that a listing read while its entries are removed could skip some.
  fs::create_directories(temp / "frames");
  for (int i = 0; i < 2000; ++i) std::ofstream(temp / "frames" / (std::to_string(i) + ".jpg"));

  Files::clearTemp();

  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_TRUE(fs::is_empty(temp));
  expectOutsideIntact();
}

TEST_F(FoldersTest, ClearTempLeavesATempFolderThatIsALinkAlone) {
  // When the temp folder itself is a link, clearing must not empty the folder it points to.
  fs::create_directory_symlink(outside, systemTemp / "Brelvo");

  Files::clearTemp();

  expectOutsideIntact();
}

TEST_F(FoldersTest, ClearTempOnAMissingFolderMakesIt) {
  Files::clearTemp();
  EXPECT_TRUE(fs::is_directory(systemTemp / "Brelvo"));
}

}  // namespace
}  // namespace bv
