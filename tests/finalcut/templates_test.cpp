/*
 * Tests Templates::status, which copies the bundled template folders into a per-user Motion
 * Templates folder and writes a version marker. It reports installed, needsRestart, version, count
 * and any error. finalCutLaunch, also tested here, picks a launch date from a FakeWorkspace's
 * running applications. The TemplatesTest fixture builds a temporary root with two bundled
 * templates and an empty workspace. Parameterized suites derive from it and change the installed
 * files, the source, a failing step or the running apps before calling status. Reinstalls are
 * detected with a note file the installer never writes: it survives only when its template was not
 * copied again.
 */
#include "finalcut/templates.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"
#include "support/workspace/fake_workspace.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using test::readText;
using test::rowName;

// The bundle identifiers finalCutLaunch consults, tried app first, then pro, then trial, whatever
// order they are running in.
constexpr const char* kPro = "com.apple.FinalCut";
constexpr const char* kApp = "com.apple.FinalCutApp";
constexpr const char* kTrial = "com.apple.FinalCutTrial";

// A fixed instant, so marker dates and launch dates are chosen, not read from the clock.
const Clock::time_point kMarkerDate = Clock::from_time_t(1'800'000'000);

// Creates the missing parent folders first. Binary mode leaves line ends untranslated, so readText
// sees the exact bytes.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets both the access and modification times: whole seconds plus the leftover nanoseconds. Flag 0
// follows a symlink at the path.
void setModified(const fs::path& path, Clock::time_point when) {
  auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec date{seconds.count(),
                static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
  const timespec dates[2] = {date, date};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), dates, 0), 0);
}

// One level only, sorted by name. The error_code overload yields an empty list for a missing
// folder instead of throwing.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TemplatesTest : public ::testing::Test {
 public:
  // Members initialise in declaration order, so root exists before the paths built from it.
  test::TempFolder root;
  // Mirrors the Resources/MotionTemplates/Brelvo layout that bundledIn produces.
  fs::path bundled = root.path() / "Resources" / "MotionTemplates" / "Brelvo";
  fs::path home = root.path() / "home";
  fs::path installed = Templates::installedIn(home);
  fs::path marker = installed / std::string(Templates::marker);
  test::FakeWorkspace workspace;

 protected:
  void SetUp() override {
    // Two templates; in name order Caption comes before Lower Third, which the failure cases'
    // copied counts rely on.
    addTemplate("Lower Third");
    addTemplate("Caption");
  }

  // A template folder N holding N.moti and a thumbnail beside it.
  void addTemplate(const std::string& name) {
    writeText(bundled / name / (name + ".moti"), "<title name=\"" + name + "\"/>\n");
    writeText(bundled / name / "Media" / "thumbnail.txt", name + " thumbnail\n");
  }

  Templates::Places places() const { return {.bundled = bundled, .home = home}; }

  Templates::Status status(std::string_view version = "1.2.0") {
    return Templates::status(version, places(), workspace);
  }

  // A file the installer never writes: gone after a template is installed again.
  fs::path leaveNote(const std::string& name) {
    fs::path note = installed / name / "editor note";
    writeText(note, "left by the editor\n");
    return note;
  }

  // Process identifiers start at 100 and grow with the list, so each entry is distinct. A missing
  // launch date stands for an app whose launch time is unknown.
  void runFinalCut(const char* identifier, std::optional<Clock::time_point> launched) {
    workspace.running.push_back(
        {.processIdentifier = static_cast<pid_t>(100 + workspace.running.size()),
         .bundleIdentifier = identifier,
         .launchDate = launched});
  }

  // Entries starting ".brelvo-copy-" in the installed folder. The tests expect none to remain
  // after any call, failed or not.
  std::vector<std::string> asideCopies() const {
    std::vector<std::string> names = namesIn(installed);
    std::erase_if(names,
                  [](const std::string& name) { return !name.starts_with(".brelvo-copy-"); });
    return names;
  }
};

// --- installing

TEST_F(TemplatesTest, FirstCallCopiesEveryTemplateWholeAndWritesTheMarker) {
  // Hidden entries in the bundle are not templates: count stays 2 and none appear among the
  // installed names.
  writeText(bundled / ".hidden" / ".hidden.moti", "not a template\n");
  writeText(bundled / ".DS_Store", "folder view settings\n");
  // Launched an hour before the marker is written, so the fresh install needs a restart.
  runFinalCut(kApp, Clock::now() - std::chrono::hours(1));

  Templates::Status result = status("1.2.0");

  EXPECT_TRUE(result.installed);
  EXPECT_TRUE(result.needsRestart);
  EXPECT_EQ(result.version, "1.2.0");
  EXPECT_EQ(result.count, 2);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(namesIn(installed),
            (std::vector<std::string>{".brelvo-templates", "Caption", "Lower Third"}));
  EXPECT_EQ(readText(installed / "Caption" / "Caption.moti"), "<title name=\"Caption\"/>\n");
  EXPECT_EQ(readText(installed / "Lower Third" / "Media" / "thumbnail.txt"),
            "Lower Third thumbnail\n");
  // The marker holds exactly the version, with no line break.
  EXPECT_EQ(readText(marker), "1.2.0");
}

TEST_F(TemplatesTest, StatusAsJsonCarriesErrorOnlyWhenThereIsOne) {
  Templates::Status result{.installed = true,
                           .needsRestart = false,
                           .version = "2.0",
                           .count = 3,
                           .error = std::nullopt};
  // With no error the JSON has exactly four keys; "error" appears only when set.
  EXPECT_EQ(result.json(),
            nlohmann::json::parse(
                R"({"installed":true,"needsRestart":false,"version":"2.0","count":3})"));
  result.installed = false;
  result.error = "Couldn't create the folder.";
  EXPECT_EQ(result.json()["error"], "Couldn't create the folder.");
}

TEST_F(TemplatesTest, LinksInTheBundleAreCopiedAsLinks) {
  // A link to ".." would loop if followed, so it must be copied as a link with the same target.
  fs::create_directory_symlink("..", bundled / "Caption" / "Loop");
  EXPECT_TRUE(status().installed);
  EXPECT_TRUE(fs::is_symlink(installed / "Caption" / "Loop"));
  EXPECT_EQ(fs::read_symlink(installed / "Caption" / "Loop"), "..");
}

// --- whether to install again

struct AgainCase {
  // Row label for rowName and PrintTo.
  const char* name;
  // Alters the installed folder after a first install of "2.0b1".
  std::function<void(const fs::path& installed)> change;
  bool reinstalls;
};

// gtest prints a parameter through PrintTo, so failures show the case name instead of raw bytes.
void PrintTo(const AgainCase& c, std::ostream* os) { *os << c.name; }

void writeMarker(const fs::path& installed, const std::string& text) {
  writeText(installed / std::string(Templates::marker), text);
}

// The marker is compared after trimming white space, Unicode spaces included, and is
// case-sensitive. A marker that is empty, missing, not UTF-8 or oversized forces a reinstall, even
// when trimming would leave the same version. A missing template folder or title file, a folder
// turned into a file, or a dangling title link also forces one.
const AgainCase kAgainCases[] = {
    {"same version", [](const fs::path&) {}, false},
    {"marker ends in a line break", [](const fs::path& at) { writeMarker(at, "2.0b1\n"); }, false},
    {"marker wrapped in white space", [](const fs::path& at) { writeMarker(at, " \t2.0b1\r\n\n"); },
     false},
    {"marker wrapped in unicode spaces",
     [](const fs::path& at) { writeMarker(at, "\u00a02.0b1\u2028"); }, false},
    {"marker ends in a vertical tab", [](const fs::path& at) { writeMarker(at, "2.0b1\v"); },
     false},
    {"marker ends in a next line", [](const fs::path& at) { writeMarker(at, "2.0b1\u0085"); },
     false},
    {"another version", [](const fs::path& at) { writeMarker(at, "2.0a9"); }, true},
    {"version differs in case only", [](const fs::path& at) { writeMarker(at, "2.0B1"); }, true},
    {"marker empty", [](const fs::path& at) { writeMarker(at, ""); }, true},
    {"marker missing", [](const fs::path& at) { fs::remove(at / std::string(Templates::marker)); },
     true},
    {"marker not utf8", [](const fs::path& at) { writeMarker(at, "2.0b1\xff"); }, true},
    {"marker oversized",
     [](const fs::path& at) { writeMarker(at, "2.0b1" + std::string(8192, ' ')); }, true},
    {"a template folder deleted", [](const fs::path& at) { fs::remove_all(at / "Lower Third"); },
     true},
    {"a title file deleted",
     [](const fs::path& at) { fs::remove(at / "Lower Third" / "Lower Third.moti"); }, true},
    {"a template folder is a file",
     [](const fs::path& at) {
       // The folder is replaced by a plain file of the same name.
       fs::remove_all(at / "Caption");
       writeText(at / "Caption", "not a folder\n");
     },
     true},
    {"a title file is a dangling link",
     [](const fs::path& at) {
       fs::remove(at / "Caption" / "Caption.moti");
       // The link's target does not exist, so the title is not a regular file.
       fs::create_symlink("gone.moti", at / "Caption" / "Caption.moti");
     },
     true},
};

class TemplatesAgainTest : public TemplatesTest, public ::testing::WithParamInterface<AgainCase> {};

TEST_P(TemplatesAgainTest, InstallsEveryTemplateAgainOnlyWhenNeeded) {
  ASSERT_TRUE(status("2.0b1").installed);
  // The note sits in Caption, while some cases break only Lower Third. Its loss there shows every
  // template is copied again, not just the broken one.
  fs::path note = leaveNote("Caption");
  GetParam().change(installed);

  Templates::Status result = status("2.0b1");

  EXPECT_TRUE(result.installed);
  EXPECT_EQ(result.error, std::nullopt);
  // The note exists exactly when no reinstall happened.
  EXPECT_EQ(fs::exists(note), !GetParam().reinstalls) << "whether Caption was copied again";
  EXPECT_TRUE(fs::is_regular_file(installed / "Lower Third" / "Lower Third.moti"));
  EXPECT_TRUE(fs::is_regular_file(installed / "Caption" / "Caption.moti"));
  if (GetParam().reinstalls) {
    // After a reinstall the marker is rewritten and Lower Third's media is back.
    EXPECT_EQ(readText(marker), "2.0b1");
    EXPECT_TRUE(fs::exists(installed / "Lower Third" / "Media" / "thumbnail.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TemplatesAgainTest, ::testing::ValuesIn(kAgainCases),
                         rowName<AgainCase>);

// A new version replaces both templates, not only changed ones, and updates the marker.
TEST_F(TemplatesTest, AnotherVersionReplacesEveryTemplateAndTheMarker) {
  ASSERT_TRUE(status("1.2.0").installed);
  fs::path captionNote = leaveNote("Caption");
  fs::path lowerNote = leaveNote("Lower Third");

  Templates::Status result = status("1.3.0");

  EXPECT_TRUE(result.installed);
  EXPECT_EQ(result.version, "1.3.0");
  EXPECT_FALSE(fs::exists(captionNote));
  EXPECT_FALSE(fs::exists(lowerNote));
  EXPECT_EQ(readText(marker), "1.3.0");
}

// --- nothing to install

struct NoSourceCase {
  const char* name;
  // Gives the bundled path to use, or nullopt for no resource folder at all.
  std::function<std::optional<fs::path>(const fs::path& bundled)> source;
};

void PrintTo(const NoSourceCase& c, std::ostream* os) { *os << c.name; }

// None of these sources holds a template, so status must neither install nor create any folder.
const NoSourceCase kNoSourceCases[] = {
    {"no resource folder", [](const fs::path&) { return std::nullopt; }},
    {"folder missing", [](const fs::path& at) { return at / "Missing"; }},
    {"folder is a file",
     [](const fs::path& at) {
       // A plain file in place of the template folder.
       writeText(at.parent_path() / "Plain", "a file\n");
       return at.parent_path() / "Plain";
     }},
    {"folder holds only hidden entries",
     [](const fs::path& at) {
       // A folder whose only entry is hidden counts as empty.
       fs::path only = at.parent_path() / "Hidden";
       writeText(only / ".Hidden" / ".Hidden.moti", "\n");
       return only;
     }},
};

class TemplatesNoSourceTest : public TemplatesTest,
                              public ::testing::WithParamInterface<NoSourceCase> {};

TEST_P(TemplatesNoSourceTest, ReportsNothingInstalledAndWritesNothing) {
  Templates::Places where{.bundled = GetParam().source(bundled), .home = home};
  Templates::Status result = Templates::status("1.2.0", where, workspace);
  EXPECT_FALSE(result.installed);
  EXPECT_EQ(result.count, 0);
  EXPECT_EQ(result.error, std::nullopt);
  // Not even the home folder is created when there is nothing to copy.
  EXPECT_FALSE(fs::exists(home));
}

INSTANTIATE_TEST_SUITE_P(Table, TemplatesNoSourceTest, ::testing::ValuesIn(kNoSourceCases),
                         rowName<NoSourceCase>);

// --- failures

struct FailureCase {
  const char* name;
  // Makes one installation step fail; the tests run as root, so nothing relies on permissions.
  std::function<void(TemplatesTest& test)> breakStep;
  // Undoes breakStep so the next call can succeed.
  std::function<void(TemplatesTest& test)> mend;
  // Text that must appear somewhere in the reported error.
  const char* errorMentions;
  int copied;  // how many templates, in name order, are in place afterwards
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Installing creates folders under home/Movies, so a file there fails before any copy ("Not a
// directory"). The pipe fails Lower Third after Caption was copied. Twenty nested levels exceed
// the copy's depth limit. A folder at the marker's path fails only after both templates are
// copied.
const FailureCase kFailureCases[] = {
    {"home movies folder is a file",
     [](TemplatesTest& t) { writeText(t.home / "Movies", "a file\n"); },
     [](TemplatesTest& t) { fs::remove(t.home / "Movies"); }, "Not a directory", 0},
    {"a template holds a pipe",
     [](TemplatesTest& t) {
       ASSERT_EQ(mkfifo((t.bundled / "Lower Third" / "zz pipe").c_str(), 0600), 0);
     },
     [](TemplatesTest& t) { fs::remove(t.bundled / "Lower Third" / "zz pipe"); },
     "neither a file nor a folder", 1},
    {"a template nested too deeply",
     [](TemplatesTest& t) {
       fs::path deep = t.bundled / "Lower Third";
       for (int level = 0; level < 20; ++level) deep /= "level";
       fs::create_directories(deep);
     },
     [](TemplatesTest& t) { fs::remove_all(t.bundled / "Lower Third" / "level"); },
     "nested too deeply", 1},
    {"marker is a folder", [](TemplatesTest& t) { fs::create_directories(t.marker / "inside"); },
     [](TemplatesTest& t) { fs::remove_all(t.marker); }, ".brelvo-templates", 2},
};

class TemplatesFailureTest : public TemplatesTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TemplatesFailureTest, ReportsTheErrorNeverPresentAndLeavesNoHalfTemplate) {
  GetParam().breakStep(*this);

  Templates::Status result = status("1.2.0");

  EXPECT_FALSE(result.installed);
  // Count reports the bundled templates found, 2, even when copying fails.
  EXPECT_EQ(result.count, 2);
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->find(GetParam().errorMentions), std::string::npos) << *result.error;
  EXPECT_EQ(result.json()["error"], *result.error);
  EXPECT_EQ(fs::exists(installed / "Caption" / "Caption.moti"), GetParam().copied >= 1);
  // A failed template leaves neither its folder nor any aside copy.
  EXPECT_EQ(fs::exists(installed / "Lower Third"), GetParam().copied >= 2)
      << "a template that failed to copy must leave nothing under its name";
  // No marker file is written after a failure, so the next call tries again.
  EXPECT_FALSE(fs::is_regular_file(marker));
  EXPECT_EQ(asideCopies(), std::vector<std::string>{});
}

TEST_P(TemplatesFailureTest, TheNextCallInstallsWhatFailed) {
  GetParam().breakStep(*this);
  // The call with the break must report an error before mending.
  ASSERT_TRUE(status("1.2.0").error);
  GetParam().mend(*this);

  Templates::Status result = status("1.2.0");

  EXPECT_TRUE(result.installed);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(readText(marker), "1.2.0");
}

INSTANTIATE_TEST_SUITE_P(Table, TemplatesFailureTest, ::testing::ValuesIn(kFailureCases),
                         rowName<FailureCase>);

// A failed upgrade leaves the old marker, so the next call with 1.3.0 still sees another version
// and retries.
TEST_F(TemplatesTest, AFailedUpgradeKeepsTheOldMarker) {
  ASSERT_TRUE(status("1.2.0").installed);
  ASSERT_EQ(mkfifo((bundled / "Lower Third" / "zz pipe").c_str(), 0600), 0);

  Templates::Status result = status("1.3.0");

  EXPECT_FALSE(result.installed);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(readText(marker), "1.2.0");
  EXPECT_EQ(asideCopies(), std::vector<std::string>{});
}

// --- restart judgement

struct RestartCase {
  const char* name;
  // The launch date offset from the marker's date; nullopt means the app has no launch date.
  std::vector<std::pair<const char*, std::optional<Clock::duration>>> running;  // launch - marker
  // Whether the marker exists at all.
  bool withMarker;
  bool want;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

// A restart is needed only when the chosen launch is strictly before the marker's modification
// time: one millisecond before counts, the same instant does not. The app identifier decides even
// when listed after pro, and a dateless app instance passes to pro. With no marker, no running app
// or no date, the answer is false.
const RestartCase kRestartCases[] = {
    {"launched before the marker", {{kApp, -std::chrono::seconds(1)}}, true, true},
    {"launched after the marker", {{kApp, std::chrono::seconds(1)}}, true, false},
    {"launched at the marker's instant", {{kApp, Clock::duration::zero()}}, true, false},
    {"launched a millisecond before", {{kPro, -std::chrono::milliseconds(1)}}, true, true},
    {"not running", {}, true, false},
    {"running without a launch date", {{kApp, std::nullopt}}, true, false},
    {"other applications only", {{"com.example.motion", -std::chrono::hours(1)}}, true, false},
    {"no marker", {{kApp, -std::chrono::hours(1)}}, false, false},
    {"the app instance decides though listed after the pro one",
     {{kPro, -std::chrono::hours(1)}, {kApp, std::chrono::hours(1)}},
     true,
     false},
    {"the pro instance when the app one has no date",
     {{kApp, std::nullopt}, {kPro, -std::chrono::hours(1)}},
     true,
     true},
    {"the trial last", {{kTrial, -std::chrono::hours(1)}}, true, true},
};

class TemplatesRestartTest : public TemplatesTest,
                             public ::testing::WithParamInterface<RestartCase> {};

// The bundle carries no templates here, so the call installs nothing and the marker keeps the
// date chosen for it: the judgement does not depend on whether this call installed.
TEST_P(TemplatesRestartTest, JudgesTheMarkerAgainstTheRunningLaunch) {
  if (GetParam().withMarker) {
    // The marker is written directly and its date pinned, with no install behind it.
    writeMarker(installed, "1.2.0");
    setModified(marker, kMarkerDate);
  }
  for (const auto& [identifier, offset] : GetParam().running) {
    runFinalCut(identifier, offset ? std::optional(kMarkerDate + *offset) : std::nullopt);
  }
  // Without a bundle nothing is installed, so the marker keeps its pinned date.
  Templates::Places where{.bundled = std::nullopt, .home = home};
  EXPECT_EQ(Templates::status("1.2.0", where, workspace).needsRestart, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, TemplatesRestartTest, ::testing::ValuesIn(kRestartCases),
                         rowName<RestartCase>);

TEST_F(TemplatesTest, RestartIsNeededUntilFinalCutStartsAgainAfterTheInstall) {
  // The first call installs and writes the marker after this launch, so a restart is needed.
  runFinalCut(kApp, Clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(status().needsRestart);
  // Pins the marker's date. The second call with the same version keeps it and still sees no
  // launch after it.
  setModified(marker, kMarkerDate);
  EXPECT_TRUE(status().needsRestart) << "a second call with the same version";

  workspace.running = {};
  // A launch five minutes after the marker means Final Cut has started since the install.
  runFinalCut(kApp, kMarkerDate + std::chrono::minutes(5));
  EXPECT_FALSE(status().needsRestart);
}

// --- the launch date

struct LaunchCase {
  const char* name;
  // Each entry is an identifier, or nullopt for a process without one, and an hour offset from
  // kMarkerDate, or nullopt for no launch date.
  std::vector<std::pair<std::optional<std::string>, std::optional<int>>> running;  // hour
  std::optional<int> want;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

// The first instance with a date is taken, trying app, then pro, then trial. Instances without a
// date are skipped, and other or nameless applications never count.
const LaunchCase kLaunchCases[] = {
    {"nothing running", {}, std::nullopt},
    {"app before pro whatever the list order", {{kPro, 1}, {kTrial, 3}, {kApp, 2}}, 2},
    {"pro before trial", {{kTrial, 3}, {kPro, 1}}, 1},
    {"trial alone", {{kTrial, 3}}, 3},
    {"the first instance of an identifier", {{kApp, 4}, {kApp, 5}}, 4},
    {"a dateless first instance passes to the next identifier",
     {{kApp, std::nullopt}, {kApp, 5}, {kPro, 1}},
     1},
    {"none with a date", {{kApp, std::nullopt}, {kPro, std::nullopt}}, std::nullopt},
    {"nameless and other applications",
     {{std::nullopt, 7}, {"com.example.motion", 8}},
     std::nullopt},
};

class TemplatesLaunchTest : public TemplatesTest,
                            public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(TemplatesLaunchTest, TakesTheIdentifiersInItsOwnOrder) {
  auto at = [](int hour) { return kMarkerDate + std::chrono::hours(hour); };
  // Process identifiers start at 10 and are distinct only so entries differ.
  pid_t pid = 10;
  for (const auto& [identifier, hour] : GetParam().running) {
    workspace.running.push_back({.processIdentifier = pid++,
                                 .bundleIdentifier = identifier,
                                 .launchDate = hour ? std::optional(at(*hour)) : std::nullopt});
  }
  std::optional<Clock::time_point> want;
  if (GetParam().want) want = at(*GetParam().want);
  EXPECT_EQ(Templates::finalCutLaunch(workspace), want);
}

INSTANTIATE_TEST_SUITE_P(Table, TemplatesLaunchTest, ::testing::ValuesIn(kLaunchCases),
                         rowName<LaunchCase>);

// --- places

TEST(TemplatesPlacesTest, InstalledUnderTheProcessHomeByDefault) {
  // By default home is the process's home from GLib. installedIn appends the Movies/Motion
  // Templates.localized/Titles.localized/Brelvo path, and bundledIn appends
  // MotionTemplates/Brelvo, passing nullopt through.
  EXPECT_EQ(Templates::Places{}.home, fs::path(g_get_home_dir()));
  EXPECT_EQ(Templates::installedIn("/home/editor"),
            "/home/editor/Movies/Motion Templates.localized/Titles.localized/Brelvo");
  EXPECT_EQ(Templates::bundledIn(fs::path("/x/Brelvo.appex/Contents/Resources")),
            "/x/Brelvo.appex/Contents/Resources/MotionTemplates/Brelvo");
  EXPECT_EQ(Templates::bundledIn(std::nullopt), std::nullopt);
}

// The templates as the bundle build copies them into a resource folder.
TEST(TemplatesShippedTest, EveryShippedTemplateInstallsAsTitleFileInItsFolder) {
  test::TempFolder home;
  test::FakeWorkspace workspace;
  // BV_TEMPLATE_RESOURCES is a path given at build time, where the bundle build placed the
  // templates.
  Templates::Places where{.bundled = Templates::bundledIn(fs::path(BV_TEMPLATE_RESOURCES)),
                          .home = home.path()};
  std::vector<std::string> shipped = namesIn(*where.bundled);
  ASSERT_FALSE(shipped.empty());

  Templates::Status result = Templates::status("0.1.0", where, workspace);

  EXPECT_TRUE(result.installed);
  // Count must match every top-level entry in the shipped folder.
  EXPECT_EQ(result.count, static_cast<int>(shipped.size()));
  for (const auto& name : shipped) {
    // Each template N must install as N/N.moti under the per-user folder.
    EXPECT_TRUE(fs::is_regular_file(Templates::installedIn(home.path()) / name / (name + ".moti")))
        << name;
  }
}

}  // namespace
}  // namespace bv
