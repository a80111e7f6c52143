/*
 * Tests the application updater end to end. A loopback HTTP server serves the feed and the
 * package, fake pkgutil and installer tools stand in for the system's, and a fake process folder
 * stands in for /proc. Each run goes through AppUpdater::handle with options that point at these
 * doubles. Every status record is captured under a lock, because progress records arrive on
 * another thread, and is also passed on to Update::writeStatus so the status file can be read
 * back. The tests compare the order of states, the tool calls and the cache contents. Tables cover
 * installs, versions that are not newer, failures at each stage, record writes that throw, and
 * trigger URLs.
 */
#include "update/app_updater.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/glib_ptr.h"
#include "base/main_queue.h"
#include "base/unique_fd.h"
#include "support/fake_tool/fake_tool.h"
#include "support/loopback_server/loopback_server.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"
#include "update/bounded_json.h"
#include "update/update.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeTool;
using test::LoopbackServer;
using test::Reply;

// SetUp names this path in the preferences file and serves the release there.
constexpr const char* kFeedPath = "/finalcut-app/mac/latest.json";
constexpr const char* kPackagePath = "/Brelvo.pkg";
// A fake process whose exe link names this path counts as the extension still running.
constexpr const char* kExtension =
    "/Applications/Brelvo.app/Contents/PlugIns/Brelvo.appex/Contents/MacOS/BrelvoExtension";
// Kept apart from ids 1 and 2, which SetUp starts.
constexpr int kExtensionId = 4242;

// GLib answers in lowercase hex; the DigestInCapitals row upper-cases it and still expects a
// successful install.
std::string sha256Hex(const std::string& bytes) {
  GCharPtr digest(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return digest.get();
}

// What the fake pkgutil prints for a package that is signed and notarized and whose certificate
// chain names Update::team. Failure rows replace this text.
std::string signedOutput() {
  return "Package \"Brelvo.pkg\":\n"
         "   Status: signed by a developer certificate issued by Apple for distribution\n"
         "   Notarization: trusted by the Apple notary service\n"
         "   Certificate Chain:\n    1. " +
         std::string(Update::team) + "\n";
}

// A stand-in for /proc: a folder per process whose "exe" link names its executable. Counts the
// times the folder has been listed (each listing opens it), as a fake tool counts its calls.
class FakeProcessFolder {
 public:
  // The watch is non-blocking so that listings() can drain it without waiting. If inotify_init1
  // fails, watch_ is empty, and the check below catches that as well.
  FakeProcessFolder() : watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!watch_ || inotify_add_watch(watch_.get(), folder_.path().c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("cannot watch the process folder");
    }
  }

  const fs::path& path() const { return folder_.path(); }
  void start(int id, const fs::path& executable) const {
    fs::path process = folder_ / std::to_string(id);
    fs::create_directories(process);
    // Each fake process is a folder named by its id that holds an exe symlink, as in /proc.
    fs::create_symlink(executable, process / "exe");
  }
  void end(int id) const { fs::remove_all(folder_ / std::to_string(id)); }

  // How many times the folder has been listed so far.
  size_t listings() {
    alignas(inotify_event) char buffer[4096];
    ssize_t size = 0;
    // Reads until the non-blocking descriptor has nothing left and adds each event to the running
    // total, so every listing is counted exactly once across calls.
    while ((size = read(watch_.get(), buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len == 0) ++listings_;  // the folder itself, not a process folder in it
        // Each record is the fixed header followed by len bytes of name, so this steps to the next
        // record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return listings_;
  }

 private:
  test::TempFolder folder_;
  UniqueFd watch_;
  size_t listings_ = 0;
};

// A run against a loopback feed named by the test home's preferences file, fake system tools
// that pass by default, and every record and log line the run writes, in order.
class AppUpdaterTest : public ::testing::Test {
 public:  // the rows of the failure table arrange it
  test::TempFolder home;
  test::TempFolder tools;
  LoopbackServer server;
  Net net;
  FakeTool pkgutil{tools / "pkgutil"};
  FakeTool installer{tools / "installer"};
  FakeProcessFolder processes;
  // 300 KiB whose digest SetUp serves; tests compare what the installer received against it.
  std::string package = std::string(300 * 1024, 'p');

  std::mutex lock;  // the download's progress records arrive on another thread
  std::vector<json> records;
  std::vector<std::string> logs;
  // Counts runs of the completion callback; a run that ends leaves it one higher.
  int finished = 0;

  void SetUp() override {
    // Redirects the home folder, so the preferences, cache and status files all land in the
    // temporary home.
    Update::overrideHome(home.path());
    fs::create_directories(home / "Library/Preferences");
    // Points the updater at the loopback feed; the FeedUnreachable row rewrites this file.
    test::writeStringPlist(home / "Library/Preferences/com.brelvo.finalcut.plist",
                           {{"BVUpdateFeed", server.url(kFeedPath)}});
    // By default the feed offers version 1.3, newer than the 1.2 that options() installs, with the
    // package's true digest.
    serveRelease("1.3", sha256Hex(package));
    server.route(kPackagePath, Reply::text(200, package));
    pkgutil.setOutput(signedOutput());
    // Two unrelated processes, so a listing has entries that are not the extension.
    processes.start(1, "/sbin/init");
    processes.start(2, "/usr/bin/bash");
    installer.setOutput("installer: The install was successful.\n");
  }
  void TearDown() override { Update::overrideHome(std::nullopt); }

  void serveRelease(const std::string& version, std::optional<std::string> sha256) {
    json feed{{"version", version}, {"url", server.url(kPackagePath)}};
    // With nullopt the key is left out, while an empty string writes an empty digest, as the
    // DigestEmpty row does.
    if (sha256) feed["sha256"] = *sha256;
    server.route(kFeedPath, Reply::text(200, feed.dump()));
  }

  AppUpdater::Options options() {
    AppUpdater::Options options;
    options.installedVersion = "1.2";
    options.net = &net;
    options.pkgutil = pkgutil.path();
    options.installer = installer.path();
    options.proc = processes.path();
    options.feedTimeout = 10;
    // A zero interval writes a progress record for every piece received.
    options.progressInterval = 0ms;
    options.poll = 1ms;
    // Polls every millisecond and waits up to an hour for extensions to end, so only tests that
    // shorten maxWait can end in expired.
    options.maxWait = 1h;
    // The record is kept under the lock and then passed on, so Update::readStatus finds the latest
    // one in the status file.
    options.writeStatus = [this](json record) {
      {
        std::lock_guard hold(lock);
        records.push_back(record);
      }
      Update::writeStatus(std::move(record));
    };
    options.log = [this](std::string_view line) { logs.emplace_back(line); };
    return options;
  }

  void request(const std::string& url, AppUpdater::Options given) {
    // The completion callback only counts, and tests wait on finished.
    AppUpdater::handle(url, [this] { ++finished; }, std::move(given));
  }

  // Runs one request to its end.
  void runToEnd(const std::string& url = Update::triggerURL("r1")) {
    request(url, options());
    // A fatal failure here returns from this helper only, and the calling test goes on with its
    // own checks.
    ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));
    EXPECT_FALSE(AppUpdater::running());
  }

  std::vector<json> written() {
    std::lock_guard hold(lock);
    return records;
  }

  // The states in order, each repeat of "downloading" (its progress) kept as one.
  std::vector<std::string> states() {
    std::vector<std::string> states;
    // checking, downloading, downloading, downloading, ready gives checking, downloading, ready. A
    // repeat of any other state is kept.
    for (const auto& record : written()) {
      std::string state = record["state"];
      if (states.empty() || states.back() != state || state != "downloading") {
        states.push_back(state);
      }
    }
    return states;
  }

  json last() {
    auto all = written();
    // Answers an empty JSON value when nothing was written.
    return all.empty() ? json() : all.back();
  }

  // Whether the run has written a record with this state.
  bool reached(const std::string& state) {
    auto all = states();
    return std::find(all.begin(), all.end(), state) != all.end();
  }

  // The package is downloaded into this folder under the test home, with a file name that carries
  // the version.
  fs::path cacheFolder() const { return home / "Library/Caches/com.brelvo.finalcut"; }
  fs::path packageFile(const std::string& version) const {
    return cacheFolder() / ("Brelvo-FinalCut-Mac-" + version + ".pkg");
  }
};

TEST_F(AppUpdaterTest, AFullRunWritesEveryRecordInOrderAndInstallsTheVerifiedPackage) {
  runToEnd();

  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "ready", "installing",
                                                "done"}));
  auto all = written();
  for (const auto& record : all) EXPECT_EQ(record["run"], "r1") << record;
  // The first record carries only the run and the state; the version appears from the downloading
  // record on.
  EXPECT_EQ(all.front(), (json{{"run", "r1"}, {"state", "checking"}}));
  EXPECT_EQ(all[1], (json{{"run", "r1"}, {"state", "downloading"}, {"version", "1.3"}}));
  // The last four records are the final progress, ready, installing and done, so index size-4
  // holds the final progress, where received has reached total.
  json finalProgress = all[all.size() - 4];
  EXPECT_EQ(finalProgress["received"], package.size()) << finalProgress;
  EXPECT_EQ(finalProgress["total"], package.size()) << finalProgress;
  EXPECT_EQ(last(), (json{{"run", "r1"}, {"state", "done"}, {"version", "1.3"}}));
  auto status = Update::readStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "done");
  EXPECT_TRUE(status->contains("at"));

  std::string path = packageFile("1.3").string();
  EXPECT_EQ(pkgutil.calls(), (std::vector<std::vector<std::string>>{{"--check-signature", path}}));
  // A single listing is enough when no extension is running.
  EXPECT_EQ(processes.listings(), 1u);
  // The installer gets the cached package path and installs into the current user's home.
  EXPECT_EQ(installer.calls(), (std::vector<std::vector<std::string>>{
                                   {"-pkg", path, "-target", "CurrentUserHomeDirectory"}}));
  EXPECT_EQ(installer.received(), package);
  // After installing, the package file is gone but the cache folder remains.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(cacheFolder()));
  // A successful run logs nothing.
  EXPECT_TRUE(logs.empty());
}

TEST_F(AppUpdaterTest, WithoutADigestTheSignatureAloneDecides) {
  // With no sha256 key, the run still installs once the signature check passes.
  serveRelease("1.3", std::nullopt);
  runToEnd();
  EXPECT_EQ(last()["state"], "done");
  EXPECT_EQ(installer.received(), package);
}

struct InstallCase {
  std::string name;
  std::function<void(AppUpdaterTest&)> arrange;
};

class AppUpdaterInstalls : public AppUpdaterTest,
                           public ::testing::WithParamInterface<InstallCase> {};

TEST_P(AppUpdaterInstalls, TheVerifiedPackage) {
  GetParam().arrange(*this);
  runToEnd();
  EXPECT_EQ(last(), (json{{"run", "r1"}, {"state", "done"}, {"version", "1.3"}}));
  EXPECT_EQ(installer.received(), package);
  // symlink_status also catches a dangling link, so neither a file nor a link may remain at the
  // package path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(packageFile("1.3"))));
  // Only the planted-link row creates victim, and its content must come through unchanged.
  if (fs::exists(home / "victim")) {
    EXPECT_EQ(test::readText(home / "victim"), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, AppUpdaterInstalls,
    ::testing::Values(
        InstallCase{"DigestInCapitals",
                    [](AppUpdaterTest& t) {
                      std::string digest = sha256Hex(t.package);
                      std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
                      t.serveRelease("1.3", digest);
                    }},
        InstallCase{"FeedAndPackageBehindRedirects",
                    [](AppUpdaterTest& t) {
                      json feed{{"version", "1.3"},
                                {"url", t.server.url("/moved.pkg")},
                                {"sha256", sha256Hex(t.package)}};
                      t.server.route("/moved.json", Reply::text(200, feed.dump()));
                      // The feed answers 302 to /moved.json, whose package URL in turn answers 301
                      // to the usual package path.
                      t.server.route(kFeedPath, Reply::redirect(302, t.server.url("/moved.json")));
                      t.server.route("/moved.pkg", Reply::redirect(301, kPackagePath));
                    }},
        // The download replaces whatever lies at the package's path, never writing through it.
        InstallCase{"ALinkPlantedAtThePackagePath",
                    [](AppUpdaterTest& t) {
                      fs::create_directories(t.cacheFolder());
                      std::ofstream(t.home / "victim") << "keep";
                      // The link at the package path points at a file outside the cache.
                      fs::create_symlink(t.home / "victim", t.packageFile("1.3"));
                    }}),
    test::rowName<InstallCase>);

TEST_F(AppUpdaterTest, WritesProgressAtMostOncePerInterval) {
  auto given = options();
  // With an hour between progress records, the whole download writes only one record that has
  // received.
  given.progressInterval = 1h;
  request(Update::triggerURL("r1"), given);
  ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));
  auto all = written();
  auto progress = std::count_if(all.begin(), all.end(),
                                [](const json& record) { return record.contains("received"); });
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(last()["state"], "done");
}

TEST_F(AppUpdaterTest, APackageLeftByAnEarlierRunIsReplaced) {
  fs::create_directories(cacheFolder());
  // A stale file of other bytes at the package path; the run downloads over it, installs the real
  // package and deletes the file.
  std::ofstream(packageFile("1.3")) << "left over";
  runToEnd();
  EXPECT_EQ(last()["state"], "done");
  EXPECT_EQ(installer.received(), package);
  EXPECT_FALSE(fs::exists(packageFile("1.3")));
}

struct NotNewerCase {
  std::string name;
  std::string feedVersion;
};

class AppUpdaterNotNewer : public AppUpdaterTest,
                           public ::testing::WithParamInterface<NotNewerCase> {};

TEST_P(AppUpdaterNotNewer, EndsWithNoneAndFetchesNothing) {
  // No digest is needed, because the run never reaches verification.
  serveRelease(GetParam().feedVersion, std::nullopt);
  runToEnd();
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "none"}));
  EXPECT_EQ(last(), (json{{"run", "r1"}, {"state", "none"}, {"version", GetParam().feedVersion}}));
  // A version that is not newer ends before any download, so there is no package request and no
  // cache folder.
  EXPECT_TRUE(server.requests(kPackagePath).empty());
  EXPECT_FALSE(fs::exists(cacheFolder()));
  EXPECT_TRUE(pkgutil.calls().empty());
  EXPECT_TRUE(installer.calls().empty());
}

// "1.2.0" compares equal to the installed "1.2", so a trailing zero does not make a version newer.
INSTANTIATE_TEST_SUITE_P(Versions, AppUpdaterNotNewer,
                         ::testing::Values(NotNewerCase{"Same", "1.2"},
                                           NotNewerCase{"SameWithATrailingZero", "1.2.0"},
                                           NotNewerCase{"Older", "1.1.9"}),
                         test::rowName<NotNewerCase>);

struct FailureCase {
  std::string name;
  std::function<void(AppUpdaterTest&)> arrange;
  std::string stage;
  // Absent: a message the system gives (a transport or launch error), only required non-empty.
  std::optional<std::string> error;
};

class AppUpdaterFailure : public AppUpdaterTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AppUpdaterFailure, EndsFailedAtItsStageDeletesThePackageAndInstallsNothing) {
  const auto& row = GetParam();
  row.arrange(*this);
  runToEnd();

  json failed = last();
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["stage"], row.stage);
  EXPECT_EQ(failed["run"], "r1");
  // A failed record carries no version.
  EXPECT_FALSE(failed.contains("version"));
  std::string error = failed.value("error", "");
  if (row.error) {
    EXPECT_EQ(error, *row.error);
  }
  // Whether the error is fixed or comes from the system, it must not be empty.
  EXPECT_FALSE(error.empty());
  // Exactly one log line, which repeats the stage and the error in this form.
  EXPECT_EQ(logs, (std::vector<std::string>{"Brelvo update failed (" + row.stage + "): " + error}));

  // Feed failures end before downloading, download and verify failures end after it, and install
  // failures end after installing.
  std::vector<std::string> expected{"checking", "downloading", "failed"};
  if (row.stage == "feed") expected = {"checking", "failed"};
  if (row.stage == "install") {
    expected = {"checking", "downloading", "ready", "installing", "failed"};
  }
  EXPECT_EQ(states(), expected);
  // The package is deleted on every failure.
  EXPECT_FALSE(fs::exists(packageFile("1.3")));
  // Only an install-stage failure has started the installer.
  if (row.stage != "install") {
    EXPECT_TRUE(installer.calls().empty());
  }
}

// A feed that answers 200 with a body that is not a usable feed also gets this message, with 200.
std::string feedAnswered(int status) {
  return "The update feed answered " + std::to_string(status) + ".";
}

// Used for a signature check that fails, a report without notarization, and a pkgutil that cannot
// start.
const std::string kNotSigned = "The installer isn't signed by Brelvo and notarized by Apple.";
const std::string kDigestMismatch = "The installer's SHA-256 doesn't match the feed.";

INSTANTIATE_TEST_SUITE_P(
    Stages, AppUpdaterFailure,
    ::testing::Values(
        FailureCase{"FeedMissing",
                    [](AppUpdaterTest& t) { t.server.route(kFeedPath, Reply::text(404, "")); },
                    "feed", feedAnswered(404)},
        FailureCase{"FeedNotJson",
                    [](AppUpdaterTest& t) { t.server.route(kFeedPath, Reply::text(200, "{no")); },
                    "feed", feedAnswered(200)},
        FailureCase{"FeedWithoutAVersion",
                    [](AppUpdaterTest& t) {
                      json feed{{"url", t.server.url(kPackagePath)}};
                      t.server.route(kFeedPath, Reply::text(200, feed.dump()));
                    },
                    "feed", feedAnswered(200)},
        FailureCase{"FeedOversized",
                    [](AppUpdaterTest& t) {
                      json feed{{"version", "1.3"},
                                {"url", t.server.url(kPackagePath)},
                                {"padding", std::string(kMaxOutsideJsonBytes, ' ')}};
                      t.server.route(kFeedPath, Reply::text(200, feed.dump()));
                    },
                    "feed", feedAnswered(200)},
        FailureCase{"FeedUnreachable",
                    [](AppUpdaterTest& t) {
                      // Port 1 on the loopback address. The transport error text comes from the
                      // system, so only its presence is checked.
                      test::writeStringPlist(
                          t.home / "Library/Preferences/com.brelvo.finalcut.plist",
                          {{"BVUpdateFeed", "http://127.0.0.1:1/latest.json"}});
                    },
                    "feed", std::nullopt},
        FailureCase{"PackageMissing",
                    [](AppUpdaterTest& t) {
                      t.server.route(kPackagePath, Reply::text(404, "gone"));
                    },
                    "download", "The installer download answered 404."},
        FailureCase{"PackageCutShort",
                    [](AppUpdaterTest& t) {
                      Reply reply = Reply::text(200, t.package);
                      // The server cuts the body after 1000 of its 307200 bytes.
                      reply.cutAfter = 1000;
                      t.server.route(kPackagePath, reply);
                    },
                    "download", std::nullopt},
        FailureCase{"DigestMismatch",
                    [](AppUpdaterTest& t) { t.serveRelease("1.3", sha256Hex("another")); },
                    "verify", kDigestMismatch},
        FailureCase{"DigestEmpty", [](AppUpdaterTest& t) { t.serveRelease("1.3", ""); },
                    "verify", kDigestMismatch},
        FailureCase{"NotNotarized",
                    [](AppUpdaterTest& t) {
                      // Signed, but without the notarization line.
                      t.pkgutil.setOutput(
                          "Status: signed by a developer certificate issued by Apple for "
                          "distribution\n" + std::string(Update::team) + "\n");
                    },
                    "verify", kNotSigned},
        FailureCase{"SignatureCheckFails",
                    [](AppUpdaterTest& t) { t.pkgutil.setStatus(1); },
                    "verify", kNotSigned},
        FailureCase{"SignatureCheckCannotStart",
                    [](AppUpdaterTest& t) { fs::remove(t.pkgutil.path()); },
                    "verify", kNotSigned},
        FailureCase{"InstallerFails",
                    [](AppUpdaterTest& t) {
                      // The output is 1700 x's, a line break, two spaces, 290 y's and é, then two
                      // blank lines. The expected error keeps only the last four x's onward and
                      // drops the trailing line breaks: 299 bytes, with the two-byte é.
                      t.installer.setOutput(std::string(1700, 'x') + "\n  " +
                                            std::string(290, 'y') + "é\n\n");
                      t.installer.setStatus(1);
                    },
                    "install", std::string(4, 'x') + "\n  " + std::string(290, 'y') + "é"},
        FailureCase{"InstallerCannotStart",
                    [](AppUpdaterTest& t) { fs::remove(t.installer.path()); },
                    "install", std::nullopt}),
    test::rowName<FailureCase>);

TEST_F(AppUpdaterTest, AnExtensionStillRunningDelaysTheInstall) {
  processes.start(kExtensionId, kExtension);
  request(Update::triggerURL("r1"), options());
  // Listings follow one another: once the third has begun, two have seen the extension.
  ASSERT_TRUE(pumpUntil([&] { return processes.listings() >= 3; }, 60s));
  // While the extension runs, the run waits at ready and does not start the installer.
  EXPECT_FALSE(reached("installing"));
  EXPECT_TRUE(installer.calls().empty());

  // Removing its folder is how the fake extension ends; the next listing lets the install go on.
  processes.end(kExtensionId);
  ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "ready", "installing",
                                                "done"}));
  EXPECT_EQ(installer.received(), package);
}

// A listing that fails proves nothing: with no time to wait, the run ends as for an extension
// that runs on.
TEST_F(AppUpdaterTest, AFailedListingCountsAsAnExtensionStillRunning) {
  auto given = options();
  // A folder that does not exist makes every listing fail.
  given.proc = processes.path() / "missing";
  given.maxWait = 0ms;
  request(Update::triggerURL("r1"), given);
  ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "ready", "expired"}));
  EXPECT_TRUE(installer.calls().empty());
}

TEST_F(AppUpdaterTest, AnExtensionThatOutlastsTheWaitEndsTheRunExpired) {
  processes.start(kExtensionId, kExtension);
  auto given = options();
  // Long enough for several 1 ms polls, each of which still sees the extension.
  given.maxWait = 20ms;
  request(Update::triggerURL("r1"), given);
  ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));

  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "ready", "expired"}));
  EXPECT_EQ(last(), (json{{"run", "r1"}, {"state", "expired"}, {"version", "1.3"}}));
  EXPECT_GE(processes.listings(), 1u);
  EXPECT_TRUE(installer.calls().empty());
  // On expiry the package is deleted too, and nothing is logged.
  EXPECT_FALSE(fs::exists(packageFile("1.3")));
  EXPECT_TRUE(logs.empty());
}

struct UnforeseenCase {
  std::string name;
  std::string throwingRecord;  // the state whose record cannot be written
  std::string stage;
  // How the run is led to that record, when a plain run does not write it.
  std::function<void(AppUpdaterTest&, AppUpdater::Options&)> arrange = nullptr;
};

class AppUpdaterUnforeseen : public AppUpdaterTest,
                             public ::testing::WithParamInterface<UnforeseenCase> {};

// A failure nobody foresaw, here the status write itself throwing, still ends the run "failed"
// at the stage it was in, and the package goes.
TEST_P(AppUpdaterUnforeseen, EndsTheRunFailedAtItsStage) {
  const auto& row = GetParam();
  auto given = options();
  if (row.arrange) row.arrange(*this, given);
  given.writeStatus = [write = given.writeStatus, state = row.throwingRecord](json record) {
    // Progress records share the downloading state but carry received, so among the downloading
    // records only the first one throws.
    if (record["state"] == state && !record.contains("received")) {
      throw std::runtime_error("The record couldn't be written.");
    }
    // Every other record goes to the captured writer and is still recorded.
    write(std::move(record));
  };
  request(Update::triggerURL("r1"), given);
  ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));

  EXPECT_FALSE(AppUpdater::running());
  // The failed record has the thrown message as its error and carries no version.
  EXPECT_EQ(last(), (json{{"run", "r1"},
                          {"state", "failed"},
                          {"stage", row.stage},
                          {"error", "The record couldn't be written."}}));
  auto status = Update::readStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "failed");
  EXPECT_EQ(logs, (std::vector<std::string>{"Brelvo update failed (" + row.stage +
                                            "): The record couldn't be written."}));
  // Each ends the run before the installer is started.
  EXPECT_FALSE(reached("installing"));
  EXPECT_TRUE(installer.calls().empty());
  EXPECT_FALSE(fs::exists(packageFile("1.3")));
}

// A throwing checking record fails at feed, downloading at download, ready and expired at verify,
// and installing at install.
INSTANTIATE_TEST_SUITE_P(
    Records, AppUpdaterUnforeseen,
    ::testing::Values(UnforeseenCase{"Checking", "checking", "feed"},
                      UnforeseenCase{"Downloading", "downloading", "download"},
                      UnforeseenCase{"Ready", "ready", "verify"},
                      // Inside the wait for the extensions to end, before any installing.
                      UnforeseenCase{"Expired", "expired", "verify",
                                     [](AppUpdaterTest& t, AppUpdater::Options& given) {
                                       // With the extension running and no time to wait, the run
                                       // writes expired.
                                       t.processes.start(kExtensionId, kExtension);
                                       given.maxWait = 0ms;
                                     }},
                      UnforeseenCase{"Installing", "installing", "install"}),
    test::rowName<UnforeseenCase>);

// A real extension process, started from where the host application's bundle carries it, is
// seen by the real process listing: with no time to wait, the run ends "expired".
TEST_F(AppUpdaterTest, TheRealListingSeesARunningExtensionProcess) {
  // The path ends like kExtension but lies under the test home, and the copy is started from
  // there.
  fs::path extension =
      home / "Applications/Brelvo.app/Contents/PlugIns/Brelvo.appex/Contents/MacOS/BrelvoExtension";
  fs::create_directories(extension.parent_path());
  fs::copy_file(test::fakeAppExecutable(), extension);
  // Started with --stay, it runs until the object goes out of scope.
  test::RunningCopy running(extension);
  ASSERT_GT(running.pid(), 0);
  auto given = options();
  // The real process listing, not the fake folder.
  given.proc = "/proc";
  given.maxWait = 0ms;
  request(Update::triggerURL("r1"), given);
  ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));

  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "ready", "expired"}));
  EXPECT_TRUE(installer.calls().empty());
  EXPECT_FALSE(fs::exists(packageFile("1.3")));
}

TEST_F(AppUpdaterTest, ASecondRequestDuringARunIsIgnoredWithoutATrace) {
  // The running extension keeps the first run in its listing loop, so the second request arrives
  // while that run is still active.
  processes.start(kExtensionId, kExtension);
  request(Update::triggerURL("r1"), options());
  ASSERT_TRUE(pumpUntil([&] { return processes.listings() >= 2; }, 60s));
  EXPECT_TRUE(AppUpdater::running());

  int secondFinished = 0;
  // The second request's callback never runs, and it writes no record.
  AppUpdater::handle(Update::triggerURL("r2"), [&] { ++secondFinished; }, options());
  processes.end(kExtensionId);
  ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));
  // Gives any late effect of the second request time to show.
  pumpFor(20ms);

  EXPECT_EQ(secondFinished, 0);
  for (const auto& record : written()) EXPECT_EQ(record["run"], "r1") << record;
  EXPECT_EQ(last()["state"], "done");
  EXPECT_EQ(installer.calls().size(), 1u);

  // The flag is down again: the next request runs.
  server.route(kFeedPath, Reply::text(404, ""));
  request(Update::triggerURL("r3"), options());
  ASSERT_TRUE(pumpUntil([&] { return finished == 2; }, 60s));
  EXPECT_EQ(last()["run"], "r3");
}

struct RequestCase {
  std::string name;
  std::string url;
  std::optional<std::string> run;  // absent: the request is ignored
};

class AppUpdaterRequest : public AppUpdaterTest,
                          public ::testing::WithParamInterface<RequestCase> {};

TEST_P(AppUpdaterRequest, StartsARunOnlyForTheUpdateHostWithItsRunId) {
  const auto& row = GetParam();
  // A 404 feed keeps each started run short, with checking then failed, which is why a started run
  // writes two records.
  server.route(kFeedPath, Reply::text(404, ""));
  request(row.url, options());
  if (!row.run) {
    pumpFor(20ms);
    EXPECT_FALSE(AppUpdater::running());
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(logs.empty());
    EXPECT_FALSE(fs::exists(Update::statusFile()));
    return;
  }
  ASSERT_TRUE(pumpUntil([&] { return finished == 1; }, 60s));
  auto all = written();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& record : all) EXPECT_EQ(record["run"], *row.run) << record;
}

// Only the host "update" decides whether a run starts: case-sensitively and only after "//", with
// any scheme. A missing, valueless or non-UTF-8 run starts a run with an empty id. Of several run
// parameters the first wins, percent-decoded, so "a%26b" gives "a&b".
INSTANTIATE_TEST_SUITE_P(
    URLs, AppUpdaterRequest,
    ::testing::Values(
        RequestCase{"Trigger", "brelvo-finalcut://update?run=abc", "abc"},
        RequestCase{"NoRun", "brelvo-finalcut://update", ""},
        RequestCase{"RunWithoutValue", "brelvo-finalcut://update?run", ""},
        RequestCase{"FirstRunWins", "brelvo-finalcut://update?x=1&run=a%26b&run=c", "a&b"},
        RequestCase{"AnyScheme", "other://update?run=z", "z"},
        RequestCase{"RunNotUtf8", "brelvo-finalcut://update?run=%FF", ""},
        RequestCase{"OtherHost", "brelvo-finalcut://open?run=abc", std::nullopt},
        RequestCase{"HostInCapitals", "brelvo-finalcut://UPDATE?run=abc", std::nullopt},
        RequestCase{"NoHost", "brelvo-finalcut:update?run=abc", std::nullopt},
        RequestCase{"NotAURL", "brelvo finalcut://update?run=abc", std::nullopt}),
    test::rowName<RequestCase>);

// What the probe prints when it runs as the executable at path: the version it would compare
// the feed's with.
std::string installedVersionSeenAt(const fs::path& path) {
  // BV_INSTALLED_VERSION_PROBE is a build definition naming the probe program.
  return test::outputOfCopy(BV_INSTALLED_VERSION_PROBE, path);
}

TEST(AppUpdaterInstalledVersion, IsTheRunningBundlesVersionUnlessNamed) {
  test::TempFolder folder;
  fs::path app = folder / "Brelvo.app";
  fs::create_directories(app / "Contents");
  test::writeStringPlist(app / "Contents/Info.plist", {{"CFBundleShortVersionString", "1.3"}});
  // Inside a bundle, the probe prints the CFBundleShortVersionString of that bundle's
  // Contents/Info.plist; outside one, it prints 0.0.0.
  EXPECT_EQ(installedVersionSeenAt(app / "Contents/MacOS/Brelvo"), "1.3\n");
  EXPECT_EQ(installedVersionSeenAt(folder / "bin/Brelvo"), "0.0.0\n");
}

}  // namespace
}  // namespace bv
