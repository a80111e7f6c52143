#include "media/audio_piece.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/bv_error.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
using nlohmann::json;
using test::rowName;

class PiecesFixture {
 public:
  // The file holds plain text rather than audio: pieces only needs the file to be present, not
  // readable as sound.
  PiecesFixture() { std::ofstream(folder_ / "a.wav") << "audio"; }
  std::string src() const { return "file://" + (folder_ / "a.wav").string(); }
  const test::TempFolder& folder() const { return folder_; }

 private:
  test::TempFolder folder_;
};

// A piece of the page with the readable file filled in where "src" says "{file}".
json piece(const PiecesFixture& f, json element) {
  // value() throws on a json that is not an object, so the array and number cases are passed
  // through unchanged.
  if (element.is_object() && element.value("src", "") == "{file}") element["src"] = f.src();
  return element;
}

struct PieceCase {
  const char* name;
  json element;
  bool kept;
  double gainDb = 0;
};

// Times may be numbers or numeric text. A piece is skipped when t0, t1, mediaIn or mediaOut is
// missing, not numeric or not finite, when t1 is not after t0, or when mediaOut equals mediaIn.
// gainDb falls back to 0 when it is missing, not numeric, not finite, or too large for a double.
const PieceCase kPieceCases[] = {
    {"whole piece", {{"t0", 0}, {"t1", 2}, {"mediaIn", 1}, {"mediaOut", 3}, {"src", "{file}"}, {"gainDb", -6}}, true, -6},
    {"numbers as text", {{"t0", "0"}, {"t1", "2.5"}, {"mediaIn", "0"}, {"mediaOut", "1"}, {"src", "{file}"}}, true},
    {"gain missing reads 0", {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}, true, 0},
    {"gain unreadable reads 0", {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}, {"gainDb", "loud"}}, true, 0},
    {"not an object", json::array({1, 2}), false},
    {"a number", 3, false},
    {"t0 missing", {{"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"t0 not a number", {{"t0", "soon"}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"t1 equals t0", {{"t0", 1}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"t1 before t0", {{"t0", 2}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"mediaOut equals mediaIn", {{"t0", 0}, {"t1", 1}, {"mediaIn", 1}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"mediaIn missing", {{"t0", 0}, {"t1", 1}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    // Non-finite values read as absent: their skip or default rule applies.
    {"t1 infinite", {{"t0", 0}, {"t1", "inf"}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"t0 minus infinity", {{"t0", "-inf"}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"t0 not a number word", {{"t0", "nan"}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"mediaOut infinite", {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", "infinity"}, {"src", "{file}"}}, false},
    {"mediaIn not a number word", {{"t0", 0}, {"t1", 1}, {"mediaIn", "NaN"}, {"mediaOut", 1}, {"src", "{file}"}}, false},
    {"gain infinite reads 0", {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}, {"gainDb", "inf"}}, true, 0},
    {"gain not a number reads 0", {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}, {"gainDb", "nan"}}, true, 0},
    {"gain beyond double reads 0", {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}, {"gainDb", "1e999"}}, true, 0},
};

class PieceTest : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceTest, ReadsOrSkips) {
  const auto& row = GetParam();
  PiecesFixture f;
  auto read = AudioMixer::pieces(json::array({piece(f, row.element)}));
  ASSERT_EQ(read.size(), row.kept ? 1u : 0u);
  if (row.kept) {
    EXPECT_EQ(read[0].url, f.folder() / "a.wav");
    EXPECT_EQ(read[0].gainDb, row.gainDb);
  }
}

INSTANTIATE_TEST_SUITE_P(AudioMixer, PieceTest, ::testing::ValuesIn(kPieceCases), rowName<PieceCase>);

TEST(AudioPiecesTest, KeepsThePagesOrderAndFields) {
  PiecesFixture f;
  json page = json::array({piece(f, {{"t0", 5}, {"t1", 6}, {"mediaIn", 0.5}, {"mediaOut", 1.5}, {"src", "{file}"}}),
                           "skipped",
                           piece(f, {{"t0", 1}, {"t1", 3}, {"mediaIn", 2}, {"mediaOut", 6}, {"src", "{file}"}, {"gainDb", 3}})});
  // The string between the pieces is skipped without disturbing their page order. Fields are kept
  // as given, even though the second piece starts before the first.
  auto read = AudioMixer::pieces(page);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].t0, 5);
  EXPECT_EQ(read[0].t1, 6);
  EXPECT_EQ(read[0].mediaIn, 0.5);
  EXPECT_EQ(read[0].mediaOut, 1.5);
  EXPECT_EQ(read[1].t0, 1);
  EXPECT_EQ(read[1].gainDb, 3);
}

TEST(AudioPiecesTest, NotAnArrayReadsAsNoPieces) {
  EXPECT_TRUE(AudioMixer::pieces(json::object()).empty());
}

TEST(AudioPiecesTest, UnresolvablePieceFailsTheWholeReading) {
  PiecesFixture f;
  std::string missing = "file://" + (f.folder() / "gone.wav").string();
  // The second piece names a file never made, and the third has a numeric src. The error raised is
  // the second one's, with its file name in the message and its URL as detail.
  json page = json::array({piece(f, {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "{file}"}}),
                           {{"t0", 1}, {"t1", 2}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", missing}},
                           {{"t0", 2}, {"t1", 3}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", 7}}});
  try {
    AudioMixer::pieces(page);
    FAIL() << "no error";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "NO_MEDIA");
    EXPECT_EQ(e.message, "\"gone.wav\" is missing (moved or deleted). Relink it in Final Cut Pro, then drag the project in again.");
    EXPECT_EQ(e.detail, missing);
  }
}

TEST(AudioPiecesTest, PieceWithoutSourceFailsWithoutDetail) {
  try {
    // With no src there is no URL to report, so detail stays empty and the message names no file.
    AudioMixer::pieces(json::array({{{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}}}));
    FAIL() << "no error";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "NO_MEDIA");
    EXPECT_EQ(e.message, "This clip's media isn't a file on this Mac.");
    EXPECT_FALSE(e.detail.has_value());
  }
}

}  // namespace
}  // namespace bv
