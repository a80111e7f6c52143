// The built executable, started from inside the assembled bundle against application folders
// of the test's making.
#include <gtest/gtest.h>

#include <chrono>

#include "extension/extension_process.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using test::FakeFinalCut;
using test::Framework;
using test::rowName;

// Expected log lines. The missing-entry line is followed by the path of the framework that was
// loaded.
constexpr const char* kNotFound = "Brelvo: Final Cut Pro's ProExtension framework was not found";
constexpr const char* kMissingEntry = "Brelvo: ProExtensionMain is missing from ";
// What the simulated framework's ProExtensionMain answers in these tests.
constexpr int kEntryStatus = 7;

// Each value indexes the fixture's folders list: Applications is 0 and Elsewhere is 1.
enum Folder { Applications, Elsewhere };

struct Install {
  Folder folder;
  FakeFinalCut app;
};

enum class Outcome { Ran, NotFound, MissingEntry };

struct LaunchCase {
  const char* name;
  std::vector<Install> installs;
  Outcome outcome;
  // Absent only for NotFound rows. Ran and MissingEntry rows dereference it.
  std::optional<Install> chosen;  // the application whose framework is loaded
};

// Registered under the identifier, yet outside the applications folder. The first row checks that
// it wins over an unregistered bundle in Applications.
const Install kRegisteredElsewhere{Elsewhere, {"Final Cut Pro 10.app", "com.apple.FinalCut"}};
const Install kUnregistered{Applications, {"Final Cut Pro.app"}};
const Install kTrial{Elsewhere, {"Final Cut Pro Trial.app", "com.apple.FinalCutTrial"}};
const Install kFull{Applications, {"Final Cut Pro Full.app", "com.apple.FinalCutApp"}};
const Install kNoFramework{Applications, {"Final Cut Pro.app", "com.apple.FinalCut", Framework::None}};
const Install kNotALibrary{Applications, {"Final Cut Pro.app", "com.apple.FinalCut", Framework::NotALibrary}};
const Install kWithoutEntry{Applications, {"Final Cut Pro.app", "com.apple.FinalCut", Framework::WithoutEntry}};
// withHost is false, so no ProExtensionHost framework is installed and the record's host entry
// must read 0.
const Install kWithoutHost{Elsewhere, {"Final Cut Pro.app", "com.apple.FinalCut", Framework::Simulated, false}};

const LaunchCase kLaunchCases[] = {
    {"found through the workspace before the applications folder",
     {kUnregistered, kRegisteredElsewhere}, Outcome::Ran, kRegisteredElsewhere},
    {"trial and full version: the first identifier in order wins", {kTrial, kFull}, Outcome::Ran,
     kFull},
    {"the applications folder last", {kUnregistered}, Outcome::Ran, kUnregistered},
    {"without the host framework", {kWithoutHost}, Outcome::Ran, kWithoutHost},
    {"no Final Cut Pro", {}, Outcome::NotFound, std::nullopt},
    {"Final Cut Pro without the framework", {kNoFramework}, Outcome::NotFound, std::nullopt},
    {"a framework that is not a library", {kNotALibrary}, Outcome::NotFound, std::nullopt},
    {"a framework without ProExtensionMain", {kWithoutEntry}, Outcome::MissingEntry, kWithoutEntry},
};

class ExtensionExecutableTest : public ::testing::TestWithParam<LaunchCase> {
 protected:
  test::TempFolder root;
  // Passed to the process in this order, Applications then Elsewhere, as its application folders.
  std::vector<fs::path> folders{root / "Applications", root / "Elsewhere"};

  fs::path install(const Install& install) { return test::installFinalCut(folders[install.folder], install.app); }
  fs::path frameworkOf(const Install& install) {
    return test::extensionFrameworkOf(folders[install.folder] / install.app.name);
  }
};

TEST_P(ExtensionExecutableTest, HandsTheProcessToTheFrameworkOrLogsWhyNot) {
  const LaunchCase& c = GetParam();
  // Both folders exist even when a row installs nothing, so the search always meets real
  // directories.
  for (const fs::path& folder : folders) fs::create_directories(folder);
  for (const Install& each : c.installs) install(each);

  // The second argument holds a space, to show that arguments reach the framework unsplit.
  test::ExtensionProcess process(root / "run", folders, {"--one", "two words"},
                                 {{"BV_SIM_EXTENSION_STATUS", std::to_string(kEntryStatus)}});
  int status = process.wait();

  // Standard output stays empty in every outcome.
  EXPECT_EQ(process.output(), "");
  auto record = process.record();
  switch (c.outcome) {
    case Outcome::Ran:
      EXPECT_EQ(status, kEntryStatus);
      EXPECT_TRUE(process.log().empty());
      EXPECT_EQ(record["framework"], frameworkOf(*c.chosen).string());
      // The record shows 1 only when the chosen bundle carries the host framework.
      EXPECT_EQ(record["host"], c.chosen->app.withHost ? "1" : "0");
      EXPECT_EQ(record["argc"], "3");
      EXPECT_EQ(record["argv0"], test::extensionExecutable().string());
      EXPECT_EQ(record["argv1"], "--one");
      EXPECT_EQ(record["argv2"], "two words");
      break;
    case Outcome::NotFound:
      EXPECT_EQ(status, 1);
      EXPECT_EQ(process.log(), std::vector<std::string>{kNotFound});
      // An empty record means ProExtensionMain never ran.
      EXPECT_TRUE(record.empty());
      break;
    case Outcome::MissingEntry:
      EXPECT_EQ(status, 1);
      EXPECT_EQ(process.log(),
                std::vector<std::string>{kMissingEntry + frameworkOf(*c.chosen).string()});
      EXPECT_TRUE(record.empty());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ExtensionExecutableTest, ::testing::ValuesIn(kLaunchCases),
                         rowName<LaunchCase>);

}  // namespace
}  // namespace bv
