/*
 * Checks proExtensionFramework, which looks for a ProExtension library first among the
 * applications a fake workspace knows by identifier and then in a Final Cut Pro bundle in the
 * workspace's applications folder, and hostFrameworkPath, which rewrites a library path into its
 * host sibling. Each search row builds its bundles under a temporary root, registers them with the
 * workspace and compares the result with the expected bundle joined to the framework's relative
 * path. The host path rows test the string rewrite alone, with no files on disk.
 */
#include "extension/framework_search.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/fake_workspace.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using test::rowName;

// A bundle counts as carrying the framework only when a file exists at this relative path, and
// expected results are built as bundle / this.
constexpr const char* kFramework = "Contents/Frameworks/ProExtension.framework/ProExtension";

// An application the fake workspace knows, by identifier, and whether it carries the framework.
struct Known {
  const char* identifier;
  // Relative to the test's temporary root, not absolute.
  const char* bundle;
  bool withFramework;
};

struct SearchCase {
  const char* name;
  std::vector<Known> known;
  bool inApplicationsFolder;  // "Final Cut Pro.app" there, with the framework
  // nullopt means no candidate carries the framework, so the search must return nullopt.
  std::optional<std::string> want;  // the bundle whose framework is found
};

// Read together, the rows fix the order: workspace hits beat the applications folder,
// "com.apple.FinalCutApp" beats "com.apple.FinalCutTrial" even when listed second, a known bundle
// without the library is skipped, and the folder is tried last.
const SearchCase kSearchCases[] = {
    {"found through the workspace before the applications folder",
     {{"com.apple.FinalCut", "elsewhere/Final Cut Pro.app", true}}, true,
     "elsewhere/Final Cut Pro.app"},
    {"trial and full version: the first identifier in order wins",
     {{"com.apple.FinalCutTrial", "trial/Final Cut Pro Trial.app", true},
      {"com.apple.FinalCutApp", "full/Final Cut Pro.app", true}},
     false, "full/Final Cut Pro.app"},
    {"an application without the framework is passed over",
     {{"com.apple.FinalCut", "old/Final Cut Pro.app", false},
      {"com.apple.FinalCutTrial", "trial/Final Cut Pro Trial.app", true}},
     true, "trial/Final Cut Pro Trial.app"},
    {"the applications folder last", {{"com.apple.FinalCut", "old/Final Cut Pro.app", false}}, true,
     "Applications/Final Cut Pro.app"},
    {"no Final Cut Pro", {}, false, std::nullopt},
    {"Final Cut Pro without the framework", {{"com.apple.FinalCut", "old/Final Cut Pro.app", false}},
     false, std::nullopt},
};

class FrameworkSearchTest : public ::testing::TestWithParam<SearchCase> {
 protected:
  test::TempFolder root;

  // Without the framework only Contents is made, so the bundle exists but has no library; with it,
  // a plain text file is written, so the rows need only that the file exist.
  void makeBundle(const std::string& bundle, bool withFramework) {
    fs::create_directories(root.path() / bundle / "Contents");
    if (!withFramework) return;
    fs::create_directories((root.path() / bundle / kFramework).parent_path());
    std::ofstream(root.path() / bundle / kFramework) << "library";
  }
};

TEST_P(FrameworkSearchTest, FindsTheFirstCandidateCarryingTheFramework) {
  const SearchCase& c = GetParam();
  test::FakeWorkspace workspace;
  // This folder is created only when a row puts a bundle in it.
  workspace.applications = root.path() / "Applications";
  for (const Known& known : c.known) {
    makeBundle(known.bundle, known.withFramework);
    // A map keyed by identifier, so a row repeating an identifier would keep only its last bundle.
    workspace.installed[known.identifier] = root.path() / known.bundle;
  }
  if (c.inApplicationsFolder) makeBundle("Applications/Final Cut Pro.app", true);

  auto found = proExtensionFramework(workspace);

  if (c.want) {
    // Compared as exact paths, so the search must return root-based paths without normalising
    // them.
    EXPECT_EQ(found, root.path() / *c.want / kFramework);
  } else {
    EXPECT_EQ(found, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FrameworkSearchTest, ::testing::ValuesIn(kSearchCases),
                         rowName<SearchCase>);

struct HostPathCase {
  const char* name;
  const char* framework;
  const char* want;
};

// Every full "ProExtension.framework/ProExtension" is replaced, adjacent ones included, while a
// path holding only "ProExtension" stays as it is.
const HostPathCase kHostPathCases[] = {
    {"sibling in the same Frameworks folder",
     "/Applications/Final Cut Pro.app/Contents/Frameworks/ProExtension.framework/ProExtension",
     "/Applications/Final Cut Pro.app/Contents/Frameworks/ProExtensionHost.framework/"
     "ProExtensionHost"},
    {"every occurrence is replaced",
     "/x/ProExtension.framework/ProExtension/y/ProExtension.framework/ProExtension",
     "/x/ProExtensionHost.framework/ProExtensionHost/y/ProExtensionHost.framework/"
     "ProExtensionHost"},
    {"back to back", "ProExtension.framework/ProExtensionProExtension.framework/ProExtension",
     "ProExtensionHost.framework/ProExtensionHostProExtensionHost.framework/ProExtensionHost"},
    {"nothing to replace", "/opt/ProExtension", "/opt/ProExtension"},
};

class HostFrameworkPathTest : public ::testing::TestWithParam<HostPathCase> {};

TEST_P(HostFrameworkPathTest, ReplacesTheFrameworkWithItsHostSibling) {
  // A pure string rewrite; no file is consulted.
  EXPECT_EQ(hostFrameworkPath(GetParam().framework), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostFrameworkPathTest, ::testing::ValuesIn(kHostPathCases),
                         rowName<HostPathCase>);

}  // namespace
}  // namespace bv
