// "fcp:templates" and "fonts:status" through a real Bridge, without a web view: templates copied
// from a bundle folder into a temporary home while a chosen Final Cut Pro runs, and the missing
// title fonts of a private fontconfig set.
#include "panel/commands_templates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/bundle.h"
#include "panel/bridge_call.h"
#include "panel/panel_controller.h"
#include "panel/private_fonts.h"
#include "support/temp_folder.h"
#include "support/workspace/fake_workspace.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class TemplatesCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Caption", "Lower Third"}) {
      fs::create_directories(bundled / name);
      std::ofstream(bundled / name / (std::string(name) + ".moti")) << "<title/>\n";
    }
  }

  void registerWith(std::optional<fs::path> source) {
    TemplatesSetup setup;
    setup.places = [source, home = home] { return Templates::Places{source, home}; };
    setup.workspace = workspace;
    registerTemplatesCommands(*page.bridge, {}, setup);
  }

  test::TempFolder folder;
  fs::path bundled = folder.path() / "Resources" / "MotionTemplates" / "Brelvo";
  fs::path home = folder.path() / "home";
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  test::BridgeCaller page;
};

TEST_F(TemplatesCommandsTest, InstallsTheBundlesTemplatesUnderTheRunningVersion) {
  registerWith(bundled);
  // Final Cut Pro started before this install: it has to start again to see the titles.
  workspace->running.push_back({.processIdentifier = 100,
                                .bundleIdentifier = "com.apple.FinalCutApp",
                                .launchDate = Clock::now() - std::chrono::hours(1)});
  EXPECT_EQ(page.call("fcp:templates"), test::success({{"installed", true},
                                                       {"needsRestart", true},
                                                       {"version", PanelController::appVersion()},
                                                       {"count", 2}}));
  fs::path installed = Templates::installedIn(home);
  EXPECT_TRUE(fs::is_regular_file(installed / "Caption" / "Caption.moti"));
  EXPECT_TRUE(fs::is_regular_file(installed / "Lower Third" / "Lower Third.moti"));
}

TEST_F(TemplatesCommandsTest, WithoutTemplatesInTheBundleNothingIsInstalled) {
  registerWith(std::nullopt);
  EXPECT_EQ(page.call("fcp:templates"), test::success({{"installed", false},
                                                       {"needsRestart", false},
                                                       {"version", PanelController::appVersion()},
                                                       {"count", 0}}));
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(TemplatesCommandsTest, AFailedInstallIsReportedAndNeverAsInstalled) {
  // A file where the titles folder must go: nothing can be created under it.
  fs::create_directories(home);
  std::ofstream(home / "Movies") << "not a folder\n";
  registerWith(bundled);
  std::optional<json> reply = page.call("fcp:templates");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["data"]["installed"], false);
  EXPECT_EQ((*reply)["data"]["count"], 2);
  ASSERT_TRUE((*reply)["data"].contains("error")) << *reply;
  EXPECT_FALSE((*reply)["data"]["error"].get<std::string>().empty());
}

TEST(TemplatesSetupTest, TheRunningBundleCarriesTheTemplatesAndTheProcessHomeTakesThem) {
  Templates::Places places = TemplatesSetup::runningPlaces();
  EXPECT_EQ(places.bundled, Bundle::main().resources() / "MotionTemplates" / "Brelvo");
  EXPECT_EQ(places.home, Templates::processHome());
}

TEST(FontStatusTest, ReportsTheMissingTitleFontsInTheTablesOrder) {
  test::TempFolder folder;
  test::PrivateFonts fonts(folder.path());
  test::BridgeCaller page;
  registerTemplatesCommands(*page.bridge, {});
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
  EXPECT_EQ(page.call("fonts:status"), test::success({{"ok", false}, {"missing", missing}}));
}

}  // namespace
}  // namespace bv
