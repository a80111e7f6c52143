// "fcp:templates" and "fonts:status" through a real Bridge, without a web view: templates copied
// from a bundle folder into a temporary home while a chosen Final Cut Pro runs, and the missing
// title fonts of a private fontconfig set.
#include "commands/commands_templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <vector>

#include "base/bundle.h"
#include "commands/standalone_panel.h"
#include "panel/command_calls.h"
#include "panel/panel_controller.h"
#include "panel/private_fonts.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/fake_workspace.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Each test gets a fresh temporary folder. It holds a bundle folder with two titles, a separate
// home to install into, and a fake workspace that reports which apps are running.
class TemplatesCommandsTest : public ::testing::Test {
 protected:
  // Writes one ".moti" file per title into a folder of the same name, so the bundle holds exactly
  // two templates; every install test expects a count of 2 from this.
  void SetUp() override {
    for (const char* name : {"Caption", "Lower Third"}) {
      fs::create_directories(bundled / name);
      std::ofstream(bundled / name / (std::string(name) + ".moti")) << "<title/>\n";
    }
  }

  // Registers the templates commands with a places function that returns the given source and the
  // fixture's home; nullopt makes the bundle look as if it had no templates. The workspace goes on
  // the setup itself, so the gone panel's workspace is not asked here.
  void registerWith(std::optional<fs::path> source) {
    TemplatesSetup setup;
    // The lambda captures copies of source and home, so changing the fixture's fields after
    // registration does not reach the command.
    setup.places = [source, home = home] { return Templates::Places{source, home}; };
    setup.workspace = workspace;
    registerTemplatesCommands(*page.bridge, test::gonePanel(), setup);
  }

  test::TempFolder folder;
  // The bundle folder sits inside the temporary folder in the same Resources/MotionTemplates
  // layout that runningPlaces is checked against below.
  fs::path bundled = folder.path() / "Resources" / "MotionTemplates" / "Brelvo";
  fs::path home = folder.path() / "home";
  // Shared with the setup, so a test can push running processes after registering and the command
  // still sees them when it is called.
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  test::CommandCalls page;
};

TEST_F(TemplatesCommandsTest, InstallsTheBundlesTemplatesUnderTheRunningVersion) {
  // The running app was launched an hour before the install, so the reply must ask for a restart;
  // the count of 2 comes from SetUp.
  registerWith(bundled);
  // Final Cut Pro started before this install: it has to start again to see the titles.
  workspace->running.push_back({.processIdentifier = 100,
                                .bundleIdentifier = "com.apple.FinalCutApp",
                                .launchDate = Clock::now() - std::chrono::hours(1)});
  // The whole data object must match, including the panel's own version string.
  EXPECT_EQ(page.call("fcp:templates"), test::answered({{"installed", true},
                                                       {"needsRestart", true},
                                                       {"version", PanelController::appVersion()},
                                                       {"count", 2}}));
  // Each title keeps its own subfolder and file name under the folder that installedIn derives
  // from the home.
  fs::path installed = Templates::installedIn(home);
  EXPECT_TRUE(fs::is_regular_file(installed / "Caption" / "Caption.moti"));
  EXPECT_TRUE(fs::is_regular_file(installed / "Lower Third" / "Lower Third.moti"));
}

TEST_F(TemplatesCommandsTest, WithoutTemplatesInTheBundleNothingIsInstalled) {
  // With no source the reply still carries the version, but installed is false and count is 0; the
  // check below proves the home was never created.
  registerWith(std::nullopt);
  EXPECT_EQ(page.call("fcp:templates"), test::answered({{"installed", false},
                                                       {"needsRestart", false},
                                                       {"version", PanelController::appVersion()},
                                                       {"count", 0}}));
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(TemplatesCommandsTest, AFailedInstallIsReportedAndNeverAsInstalled) {
  // A file where the titles folder must go: nothing can be created under it.
  fs::create_directories(home);
  // A regular file named "Movies" blocks every folder the install would create beneath it.
  std::ofstream(home / "Movies") << "not a folder\n";
  registerWith(bundled);
  json reply = page.call("fcp:templates");
  // The command itself still answers ok. The failure shows only inside data: installed false, the
  // count of 2 found, and a non-empty error text.
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["data"]["installed"], false);
  EXPECT_EQ(reply["data"]["count"], 2);
  ASSERT_TRUE(reply["data"].contains("error")) << reply;
  EXPECT_FALSE(reply["data"]["error"].get<std::string>().empty());
}

// Without a workspace of its own, the install asks the one the panel was given.
TEST_F(TemplatesCommandsTest, AsksThePanelsWorkspaceForARunningFinalCutPro) {
  // The setup has no workspace here, and the fake one goes to gonePanel instead. A needsRestart of
  // true therefore shows that the command read the panel's workspace.
  TemplatesSetup setup;
  setup.places = [this] { return Templates::Places{bundled, home}; };
  registerTemplatesCommands(*page.bridge, test::gonePanel({.workspace = workspace}), setup);
  // Pushed after registering, so the workspace is read when the command runs, not when it
  // registers.
  workspace->running.push_back({.processIdentifier = 100,
                                .bundleIdentifier = "com.apple.FinalCutApp",
                                .launchDate = Clock::now() - std::chrono::hours(1)});
  json reply = page.call("fcp:templates");
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["data"]["needsRestart"], true);
}

TEST(TemplatesSetupTest, TheRunningBundleCarriesTheTemplatesAndTheProcessHomeTakesThem) {
  // The places used in a real run: the templates under the main bundle's resources, and the
  // process home as the target.
  Templates::Places places = TemplatesSetup::runningPlaces();
  EXPECT_EQ(places.bundled, Bundle::main().resources() / "MotionTemplates" / "Brelvo");
  EXPECT_EQ(places.home, Templates::processHome());
}

TEST(FontStatusTest, ReportsTheMissingTitleFontsInTheTablesOrder) {
  test::TempFolder folder;
  // PrivateFonts given no list installs its default set, which, per the comment below, holds two
  // of the twelve title fonts.
  test::PrivateFonts fonts(folder.path());
  test::CommandCalls page;
  // No TemplatesSetup is passed, so the registration's default setup applies.
  registerTemplatesCommands(*page.bridge, test::gonePanel());
  // The set holds Bebas Neue Regular and Lato Bold of the twelve; Lato Italic stands in for none.
  json missing = {"Luckiest Guy Regular",
                  "Shrikhand Regular",
                  "Montserrat Bold",
                  "Bangers Regular",
                  "Caveat Bold",
                  "Poppins Bold",
                  "Komika Axis Regular",
                  "Archivo SemiExpanded ExtraBold",
                  "Archivo Expanded Black Italic",
                  "Anton Regular"};
  // ok is false as soon as anything is missing. Each name is family then style, in the order of
  // the title font table.
  EXPECT_EQ(page.call("fonts:status"), test::answered({{"ok", false}, {"missing", missing}}));
}

using Named = test::PrivateFonts::Named;

// The fonts the titles are set in, each installed as a face of that family and style.
const std::vector<Named> kAllTitleFonts = {
    {"Luckiest Guy", "Regular"}, {"Shrikhand", "Regular"},
    {"Montserrat", "Bold"},      {"Bangers", "Regular"},
    {"Bebas Neue", "Regular"},   {"Caveat", "Bold"},
    {"Poppins", "Bold"},         {"Lato", "Bold"},
    {"Komika Axis", "Regular"},  {"Archivo SemiExpanded", "ExtraBold"},
    {"Archivo Expanded", "Black Italic"}, {"Anton", "Regular"},
};

// Returns a change that drops every font whose family equals one of the given names exactly.
// "Archivo Expanded" therefore leaves "Archivo SemiExpanded" installed.
std::function<void(std::vector<Named>&)> without(std::vector<std::string> families) {
  return [families](std::vector<Named>& fonts) {
    std::erase_if(fonts, [&](const Named& font) {
      return std::find(families.begin(), families.end(), font.family) != families.end();
    });
  };
}

// Returns a change that gives every font of the family a different style name while keeping it
// installed, so the tests exercise style matching.
std::function<void(std::vector<Named>&)> styled(std::string family, std::string style) {
  return [family, style](std::vector<Named>& fonts) {
    for (Named& font : fonts) {
      if (font.family == family) font.style = style;
    }
  };
}

// One row: its printed name, a change applied to the full title font list before installing, and
// the missing names expected back.
struct StatusCase {
  const char* name;
  std::function<void(std::vector<Named>& installed)> change;
  json missing;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// The "SemiBold" row expects Caveat Bold to be missing. The lower-case "bold" row expects nothing
// missing, so style names compare without regard to case.
const StatusCase kStatusCases[] = {
    {"every title font installed", [](std::vector<Named>&) {}, json::array()},
    {"only anton regular absent", without({"Anton"}), {"Anton Regular"}},
    {"absent ones in table order not alphabetical",
     without({"Anton", "Bangers", "Shrikhand"}),
     {"Shrikhand Regular", "Bangers Regular", "Anton Regular"}},
    {"a font under another style name", styled("Caveat", "SemiBold"), {"Caveat Bold"}},
    {"a style in other letter case", styled("Caveat", "bold"), json::array()},
    {"the two Archivo widths told apart", without({"Archivo Expanded"}),
     {"Archivo Expanded Black Italic"}},
};

class FontStatusRows : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FontStatusRows, ReportTheTitleFontsNotInstalled) {
  // Starts from all twelve fonts, applies the row's change, and installs the result into a fresh
  // private font folder.
  std::vector<Named> installed = kAllTitleFonts;
  GetParam().change(installed);
  test::TempFolder folder;
  test::PrivateFonts fonts(folder.path(), installed);
  test::CommandCalls page;
  registerTemplatesCommands(*page.bridge, test::gonePanel());
  // ok must be true exactly when the row expects nothing missing.
  EXPECT_EQ(page.call("fonts:status"),
            test::answered({{"ok", GetParam().missing.empty()}, {"missing", GetParam().missing}}));
}

// rowName names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Table, FontStatusRows, ::testing::ValuesIn(kStatusCases),
                         test::rowName<StatusCase>);

}  // namespace
}  // namespace bv
