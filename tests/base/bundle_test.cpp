// Bundles found from their executables: X.app and X.appex with and without a usable
// Info.plist, and a bare executable; and the running process's own bundle through a probe
// copied into a bundle.
#include "base/bundle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <optional>
#include <string>

#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

// How writeInfo fills the Info.plist beside the executable's parent folder: with the version key,
// with only another key, truncated XML, or no file at all.
enum class Plist { Version, NoVersion, Malformed, Absent };

// One layout row: where the executable sits, the plist written, and what Bundle should report.
struct Case {
  const char* name;
  const char* executable;  // relative to the temporary folder
  Plist plist;
  const char* bundle;      // the expected bundle, relative
  const char* extension;
  bool structured;         // laid out with Contents
  const char* version;

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"app", "X.app/Contents/MacOS/exe", Plist::Version, "X.app", "app", true, "1.2.3"},
    {"appex", "A.app/Contents/PlugIns/X.appex/Contents/MacOS/exe", Plist::Version,
     "A.app/Contents/PlugIns/X.appex", "appex", true, "1.2.3"},
    {"binary plist", "X.app/Contents/MacOS/exe", Plist::Version, "X.app", "app", true, "1.2.3"},
    {"no version key", "X.app/Contents/MacOS/exe", Plist::NoVersion, "X.app", "app", true,
     "0.0.0"},
    {"malformed plist", "X.appex/Contents/MacOS/exe", Plist::Malformed, "X.appex", "appex", true,
     "0.0.0"},
    {"absent plist", "X.app/Contents/MacOS/exe", Plist::Absent, "X.app", "app", true, "0.0.0"},
    {"not in MacOS", "X.app/Contents/Other/exe", Plist::Version, "X.app/Contents/Other", "",
     false, "0.0.0"},
    {"other extension", "X.bundle/Contents/MacOS/exe", Plist::Version, "X.bundle/Contents/MacOS",
     "", false, "0.0.0"},
    {"bare", "bin/exe", Plist::Absent, "bin", "", false, "0.0.0"},
};

// Writes the Info.plist the row asks for into contents, creating the folder first so that even the
// Absent case leaves a Contents folder in place.
void writeInfo(const fs::path& contents, Plist plist, bool binary) {
  fs::create_directories(contents);
  fs::path info = contents / "Info.plist";
  switch (plist) {
    case Plist::Version:
      test::writeStringPlist(info, {{"CFBundleShortVersionString", "1.2.3"}}, binary);
      break;
    case Plist::NoVersion:
      test::writeStringPlist(info, {{"CFBundleIdentifier", "com.example"}}, binary);
      break;
    case Plist::Malformed:
      // The text stops inside a key, so no plist parser can read it.
      std::ofstream(info) << "<?xml version=\"1.0\"?><plist><dict><key>CFBundle";
      break;
    case Plist::Absent:
      break;
  }
}

class BundleOf : public ::testing::TestWithParam<Case> {};

TEST_P(BundleOf, Executable) {
  const Case& c = GetParam();
  test::TempFolder folder;
  // The executable is a plain file with dummy content; Bundle is located from its path alone and
  // nothing is run.
  fs::path executable = folder / c.executable;
  fs::create_directories(executable.parent_path());
  std::ofstream(executable) << "exe";
  // Every row has an Info.plist where a bundle's would be, so only the layout decides.
  writeInfo(executable.parent_path().parent_path(), c.plist,
            std::string(c.name) == "binary plist");

  Bundle bundle = Bundle::ofExecutable(executable);
  EXPECT_EQ(bundle.path(), folder / c.bundle);
  EXPECT_EQ(bundle.pathExtension(), c.extension);
  EXPECT_EQ(bundle.isAppExtension(), std::string(c.extension) == "appex");
  EXPECT_EQ(bundle.version(), c.version);
  // A structured bundle keeps resources and plug-ins under Contents. Otherwise resources is the
  // bundle folder itself, and there are no plug-ins and no Info strings.
  if (c.structured) {
    EXPECT_EQ(bundle.resources(), folder / c.bundle / "Contents" / "Resources");
    EXPECT_EQ(bundle.builtInPlugIns(), folder / c.bundle / "Contents" / "PlugIns");
  } else {
    EXPECT_EQ(bundle.resources(), folder / c.bundle);
    EXPECT_EQ(bundle.builtInPlugIns(), std::nullopt);
    EXPECT_EQ(bundle.infoString("CFBundleShortVersionString"), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BundleOf, testing::ValuesIn(kCases), test::rowName<Case>);

// What a probe copied to path prints about its own bundle: "<extension> <version>".
std::string probeAt(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // BV_BUNDLE_PROBE is the build's path to the probe program, which prints the extension and
  // version of its own bundle.
  fs::copy_file(BV_BUNDLE_PROBE, path);
  std::string output;
  // Quoting the path makes the shell run it as one word, since temporary folders can contain
  // spaces.
  if (FILE* pipe = popen(("'" + path.string() + "'").c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

// One probe is copied to three places: inside an appex that has a plist, inside an app that has
// none, and into a bare folder. Each printout shows what Bundle::main found from the running
// executable, and the bare case prints an empty extension before the space.
TEST(BundleMain, IsFoundFromTheRunningExecutable) {
  test::TempFolder folder;
  fs::path appex = folder / "Brelvo.app/Contents/PlugIns/Brelvo.appex";
  writeInfo(appex / "Contents", Plist::Version, false);
  EXPECT_EQ(probeAt(appex / "Contents/MacOS/probe"), "appex 1.2.3\n");
  EXPECT_EQ(probeAt(folder / "Brelvo.app/Contents/MacOS/probe"), "app 0.0.0\n");
  EXPECT_EQ(probeAt(folder / "bin/probe"), " 0.0.0\n");
}

// The build's own bundles carry the project's version and the extension the panel page.
TEST(BuiltBundle, CarriesTheProjectVersionAndThePanelPage) {
  // BV_BINARY_DIR is the build folder, so this test checks the bundles the build itself produced
  // and not temporary copies.
  fs::path app = fs::path(BV_BINARY_DIR) / "Brelvo.app";
  fs::path appex = app / "Contents/PlugIns/Brelvo.appex";
  Bundle host = Bundle::ofExecutable(app / "Contents/MacOS/Brelvo");
  Bundle extension = Bundle::ofExecutable(appex / "Contents/MacOS/BrelvoExtension");
  EXPECT_EQ(host.version(), BV_PROJECT_VERSION);
  EXPECT_EQ(host.infoString("CFBundleIdentifier"), "com.brelvo.finalcut");
  EXPECT_EQ(extension.version(), BV_PROJECT_VERSION);
  EXPECT_EQ(extension.infoString("CFBundleIdentifier"), "com.brelvo.finalcut.extension");
  EXPECT_TRUE(extension.isAppExtension());
  // The panel page has to be packaged in the extension's Resources folder, where resources()
  // points for a structured bundle.
  EXPECT_TRUE(fs::is_regular_file(extension.resources() / "panel/index.html"));
}

}  // namespace
}  // namespace bv
