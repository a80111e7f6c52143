// The font commands through a real Bridge, without a web view, against a private fontconfig set:
// answers for known and unknown faces, lenient arguments, and "fonts:file" once the panel
// controller is gone.
#include "commands/commands_fonts.h"

#include <gtest/gtest.h>

#include "base/file_text.h"
#include "commands/standalone_panel.h"
#include "finalcut/files.h"
#include "panel/command_calls.h"
#include "panel/private_fonts.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

// fonts is built from folder.path(), so folder must be declared before it.
class FontsCommandsTest : public ::testing::Test {
 protected:
  // The sys folder is created up front because the file tests below inspect Files::temp() and
  // write into it.
  void SetUp() override {
    fs::create_directories(folder.path() / "sys");
    Files::overrideRoots(Files::Roots{folder.path() / "sys", folder.path() / "home"});
    // No controller: the commands that hold it answer as they do once it is gone.
    registerFontsCommands(*page.bridge, test::gonePanel());
  }
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  test::TempFolder folder;
  test::PrivateFonts fonts{folder.path()};
  test::CommandCalls page;
};

// The reply must hold exactly these five PostScript names, in this order.
TEST_F(FontsCommandsTest, ListsThePrivateSetsFacesWithTheirFiles) {
  json listed = json::array();
  for (const char* postscript : {"BebasNeueRegular", "DejaVuSans", "DejaVuSans-Oblique",
                                 "Lato-Bold", "Lato-Italic"}) {
    listed.push_back(postscript);
  }
  json reply = page.call("fonts:list");
  ASSERT_EQ(reply["ok"], true) << reply;
  json names = json::array();
  for (const json& entry : reply["data"]) names.push_back(entry["postscript"]);
  EXPECT_EQ(names, listed);
  // For a face inside a collection, the file reported is the collection itself, Pair.ttc, not a
  // separate file.
  EXPECT_EQ(reply["data"][0],
            (json{{"family", "Bebas Neue"},
                  {"style", "Regular"},
                  {"postscript", "BebasNeueRegular"},
                  {"file", fonts.font("Pair.ttc").string()}}));
}

struct CommandCase {
  const char* name;
  const char* command;
  json args;
  json reply;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Shared by every fonts:file row that has no usable selector. Empty names and a numeric family are
// refused the same way as unknown ones.
const json kNoFont = test::refused("NO_FONT", "That font isn't installed.");

// These rows pin the lenient argument reading. A number for chars is read as text, a missing chars
// is tested as empty text and counts as covered, the style's case is ignored, and a non-object
// argument list answers false instead of being refused. Lato Bold covers the Latin letters but not
// the Han character.
const CommandCase kCommands[] = {
    {"file_of_an_unknown_family", "fonts:file", {{"family", "Nowhere Sans"}}, kNoFont},
    {"file_without_a_selector", "fonts:file", json::object(), kNoFont},
    {"file_with_empty_names", "fonts:file", {{"family", ""}, {"postscript", ""}}, kNoFont},
    {"file_of_a_number_family", "fonts:file", {{"family", 5}}, kNoFont},
    {"file_of_an_unknown_postscript_name", "fonts:file", {{"postscript", "Nowhere-Bold"}},
     kNoFont},
    {"covers_of_an_unknown_face", "fonts:covers", {{"family", "Nowhere Sans"}, {"chars", "A"}},
     test::answered({{"installed", false}, {"covers", nullptr}})},
    {"covers_without_chars_tests_the_empty_text", "fonts:covers", {{"family", "Lato"}},
     test::answered({{"installed", true}, {"covers", true}})},
    {"covers_of_latin_text", "fonts:covers",
     {{"family", "Lato"}, {"style", "Bold"}, {"chars", "\xC5\x81\xC3\xB3" "d\xC5\xBA"}},
     test::answered({{"installed", true}, {"covers", true}})},
    {"covers_of_han_text", "fonts:covers",
     {{"family", "Lato"}, {"style", "Bold"}, {"chars", "\xE4\xB8\xAD"}},
     test::answered({{"installed", true}, {"covers", false}})},
    {"covers_reads_a_number_as_text", "fonts:covers", {{"postscript", "BebasNeueRegular"},
                                                       {"chars", 7}},
     test::answered({{"installed", true}, {"covers", true}})},
    {"check_of_an_unknown_family", "fonts:check", {{"family", "Nowhere Sans"}},
     test::answered(false)},
    {"check_ignores_the_styles_case", "fonts:check", {{"family", "Lato"}, {"style", "bold"}},
     test::answered(true)},
    {"check_of_a_missing_style", "fonts:check", {{"family", "Lato"}, {"style", "Regular"}},
     test::answered(false)},
    {"check_of_a_face_inside_a_collection", "fonts:check", {{"postscript", "BebasNeueRegular"}},
     test::answered(true)},
    {"check_with_only_a_style", "fonts:check", {{"style", "Bold"}}, test::answered(false)},
    {"check_without_a_selector", "fonts:check", json::array(), test::answered(false)},
};

class FontsCommandRows : public FontsCommandsTest,
                         public ::testing::WithParamInterface<CommandCase> {};

TEST_P(FontsCommandRows, AnswerAsTheTableSays) {
  EXPECT_EQ(page.call(GetParam().command, GetParam().args), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Table, FontsCommandRows, ::testing::ValuesIn(kCommands),
                         test::rowName<CommandCase>);

// The url is empty because the panel is gone. The path is the font's own file, and nothing is
// copied into the temporary folder.
TEST_F(FontsCommandsTest, FileOfASingleFaceFontIsThatFileWithoutAUrlOnceThePanelIsGone) {
  EXPECT_EQ(page.call("fonts:file", {{"family", "Lato"}, {"style", "Bold"}}),
            test::answered({{"url", ""}, {"path", fonts.font("Lato-Bold.ttf").string()}}));
  EXPECT_TRUE(fs::is_empty(Files::temp()));
}

TEST_F(FontsCommandsTest, FileOfACollectionsFaceIsCutOutIntoTheTemporaryFolder) {
  // A face inside a collection is written to its own file, named after its PostScript name.
  fs::path cut = Files::temp() / "brelvo-face-BebasNeueRegular.otf";
  EXPECT_EQ(page.call("fonts:file", {{"postscript", "BebasNeueRegular"}}),
            test::answered({{"url", ""}, {"path", cut.string()}}));
  std::optional<std::string> bytes = readWholeFile(cut);
  ASSERT_TRUE(bytes);
  // "OTTO" is the sfnt tag of a CFF-flavoured OpenType font, so the cut-out file starts as a
  // standalone font rather than a collection.
  EXPECT_EQ(bytes->substr(0, 4), "OTTO");
}

}  // namespace
}  // namespace bv
