// The font, template and updater commands called by the sample panel page in a real WebKitGTK
// view, with a private fontconfig set as the installed fonts: the listing, a face's file (one of
// its own and one cut out of a collection) fetched through bvpanel://local, the missing title
// fonts, and where the areas come in the command table.
#include <gtest/gtest.h>

#include "base/file_text.h"
#include "finalcut/files.h"
#include "panel/bridge.h"
#include "panel/panel_page_support.h"
#include "panel/private_fonts.h"
#include "support/table/row_name.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

class FontsCommandsView : public test::PanelPage {
 protected:
  void SetUp() override {
    fonts = std::make_unique<test::PrivateFonts>(folder.path());
    ASSERT_NO_FATAL_FAILURE(open());
  }

  std::unique_ptr<test::PrivateFonts> fonts;
};

json ok(const json& data) { return {{"ok", true}, {"data", data}}; }

TEST_F(FontsCommandsView, ListsTheFontsOfThePrivateSet) {
  json answer = call("fonts:list");
  ASSERT_EQ(answer["ok"], true) << answer;
  const json& listed = answer["data"];
  ASSERT_TRUE(listed.is_array()) << listed;
  json names = json::array();
  for (const json& entry : listed) names.push_back(entry["postscript"]);
  EXPECT_EQ(names, (json{"BebasNeueRegular", "DejaVuSans", "DejaVuSans-Oblique", "Lato-Bold",
                         "Lato-Italic"}));
  EXPECT_EQ(listed[3], (json{{"family", "Lato"},
                             {"style", "Bold"},
                             {"postscript", "Lato-Bold"},
                             {"file", fonts->font("Lato-Bold.ttf").string()}}));
}

struct FaceCase {
  const char* name;
  json selector;
  const char* file;  // in the fonts folder; nullptr: cut out into the temporary folder
  const char* cut;
};

void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.name; }

const FaceCase kFaces[] = {
    {"face_with_a_file_of_its_own", {{"family", "Lato"}, {"style", "Bold"}}, "Lato-Bold.ttf",
     nullptr},
    {"face_of_a_collection", {{"postscript", "BebasNeueRegular"}}, nullptr,
     "brelvo-face-BebasNeueRegular.otf"},
    {"truetype_face_of_a_collection", {{"family", "DejaVu Sans"}, {"style", "Oblique"}}, nullptr,
     "brelvo-face-DejaVuSans-Oblique.otf"},
};

class FontsFileView : public FontsCommandsView, public ::testing::WithParamInterface<FaceCase> {};

// The page reads the file whole through the scheme server, byte for byte as it lies on disk.
TEST_P(FontsFileView, ServesTheFaceThroughTheLocalHost) {
  const FaceCase& c = GetParam();
  fs::path want = c.file ? fonts->font(c.file) : Files::temp() / c.cut;
  std::string fetch =
      "const face = await BV.call('fonts:file', " + c.selector.dump() + ");"
      "const r = await fetch(face.url);"
      "const bytes = new Uint8Array(await r.arrayBuffer());"
      "let sum = 0; for (const b of bytes) sum = (sum * 31 + b) % 1000000007;"
      "let loaded;"
      "try { await new FontFace('Served', `url(${face.url})`).load(); loaded = true; }"
      "catch (e) { loaded = String(e); }"
      "return {url: face.url, path: face.path, status: r.status, size: bytes.length, sum, loaded};";
  std::optional<json> served = page->evalAsync(fetch);
  ASSERT_TRUE(served);
  EXPECT_TRUE((*served)["url"].get<std::string>().starts_with("bvpanel://local/")) << *served;
  EXPECT_EQ((*served)["path"], want.string());
  EXPECT_EQ((*served)["status"], 200);
  std::optional<std::string> bytes = readWholeFile(want);
  ASSERT_TRUE(bytes);
  int64_t sum = 0;
  for (unsigned char b : *bytes) sum = (sum * 31 + b) % 1000000007;
  EXPECT_EQ((*served)["size"], bytes->size());
  EXPECT_EQ((*served)["sum"], sum);
  EXPECT_EQ((*served)["loaded"], true) << "the page can set text in the face it was handed";
}

INSTANTIATE_TEST_SUITE_P(Table, FontsFileView, ::testing::ValuesIn(kFaces),
                         test::rowName<FaceCase>);

TEST_F(FontsCommandsView, AnUnknownFontHasNoFile) {
  json answer = call("fonts:file", {{"family", "Nowhere Sans"}});
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["code"], "NO_FONT") << answer;
}

TEST_F(FontsCommandsView, ReportsTheMissingTitleFonts) {
  EXPECT_EQ(call("fonts:status"),
            ok({{"ok", false},
                {"missing",
                 {"Luckiest Guy Regular", "Shrikhand Regular", "Montserrat Bold",
                  "Bangers Regular", "Caveat Bold", "Poppins Bold", "Komika Axis Regular",
                  "Archivo SemiExpanded ExtraBold", "Archivo Expanded Black Italic",
                  "Anton Regular"}}}));
}

TEST_F(FontsCommandsView, SetBusyAnswersTrueWithOrWithoutTheFlag) {
  EXPECT_EQ(call("updater:setBusy", {{"busy", true}}), ok(true));
  EXPECT_EQ(call("updater:setBusy"), ok(true));
}

// Areas of the table not yet built come before these; the last seven are the table's last.
TEST_F(FontsCommandsView, TheAreasCloseTheCommandTableInItsOrder) {
  const std::vector<std::string>& order = controller->bridge().registrationOrder();
  ASSERT_GE(order.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 7, order.end()),
            (std::vector<std::string>{"fonts:list", "fonts:file", "fonts:covers", "fonts:check",
                                      "fcp:templates", "fonts:status", "updater:setBusy"}));
}

}  // namespace
}  // namespace bv
