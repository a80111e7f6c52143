/*
 * Tests FinalCut's search for an installed application, its search for a running copy, and
 * importProject, which saves XML under the home's projects folder and then asks a workspace to
 * open that file. Each test gets a fresh temporary root. Files::overrideRoots points the tmp and
 * home folders there, and TearDown lifts the override so later tests see the defaults. Some tests
 * scan real bundles through SystemWorkspace over two temporary application folders. Others use
 * FakeWorkspace, whose installed, running and openError members set its answers and whose opens()
 * lists each open request. Tests drive importProject's task with runUntilDone, or with start and
 * pumpUntil.
 */
#include "finalcut/final_cut.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/bv_error.h"
#include "base/run_until_done.h"
#include "finalcut/files.h"
#include "support/table/row_name.h"
#include "support/workspace/app_bundle.h"
#include "support/workspace/fake_workspace.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using test::AppBundle;
using test::makeAppBundle;
using test::readText;
using test::rowName;
using test::RunningCopy;
using test::waitForRecord;

// Bundle identifiers the search accepts; the appURL table shows kPro is chosen over kApp, and kApp
// over kTrial, when several are installed.
constexpr const char* kPro = "com.apple.FinalCut";
constexpr const char* kApp = "com.apple.FinalCutApp";
constexpr const char* kTrial = "com.apple.FinalCutTrial";

class FinalCutTest : public ::testing::Test {
 protected:
  test::TempFolder root;
  fs::path home = root.path() / "home";
  fs::path applications = root.path() / "Applications";
  fs::path userApplications = home / "Applications";
  // Every expected import path is built from this, so it must match where FinalCut saves relative
  // to the overridden home.
  fs::path projects = home / "Movies" / "Brelvo" / "Projects";
  // Scans only the two temporary folders, so appURL and running answer from bundles and processes
  // the test itself makes.
  std::shared_ptr<SystemWorkspace> workspace =
      std::make_shared<SystemWorkspace>(std::vector<fs::path>{applications, userApplications});
  std::shared_ptr<test::FakeWorkspace> fake = std::make_shared<test::FakeWorkspace>();

  void SetUp() override {
    fs::create_directories(applications);
    fs::create_directories(userApplications);
    // Must precede any import so the projects folder resolves under the temporary root; TearDown
    // passes nullopt to undo it.
    Files::overrideRoots(Files::Roots{root.path() / "tmp", home});
    // The fake reports this path for kPro although no bundle exists there; tests using the fake
    // expect opens to name it.
    fake->installed[kPro] = applications / "Final Cut Pro.app";
  }
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  fs::path install(const fs::path& folder, const std::string& name, const char* identifier) {
    return makeAppBundle(folder, name, {.identifier = identifier});
  }

  // Blocks until the import task ends and returns the saved file; a failed import throws its
  // BVError out of runUntilDone, which importError relies on.
  static fs::path importNow(std::string xml, std::string name, std::shared_ptr<Workspace> ws) {
    return runUntilDone(FinalCut::importProject(std::move(xml), std::move(name), std::move(ws)));
  }

  // Returns the thrown error; if the import succeeds, the test is marked failed and an empty error
  // is returned so the caller's checks fail too.
  static BVError importError(std::string xml, std::string name, std::shared_ptr<Workspace> ws) {
    try {
      importNow(std::move(xml), std::move(name), std::move(ws));
    } catch (const BVError& error) {
      return error;
    }
    ADD_FAILURE() << "the import did not fail";
    return BVError("", "");
  }

  std::vector<fs::path> projectFiles() const {
    std::vector<fs::path> files;
    std::error_code error;
    // The error_code overload turns a missing projects folder into an empty list instead of an
    // exception, which the failure tests need.
    for (const auto& entry : fs::directory_iterator(projects, error)) files.push_back(entry.path());
    // Sorting by path makes the comparisons independent of directory order.
    std::sort(files.begin(), files.end());
    return files;
  }
};

// --- finding the application

struct Installed {
  // True puts the bundle under home/Applications, false under the top Applications folder.
  bool userFolder;
  const char* bundle;
  // Also unused when computing the expected path; only folder and bundle name matter there.
  const char* identifier;  // nullptr: the bundle has no Info.plist
};

struct AppURLCase {
  const char* name;
  std::vector<Installed> installed;
  // nullopt means appURL must find nothing.
  std::optional<Installed> want;
};

// Any identifier match beats the fixed bundle name in the top folder. That name is still returned
// when nothing matches, whether its bundle has no Info.plist or a foreign identifier. Bundles with
// only foreign identifiers give nothing.
const AppURLCase kAppURLCases[] = {
    {"nothing", {}, std::nullopt},
    {"only a trial", {{false, "Trial.app", kTrial}}, Installed{false, "Trial.app", kTrial}},
    {"first identifier wins",
     {{false, "A Trial.app", kTrial}, {false, "B App.app", kApp}, {false, "C Pro.app", kPro}},
     Installed{false, "C Pro.app", kPro}},
    {"second before third",
     {{false, "A Trial.app", kTrial}, {false, "B App.app", kApp}},
     Installed{false, "B App.app", kApp}},
    {"found in the user folder", {{true, "Editor.app", kApp}}, Installed{true, "Editor.app", kApp}},
    {"the usual path without an identifier",
     {{false, "Final Cut Pro.app", nullptr}},
     Installed{false, "Final Cut Pro.app", nullptr}},
    {"the usual path holding another application",
     {{false, "Final Cut Pro.app", "com.example.other"}},
     Installed{false, "Final Cut Pro.app", nullptr}},
    {"an identifier before the usual path",
     {{false, "Final Cut Pro.app", nullptr}, {true, "Trial.app", kTrial}},
     Installed{true, "Trial.app", kTrial}},
    {"other applications only", {{false, "Motion.app", "com.example.motion"}}, std::nullopt},
};

class AppURLTest : public FinalCutTest, public ::testing::WithParamInterface<AppURLCase> {
 protected:
  fs::path folderOf(const Installed& app) {
    return app.userFolder ? userApplications : applications;
  }
};

// Each listed bundle is created first; a null identifier builds one without an Info.plist.
TEST_P(AppURLTest, FindsTheApplication) {
  for (const auto& app : GetParam().installed) {
    makeAppBundle(
        folderOf(app), app.bundle,
        {.identifier = app.identifier ? std::optional<std::string>(app.identifier) : std::nullopt,
         .withInfoPlist = app.identifier != nullptr});
  }
  std::optional<fs::path> want;
  // The expected answer is folder plus bundle name; appURL returns a path, not an identifier.
  if (GetParam().want) want = folderOf(*GetParam().want) / GetParam().want->bundle;
  EXPECT_EQ(FinalCut::appURL(*workspace), want);
}

INSTANTIATE_TEST_SUITE_P(Table, AppURLTest, ::testing::ValuesIn(kAppURLCases), rowName<AppURLCase>);

// running takes the first process in the workspace's list whose identifier is one of the three.
// Process 10 (foreign) and 11 (no identifier) are skipped, and 12 wins over 13 although kPro ranks
// above kTrial in the installed search.
TEST_F(FinalCutTest, RunningFollowsTheSystemOrderNotTheIdentifierOrder) {
  fake->running = {
      {.processIdentifier = 10, .bundleIdentifier = "com.example.other", .bundleURL = "/o.app"},
      {.processIdentifier = 11, .bundleIdentifier = std::nullopt, .bundleURL = "/none.app"},
      {.processIdentifier = 12, .bundleIdentifier = kTrial, .bundleURL = "/trial.app"},
      {.processIdentifier = 13, .bundleIdentifier = kPro, .bundleURL = "/pro.app"},
  };
  auto found = FinalCut::running(*fake);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->processIdentifier, 12);

  fake->running.clear();
  // An empty process list gives nullopt.
  EXPECT_EQ(FinalCut::running(*fake), std::nullopt);
}

TEST_F(FinalCutTest, RunningFindsARealRunningCopy) {
  fs::path bundle = install(userApplications, "Final Cut Trial.app", kTrial);
  // Runs the bundle's executable at Contents/MacOS/<name without .app>, so the system workspace
  // sees a live process; a pid above zero shows it started.
  RunningCopy copy(bundle / "Contents" / "MacOS" / bundle.stem());
  ASSERT_GT(copy.pid(), 0);

  auto found = FinalCut::running(*workspace);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->processIdentifier, copy.pid());
  // The reported bundle URL must be the bundle folder, not the executable inside it.
  EXPECT_EQ(found->bundleURL, bundle);
}

// --- importing

TEST_F(FinalCutTest, ImportSavesTheProjectAndOpensItWithFinalCut) {
  fs::path app = install(applications, "Final Cut Pro.app", kPro);
  const std::string xml = "<?xml version=\"1.0\"?>\n<fcpxml version=\"1.11\">Caf\xC3\xA9</fcpxml>";

  // The colon is dropped from the name, giving "Interview Take 1.fcpxml". waitForRecord returns
  // what the started application recorded: the opened path and a newline.
  fs::path first = importNow(xml, "Interview: Take 1", workspace);
  EXPECT_EQ(first, projects / "Interview Take 1.fcpxml");
  EXPECT_EQ(readText(first), xml);
  EXPECT_EQ(waitForRecord(app), first.string() + "\n");

  // The same name again gets " 2" before the extension, and the first file is left as it was; the
  // fake avoids a second launch.
  fs::path second = importNow(xml, "Interview: Take 1", fake);
  EXPECT_EQ(second, projects / "Interview Take 1 2.fcpxml");
  // " 2" sorts first because a space (0x20) orders before a dot (0x2E).
  EXPECT_EQ(projectFiles(), (std::vector<fs::path>{second, first}));  // sorted by name
}

TEST_F(FinalCutTest, ImportPrefersTheRunningCopy) {
  fs::path installed = install(applications, "Final Cut Pro.app", kPro);
  fs::path other = install(userApplications, "Final Cut Other.app", kApp);
  RunningCopy copy(other / "Contents" / "MacOS" / other.stem());
  ASSERT_GT(copy.pid(), 0);

  // A kApp copy is running from the user folder while kPro is installed; the running copy must
  // receive the file.
  fs::path file = importNow("<fcpxml/>", "Talk", workspace);

  EXPECT_EQ(waitForRecord(other), file.string() + "\n");
  // The installed kPro bundle was never started, so its record file does not exist.
  EXPECT_FALSE(fs::exists(test::openedRecord(installed)));
}

TEST_F(FinalCutTest, ImportAsksToActivateWithoutPrompting) {
  fake->running = {{.processIdentifier = 5, .bundleIdentifier = kApp, .bundleURL = std::nullopt},
                   {.processIdentifier = 6, .bundleIdentifier = kTrial, .bundleURL = "/run.app"}};

  // Only the first matching running copy counts. Process 5 has no bundle URL, so the installed
  // path is used, not process 6's "/run.app".
  fs::path file = importNow("<fcpxml/>", "Talk", fake);

  auto opens = fake->opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].files, std::vector<fs::path>{file});
  // The first running copy has no known bundle, so the installed one is used.
  EXPECT_EQ(opens[0].application, applications / "Final Cut Pro.app");
  // The open request must bring the application forward but must not ask the user anything.
  EXPECT_TRUE(opens[0].configuration.activates);
  EXPECT_FALSE(opens[0].configuration.promptsUserIfNeeded);
}

// A workspace double that notes which thread asked it to open.
class ThreadNotingWorkspace : public test::FakeWorkspace {
 public:
  // Notes the calling thread, then records the request as the plain fake does.
  void openURLs(std::vector<fs::path> files, fs::path application,
                OpenConfiguration configuration, OpenDone done) override {
    {
      // The lock is needed because openURLs runs on another thread while the test reads
      // openThread.
      std::lock_guard lock(mutex_);
      openThread_ = std::this_thread::get_id();
    }
    FakeWorkspace::openURLs(std::move(files), std::move(application), configuration,
                            std::move(done));
  }
  std::optional<std::thread::id> openThread() const {
    std::lock_guard lock(mutex_);
    return openThread_;
  }

 private:
  // Mutable so the const openThread() can lock it.
  mutable std::mutex mutex_;
  std::optional<std::thread::id> openThread_;
};

// Starting the application forks and execs: the main thread, which the panel needs, must not
// wait for it.
TEST_F(FinalCutTest, TheApplicationIsStartedOffTheMainThread) {
  auto noting = std::make_shared<ThreadNotingWorkspace>();
  noting->installed[kPro] = applications / "Final Cut Pro.app";

  fs::path file = importNow("<fcpxml/>", "Talk", noting);

  ASSERT_EQ(noting->opens().size(), 1u);
  EXPECT_EQ(noting->opens()[0].files, std::vector<fs::path>{file});
  ASSERT_TRUE(noting->openThread().has_value());
  // The open ran on a thread other than the test's own.
  EXPECT_NE(*noting->openThread(), std::this_thread::get_id());
}

TEST_F(FinalCutTest, TheSavedProjectFollowsTheUmask) {
  // With umask 027 a file created as 0666 ends up 0640: owner read and write, group read. That is
  // the expected mode, so the saved project must take its mode from the umask.
  mode_t previous = umask(027);
  fs::path file = importNow("<fcpxml/>", "Talk", fake);
  // Restored right away so no later test inherits the narrower mask.
  umask(previous);

  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

struct NameCase {
  const char* name;
  std::string given;
  const char* file;
};

// A name that is empty or only spaces and slashes falls back to a default. A colon is removed, and
// a leading dot is kept as given.
const NameCase kNameCases[] = {
    {"empty", "", "Brelvo project.fcpxml"},
    {"spaces and slashes", " // / ", "Brelvo project.fcpxml"},
    {"colon", "Interview: Take 1", "Interview Take 1.fcpxml"},
    {"leading dot", ".draft", ".draft.fcpxml"},
};

class ImportNameTest : public FinalCutTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ImportNameTest, SavesUnderASafeName) {
  EXPECT_EQ(importNow("<fcpxml/>", GetParam().given, fake), projects / GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Table, ImportNameTest, ::testing::ValuesIn(kNameCases), rowName<NameCase>);

// Eight imports with one name run at once. Each must end in its own file with its own text, so
// none overwrites another.
TEST_F(FinalCutTest, ConcurrentImportsWithOneNameKeepEveryProject) {
  constexpr int kImports = 8;
  std::vector<TaskHandle<fs::path>> handles;
  for (int i = 0; i < kImports; ++i) {
    handles.push_back(
        start(FinalCut::importProject("<fcpxml>" + std::to_string(i) + "</fcpxml>", "Same", fake)));
  }
  // pumpUntil drives the started tasks until each is done; a false return means it gave up, and
  // the test stops.
  ASSERT_TRUE(pumpUntil([&] {
    return std::all_of(handles.begin(), handles.end(), [](const auto& h) { return h.done(); });
  }));

  std::set<std::string> contents;
  std::set<fs::path> files;
  for (const auto& handle : handles) {
    fs::path file = handle.result();
    files.insert(file);
    contents.insert(readText(file));
  }
  // Eight distinct paths and eight distinct contents show no project replaced another, and the
  // folder count shows nothing extra was left.
  EXPECT_EQ(files.size(), size_t{kImports});
  EXPECT_EQ(contents.size(), size_t{kImports});
  EXPECT_EQ(projectFiles().size(), size_t{kImports});
}

// --- failures

TEST_F(FinalCutTest, NoFinalCutKeepsTheSavedFile) {
  // The scanned folders are empty, so no application is found, yet the project is still saved and
  // the error has no detail.
  BVError error = importError("<fcpxml/>", "Talk", workspace);

  EXPECT_EQ(error.code, code::kNoFinalCut);
  EXPECT_EQ(error.message, "Brelvo couldn't find Final Cut Pro on this Mac.");
  EXPECT_EQ(error.detail, std::nullopt);
  EXPECT_EQ(readText(projects / "Talk.fcpxml"), "<fcpxml/>");
}

TEST_F(FinalCutTest, AnApplicationThatCannotStartIsAnImportFailure) {
  // The bundle is found but has no executable, so starting it fails; that becomes kImportFailed
  // with a detail, and the saved file remains.
  makeAppBundle(applications, "Final Cut Pro.app", {.identifier = kPro, .withExecutable = false});

  BVError error = importError("<fcpxml/>", "Talk", workspace);

  EXPECT_EQ(error.code, code::kImportFailed);
  EXPECT_EQ(error.message,
            "Final Cut Pro didn't take the new project. It's saved in Movies/Brelvo/Projects: "
            "drag it into Final Cut's browser.");
  EXPECT_TRUE(error.detail && !error.detail->empty());
  EXPECT_EQ(readText(projects / "Talk.fcpxml"), "<fcpxml/>");
}

TEST_F(FinalCutTest, AnOpenErrorTravelsAsTheDetail) {
  // The fake's open error text must reach the caller unchanged as the detail.
  fake->openError = "The application refused the file.";

  BVError error = importError("<fcpxml/>", "Talk", fake);

  EXPECT_EQ(error.code, code::kImportFailed);
  EXPECT_EQ(error.detail, "The application refused the file.");
}

struct BlockedCase {
  const char* name;
  const char* fileInTheWay;  // under the real home
};

// A regular file at any level of the projects path stops the folders from being created.
const BlockedCase kBlockedCases[] = {
    {"projects folder is a file", "Movies/Brelvo/Projects"},
    {"kept folder is a file", "Movies/Brelvo"},
    {"movies folder is a file", "Movies"},
};

class WriteBlockedTest : public FinalCutTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(WriteBlockedTest, FailsToWriteAndOpensNothing) {
  fs::path blocker = home / GetParam().fileInTheWay;
  fs::create_directories(blocker.parent_path());
  // The blocker sits where a folder is needed; afterwards its text must be unchanged, so a failed
  // import neither removes nor replaces it.
  std::ofstream(blocker) << "in the way";

  BVError error = importError("<fcpxml/>", "Talk", fake);

  EXPECT_EQ(error.code, code::kWriteFailed);
  EXPECT_EQ(error.message, "Brelvo couldn't save the new project.");
  EXPECT_TRUE(error.detail && !error.detail->empty());
  // A failed save must not lead to any open request.
  EXPECT_TRUE(fake->opens().empty());
  EXPECT_EQ(readText(blocker), "in the way");
}

INSTANTIATE_TEST_SUITE_P(Table, WriteBlockedTest, ::testing::ValuesIn(kBlockedCases),
                         rowName<BlockedCase>);

TEST_F(FinalCutTest, AWriteThatFailsHalfwayLeavesNoFile) {
  // A file size limit makes the disk refuse the project part way through.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
  // process.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 4096 bytes, far below the 65536-byte project written next.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  BVError error = importError(std::string(64 * 1024, 'x'), "Talk", fake);

  // Limit and signal handling are restored before any check, so a failing check cannot leave them
  // set.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(error.code, code::kWriteFailed);
  // The partly written file must be removed; the projects folder stays empty.
  EXPECT_TRUE(projectFiles().empty());
  EXPECT_TRUE(fake->opens().empty());
}

}  // namespace
}  // namespace bv
