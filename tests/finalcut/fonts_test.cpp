/*
 * Tests the Fonts listing, sorting, name matching, installed and coverage checks, and faceFile
 * against a private fontconfig configuration built for each test. SetUp copies fixed system font
 * files and a two-face collection built by test::collection into a temporary folder. It then loads
 * a configuration that names a private cache folder and adds the copied folder as application
 * fonts. Every Fonts call is given config(), so no answer depends on the machine's other fonts.
 * Files roots point at sys and home under the same folder, which is where faceFile writes faces
 * taken out of a collection. Table rows are named through rowName and PrintTo.
 */
#include "finalcut/fonts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/file_text.h"
#include "base/unique_handle.h"
#include "finalcut/files.h"
#include "font_collection.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using Fonts::Entry;
using Fonts::Name;
using test::rowName;

using Config = UniqueHandle<FcConfig, FcConfigDestroy>;

// These source files must exist on the machine; SetUp copies from them and fails if one is
// missing.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
const fs::path kLato = "/usr/share/fonts/truetype/lato";
const fs::path kBebas = "/usr/share/fonts/opentype/bebas-neue";

// A fontconfig configuration that knows only the fonts copied into its own folder, so no answer
// depends on this machine's fonts: DejaVu Sans in two weights, Lato in three faces (its Bold
// twice, in two files), and a collection of Bebas Neue Regular and DejaVu Sans Oblique.
class FontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fonts_ = folder_ / "fonts";
    fs::create_directories(fonts_);
    fs::create_directories(folder_ / "sys");
    fs::create_directories(folder_ / "home");
    Files::overrideRoots(Files::Roots{folder_ / "sys", folder_ / "home"});
    for (const fs::path& font :
         {kDejaVu / "DejaVuSans.ttf", kDejaVu / "DejaVuSans-Bold.ttf", kLato / "Lato-Regular.ttf",
          kLato / "Lato-Bold.ttf", kLato / "Lato-Italic.ttf"}) {
      fs::copy_file(font, fonts_ / font.filename());
    }
    // The same file under a second name, so one face is found twice and the listing must keep only
    // one.
    fs::copy_file(kLato / "Lato-Bold.ttf", fonts_ / "Lato-Bold-copy.ttf");
    // Binary mode keeps the collection's bytes exactly. Face 0 is the regular from kBebas and face
    // 1 the oblique from kDejaVu, which the listing reports as indexes 0 and 1.
    std::ofstream(fonts_ / "Pair.ttc", std::ios::binary)
        << test::collection({test::fontTables(kBebas / "BebasNeue-Regular.otf"),
                             test::fontTables(kDejaVu / "DejaVuSans-Oblique.ttf")});
    // Config owns the configuration and releases it with FcConfigDestroy.
    config_.reset(FcConfigCreate());
    // A cache folder of its own, so scanning the fonts writes nothing outside the test's folder.
    const std::string cache =
        "<fontconfig><cachedir>" + (folder_ / "cache").string() + "</cachedir></fontconfig>";
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(
        config_.get(), reinterpret_cast<const FcChar8*>(cache.c_str()), FcTrue));
    // Registers the copied folder's fonts as application fonts of this configuration only.
    ASSERT_TRUE(
        FcConfigAppFontAddDir(config_.get(), reinterpret_cast<const FcChar8*>(fonts_.c_str())));
  }
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  FcConfig* config() const { return config_.get(); }
  std::string font(const std::string& name) const { return (fonts_ / name).string(); }

  test::TempFolder folder_;
  fs::path fonts_;
  Config config_;
};

// One line per entry: family, style, PostScript name, file name or "-" when there is no file, and
// face index.
std::string describe(const Entry& entry) {
  return entry.family + "|" + entry.style + "|" + entry.postscript + "|" +
         (entry.file ? entry.file->filename().string() : "-") + "|" + std::to_string(entry.index);
}

// Eight faces are found: five copied files, the duplicate Bold and the collection's two. One
// duplicate is dropped, leaving 7. Families order alphabetically, and styles within a family also
// sort, as Bold before Book before Oblique.
TEST_F(FontsTest, ListsEveryFaceOnceInFamilyAndStyleOrder) {
  std::vector<std::string> listed;
  for (const Entry& entry : Fonts::list(config())) listed.push_back(describe(entry));
  // Lato Bold is in two files: whichever is listed first is kept.
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed[0], "Bebas Neue|Regular|BebasNeueRegular|Pair.ttc|0");
  EXPECT_EQ(listed[1], "DejaVu Sans|Bold|DejaVuSans-Bold|DejaVuSans-Bold.ttf|0");
  EXPECT_EQ(listed[2], "DejaVu Sans|Book|DejaVuSans|DejaVuSans.ttf|0");
  EXPECT_EQ(listed[3], "DejaVu Sans|Oblique|DejaVuSans-Oblique|Pair.ttc|1");
  EXPECT_TRUE(listed[4] == "Lato|Bold|Lato-Bold|Lato-Bold.ttf|0" ||
              listed[4] == "Lato|Bold|Lato-Bold|Lato-Bold-copy.ttf|0")
      << listed[4];
  EXPECT_EQ(listed[5], "Lato|Italic|Lato-Italic|Lato-Italic.ttf|0");
  EXPECT_EQ(listed[6], "Lato|Regular|Lato-Regular|Lato-Regular.ttf|0");
}

// A face made up in the configuration's own set, for names no packaged font carries.
void addFace(FcConfig* config, const std::vector<std::pair<const char*, std::string>>& names) {
  FcPattern* face = FcPatternCreate();
  for (const auto& [object, value] : names) {
    FcPatternAddString(face, object, reinterpret_cast<const FcChar8*>(value.c_str()));
  }
  // Adding to the configuration's application set makes Fonts::list see the face though it has no
  // file.
  FcFontSetAdd(FcConfigGetFonts(config, FcSetApplication), face);
}

// Seven real faces plus three added ones, yet eight entries, so two added faces are dropped. The
// one with only a PostScript name is kept and sorts last. Its family comes from that name, its
// style is Regular, it has no file and its index is 0.
TEST_F(FontsTest, HiddenFacesAreLeftOutAndMissingNamesFilledIn) {
  addFace(config(), {{FC_POSTSCRIPT_NAME, ".Hidden-Regular"}, {FC_FAMILY, ".Hidden"}});
  addFace(config(), {{FC_POSTSCRIPT_NAME, "Nameless-Face"}});
  addFace(config(), {{FC_FAMILY, "No PostScript Name"}});
  std::vector<std::string> listed;
  for (const Entry& entry : Fonts::list(config())) listed.push_back(describe(entry));
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[7], "Nameless-Face|Regular|Nameless-Face|-|0");
}

struct SortCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> in;
  std::vector<std::pair<std::string, std::string>> out;
};

// Gives each table row a readable name in failure output.
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class SortListingTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortListingTest, OrdersByFamilyThenStyle) {
  std::vector<Entry> entries;
  for (const auto& [family, style] : GetParam().in) {
    // Entries carry only family and style; the PostScript name and absent file do not affect
    // ordering.
    entries.push_back(Entry{family, style, family + "-" + style, std::nullopt, 0});
  }
  Fonts::sortListing(entries);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& entry : entries) out.emplace_back(entry.family, entry.style);
  EXPECT_EQ(out, GetParam().out);
}

// Families compare ignoring case. Styles compare by byte, so "Bold" < "Italic" < "bold". Equal
// keys keep their input order. In the last row the second and third styles are canonically
// equivalent byte sequences, so they stay in input order, while "Cafd" sorts before both.
INSTANTIATE_TEST_SUITE_P(
    Orders, SortListingTest,
    ::testing::Values(SortCase{"families_ignore_case",
                               {{"gamma", "A"}, {"Beta", "A"}, {"alpha", "A"}},
                               {{"alpha", "A"}, {"Beta", "A"}, {"gamma", "A"}}},
                      SortCase{"case_variants_are_one_family_ordered_by_style",
                               {{"lato", "Italic"}, {"Lato", "bold"}, {"LATO", "Bold"}},
                               {{"LATO", "Bold"}, {"lato", "Italic"}, {"Lato", "bold"}}},
                      SortCase{"equal_keep_their_order",
                               {{"Lato", "Bold"}, {"Arial", "Bold"}, {"Lato", "Bold"}},
                               {{"Arial", "Bold"}, {"Lato", "Bold"}, {"Lato", "Bold"}}},
                      SortCase{"canonically_equal_styles_are_equal",
                               {{"F", "Caf\xC3\xA9"}, {"F", "Cafe\xCC\x81"}, {"F", "Cafd"}},
                               {{"F", "Cafd"}, {"F", "Caf\xC3\xA9"}, {"F", "Cafe\xCC\x81"}}}),
    rowName<SortCase>);

struct MatchCase {
  std::string name;
  Name request;
  // nullopt means matched must return nothing.
  std::optional<std::string> postscript;
  // Empty accepts any file, as for Lato Bold, which is present in two files.
  std::string file;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class FontsMatchTest : public FontsTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(FontsMatchTest, AnswersOnlyWithAFaceOfTheName) {
  std::optional<Entry> face = Fonts::matched(GetParam().request, config());
  ASSERT_EQ(face.has_value(), GetParam().postscript.has_value());
  if (!face) return;
  EXPECT_EQ(face->postscript, *GetParam().postscript);
  if (!GetParam().file.empty()) {
    ASSERT_TRUE(face->file);
    EXPECT_EQ(face->file->filename(), GetParam().file);
  }
}

// Name fields are family, style, PostScript name. A PostScript name alone finds its face,
// including one inside the collection. Family and style match ignoring case, and a family alone
// picks Regular. An unknown name or missing style never falls back to another face, a style alone
// finds nothing, and empty strings count as absent.
INSTANTIATE_TEST_SUITE_P(
    Names, FontsMatchTest,
    ::testing::Values(
        MatchCase{"postscript",
                  {std::nullopt, std::nullopt, "Lato-Italic"},
                  "Lato-Italic",
                  "Lato-Italic.ttf"},
        MatchCase{"family_and_style", {"Lato", "Bold", std::nullopt}, "Lato-Bold", ""},
        MatchCase{"family_and_style_any_case",
                  {"lato", "italic", std::nullopt},
                  "Lato-Italic",
                  "Lato-Italic.ttf"},
        MatchCase{"family_only_prefers_regular",
                  {"Lato", std::nullopt, std::nullopt},
                  "Lato-Regular",
                  "Lato-Regular.ttf"},
        MatchCase{"face_in_collection",
                  {std::nullopt, std::nullopt, "BebasNeueRegular"},
                  "BebasNeueRegular",
                  "Pair.ttc"},
        MatchCase{"unknown_family_has_no_fallback",
                  {"Helvetica", std::nullopt, std::nullopt},
                  std::nullopt,
                  ""},
        MatchCase{"unknown_postscript_has_no_fallback",
                  {std::nullopt, std::nullopt, "Nope-Bold"},
                  std::nullopt,
                  ""},
        MatchCase{"style_not_in_family", {"Lato", "Black", std::nullopt}, std::nullopt, ""},
        MatchCase{"style_alone", {std::nullopt, "Bold", std::nullopt}, std::nullopt, ""},
        MatchCase{"empty_names_are_absent", {"", "", ""}, std::nullopt, ""},
        MatchCase{"nothing", {}, std::nullopt, ""}),
    rowName<MatchCase>);

struct InstalledCase {
  std::string name;
  Name request;
  bool installed;
};

void PrintTo(const InstalledCase& c, std::ostream* os) { *os << c.name; }

class FontsInstalledTest : public FontsTest, public ::testing::WithParamInterface<InstalledCase> {};

TEST_P(FontsInstalledTest, Answers) {
  EXPECT_EQ(Fonts::installed(GetParam().request, config()), GetParam().installed);
}

// A known PostScript name makes the answer true whatever family and style say. An unknown one
// falls back to family, with the empty style treated as absent. A style alone, or a family lacking
// the style, is false.
INSTANTIATE_TEST_SUITE_P(
    Names, FontsInstalledTest,
    ::testing::Values(
        InstalledCase{"known_postscript_whatever_the_rest", {"Nope", "Black", "Lato-Bold"}, true},
        InstalledCase{"style_alone", {std::nullopt, "Bold", std::nullopt}, false},
        InstalledCase{"family_style_ignoring_case", {"Lato", "bold", std::nullopt}, true},
        InstalledCase{"family_without_style", {"DejaVu Sans", std::nullopt, std::nullopt}, true},
        InstalledCase{"family_missing_style", {"Lato", "Black", std::nullopt}, false},
        InstalledCase{"unknown_family", {"Helvetica", std::nullopt, std::nullopt}, false},
        InstalledCase{"unknown_postscript_falls_to_family", {"Lato", "", "Nope"}, true},
        InstalledCase{"nothing", {"", "", ""}, false}),
    rowName<InstalledCase>);

struct CoverCase {
  std::string name;
  Name request;
  std::string text;
  bool installed;
  // nullopt when no face is installed for the request. Empty text is covered; one invalid byte or
  // one character outside the basic plane makes it false.
  std::optional<bool> covers;
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class FontsCoverTest : public FontsTest, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(FontsCoverTest, Answers) {
  Fonts::Coverage coverage = Fonts::covers(GetParam().request, GetParam().text, config());
  EXPECT_EQ(coverage.installed, GetParam().installed);
  EXPECT_EQ(coverage.covers, GetParam().covers);
}

// Bebas Neue has no Greek; DejaVu Sans has, and neither has letters outside the basic plane.
INSTANTIATE_TEST_SUITE_P(
    Texts, FontsCoverTest,
    ::testing::Values(
        CoverCase{
            "unknown_face", {"Helvetica", std::nullopt, std::nullopt}, "a", false, std::nullopt},
        CoverCase{"empty_text", {"Lato", std::nullopt, std::nullopt}, "", true, true},
        CoverCase{"latin", {"Lato", "Bold", std::nullopt}, "Caf\xC3\xA9", true, true},
        CoverCase{
            "greek_in_dejavu", {"DejaVu Sans", std::nullopt, std::nullopt}, "\xCE\xB1", true, true},
        CoverCase{"outside_basic_plane",
                  {"DejaVu Sans", std::nullopt, std::nullopt},
                  "a\xF0\x9F\x82\xA1\xF0\x9D\x94\x84",
                  true,
                  false},
        CoverCase{
            "invalid_utf8", {"DejaVu Sans", std::nullopt, std::nullopt}, "a\xFF", true, false},
        CoverCase{"collection_face_by_postscript",
                  {std::nullopt, std::nullopt, "DejaVuSans-Bold"},
                  "\xCE\xB1",
                  true,
                  true},
        // The style picks the collection's first face although the PostScript name's comes later.
        CoverCase{"collection_face_by_style_first",
                  {std::nullopt, "Regular", "DejaVuSans-Oblique"},
                  "\xCE\xB1",
                  true,
                  false}),
    rowName<CoverCase>);

// A face inside a collection is written as its own file under the sys root, named from its
// PostScript name with .otf. A face already in a file of its own is returned at its path, and an
// unknown family gives nullopt.
TEST_F(FontsTest, AFaceOfACollectionIsHandedOverAsAFileOfItsOwn) {
  std::optional<fs::path> file =
      Fonts::faceFile(Name{"Bebas Neue", std::nullopt, std::nullopt}, config());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, folder_ / "sys" / "Brelvo" / "brelvo-face-BebasNeueRegular.otf");
  // The written file must equal Sfnt::write of the tables read from the single-face source file,
  // so extraction keeps the face's tables intact.
  EXPECT_EQ(readWholeFile(*file), Sfnt::write(test::fontTables(kBebas / "BebasNeue-Regular.otf")));
  EXPECT_EQ(Fonts::faceFile(Name{"Lato", "Italic", std::nullopt}, config()),
            fonts_ / "Lato-Italic.ttf");
  EXPECT_EQ(Fonts::faceFile(Name{"Helvetica", std::nullopt, std::nullopt}, config()), std::nullopt);
}

}  // namespace
}  // namespace bv
