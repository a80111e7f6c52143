/*
 * Checks SystemWorkspace built on two application folders inside a temporary root, a system folder
 * and then a user folder. It finds bundles by the identifier in their XML or binary Info.plist. It
 * lists running applications from processes whose executable lies inside a bundle, and it opens
 * files by starting a bundle's executable. Bundles come from makeAppBundle and running copies from
 * RunningCopy. waitForRecord reads the arguments that a started fake executable recorded.
 */
#include "base/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/workspace/app_bundle.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using test::AppBundle;
using test::makeAppBundle;
using test::RunningCopy;
using test::waitForRecord;

class WorkspaceTest : public ::testing::Test {
 protected:
  test::TempFolder root;
  fs::path system = root.path() / "Applications";
  fs::path user = root.path() / "home" / "Applications";
  // The folders are searched in this order, so the system folder wins when both hold the same
  // identifier.
  SystemWorkspace workspace{{system, user}};

  void SetUp() override {
    fs::create_directories(system);
    fs::create_directories(user);
  }

  // The outcome is checked right after openURLs returns, without any pumping, so the completion
  // must already have run by then; an empty outcome becomes the error text "no answer".
  std::optional<std::string> openAndWait(std::vector<fs::path> files, const fs::path& app) {
    std::optional<std::optional<std::string>> outcome;
    workspace.openURLs(std::move(files), app, {},
                       [&](std::optional<std::string> error) { outcome = std::move(error); });
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or("no answer");
  }
};

TEST_F(WorkspaceTest, FindsTheFirstBundleWithTheIdentifierInFolderOrder) {
  makeAppBundle(system, "Other.app", {.identifier = "com.example.other"});
  fs::path first = makeAppBundle(system, "Editor.app", {.identifier = "com.example.editor"});
  makeAppBundle(user, "Editor Copy.app", {.identifier = "com.example.editor"});
  fs::path userOnly = makeAppBundle(user, "Tool.app", {.identifier = "com.example.tool"});

  // Two bundles share com.example.editor and the one in the system folder is found first;
  // com.example.tool exists only in the user folder.
  EXPECT_EQ(workspace.urlForApplication("com.example.editor"), first);
  EXPECT_EQ(workspace.urlForApplication("com.example.tool"), userOnly);
  EXPECT_EQ(workspace.urlForApplication("com.example.missing"), std::nullopt);
  // applicationsFolder returns the first folder given.
  EXPECT_EQ(workspace.applicationsFolder(), system);
}

TEST_F(WorkspaceTest, ReadsBinaryInfoPlistsAndSkipsBundlesWithout) {
  // A bundle without an Info.plist has no identifier and is skipped, like a plain folder.
  makeAppBundle(system, "Bare.app", {.identifier = "com.example.bare", .withInfoPlist = false});
  fs::path binary =
      makeAppBundle(system, "Binary.app", {.identifier = "com.example.bin", .binaryPlist = true});
  fs::create_directories(system / "NotABundle");

  EXPECT_EQ(workspace.urlForApplication("com.example.bin"), binary);
  EXPECT_EQ(workspace.urlForApplication("com.example.bare"), std::nullopt);
  EXPECT_EQ(infoPlistString(binary, "CFBundleIdentifier"), "com.example.bin");
  // A key missing from the binary plist reads as absent.
  EXPECT_EQ(infoPlistString(binary, "CFBundleExecutable"), std::nullopt);
}

TEST_F(WorkspaceTest, ListsARunningBundleWithItsIdentifierAndLaunchDate) {
  fs::path bundle = makeAppBundle(system, "Editor.app",
                                  {.identifier = "com.example.editor", .executable = "EditorBin"});
  auto before = std::chrono::system_clock::now();
  RunningCopy copy(bundle / "Contents" / "MacOS" / "EditorBin");
  ASSERT_GT(copy.pid(), 0);

  auto apps = workspace.runningApplications();
  auto found = std::find_if(apps.begin(), apps.end(),
                            [&](const auto& app) { return app.processIdentifier == copy.pid(); });
  ASSERT_NE(found, apps.end());
  EXPECT_EQ(found->bundleIdentifier, "com.example.editor");
  EXPECT_EQ(found->bundleURL, bundle);
  // executableURL is the file inside Contents/MacOS, and bundleURL is the .app folder that holds
  // it.
  EXPECT_EQ(found->executableURL, bundle / "Contents" / "MacOS" / "EditorBin");
  ASSERT_TRUE(found->launchDate.has_value());
  // Start times are kept in clock ticks since boot, so only the minute is compared.
  EXPECT_LT(std::chrono::abs(*found->launchDate - before), std::chrono::minutes(1));

  // This test program is no application: its executable lies in no bundle.
  EXPECT_TRUE(std::none_of(apps.begin(), apps.end(),
                           [](const auto& app) { return app.processIdentifier == getpid(); }));
  // The list must come back sorted by process id.
  EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
    return a.processIdentifier < b.processIdentifier;
  }));
}

TEST_F(WorkspaceTest, OpensFilesByStartingTheBundleExecutableWithAbsolutePaths) {
  fs::path bundle = makeAppBundle(system, "Editor.app",
                                  {.identifier = "com.example.editor", .executable = "EditorBin"});
  fs::path file = root.path() / "-project with spaces.fcpxml";
  std::ofstream(file) << "<fcpxml/>";
  // The test works from root so the relative file name resolves there, and it restores the
  // previous folder before waiting for the record.
  fs::path previous = fs::current_path();
  fs::current_path(root.path());

  EXPECT_EQ(openAndWait({"-project with spaces.fcpxml"}, bundle), std::nullopt);
  fs::current_path(previous);
  // The application received the absolute path, which begins with '/', so the file name's leading
  // '-' never reaches it as the start of an argument.
  EXPECT_EQ(waitForRecord(bundle), file.string() + "\n");
}

TEST_F(WorkspaceTest, ReportsAnApplicationThatCannotStart) {
  fs::path missing = makeAppBundle(system, "Missing.app",
                                   {.identifier = "com.example.missing", .withExecutable = false});
  fs::path notExecutable = makeAppBundle(system, "Plain.app", {.identifier = "com.example.plain"});
  // Plain keeps its executable file but loses every execute bit.
  fs::permissions(notExecutable / "Contents" / "MacOS" / "Plain",
                  fs::perms::owner_read | fs::perms::owner_write);

  for (const auto& app : {missing, notExecutable}) {
    // The file need not exist, because the failure comes from starting the application.
    auto error = openAndWait({root.path() / "a.fcpxml"}, app);
    ASSERT_TRUE(error.has_value()) << app;
    EXPECT_FALSE(error->empty());
  }
}

}  // namespace
}  // namespace bv
