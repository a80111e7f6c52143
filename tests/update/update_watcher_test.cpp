#include "update/update_watcher.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "support/loopback_server/loopback_server.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"
#include "support/workspace/fake_workspace.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackServer;
using test::Reply;

constexpr const char* kFeedPath = "/finalcut-app/mac/latest.json";

std::string feedBody(const std::string& version) {
  return json{{"version", version}, {"url", "https://example.com/Brelvo.pkg"}}.dump();
}

Reply slowFeed(const std::string& version, std::chrono::milliseconds delay) {
  Reply reply = Reply::text(200, feedBody(version));
  reply.delay = delay;
  return reply;
}

json launchFailure(const std::string& error) {
  return {{"state", "failed"}, {"stage", "launch"}, {"error", error}};
}

// Limits short enough for tests; the periodic check waits unless a test shortens it.
UpdateWatcherLimits quickLimits() {
  UpdateWatcherLimits limits;
  limits.firstCheck = 5ms;
  limits.interval = 1h;
  limits.poll = 5ms;
  limits.launch = 10s;
  limits.download = 1h;
  limits.afterReady = 1h;
  limits.feedTimeout = 10;
  return limits;
}

// A watcher on a loopback feed named by the real home's preferences file, a workspace double
// that records the trigger URL, and the page's events in order.
class UpdateWatcherTest : public ::testing::Test {
 protected:
  test::TempFolder home;
  LoopbackServer server;
  Net net;
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  std::vector<json> events;
  std::unique_ptr<UpdateWatcher> watcher;

  void SetUp() override {
    Update::overrideHome(home.path());
    fs::create_directories(preferences().parent_path());
    pointFeedAt(kFeedPath);
  }
  void TearDown() override {
    watcher.reset();
    Update::overrideHome(std::nullopt);
  }

  void makeWatcher(UpdateWatcherLimits limits = quickLimits(), bool insideExtension = true,
                   std::function<std::chrono::steady_clock::time_point()> clock = {}) {
    watcher = std::make_unique<UpdateWatcher>(
        insideExtension, "1.2",
        UpdateWatcherOptions{.limits = limits, .net = &net, .workspace = workspace,
                             .clock = std::move(clock)});
    watcher->setEmit([this](const json& payload) { events.push_back(payload); });
  }

  fs::path preferences() const { return home / "Library/Preferences/com.brelvo.finalcut.plist"; }

  // Each check reads the feed address anew, so a request for a new address was asked by a
  // check that began after the change, whatever requests of earlier checks are still on their
  // way.
  void pointFeedAt(const std::string& path) {
    test::writeStringPlist(preferences(), {{"BVUpdateFeed", server.url(path)}});
  }

  size_t feedRequests() const { return server.requests(kFeedPath).size(); }

  bool waitForEvents(size_t count) {
    return pumpUntil([&] { return events.size() >= count; });
  }

  // The run id of the one trigger URL opened so far.
  std::string triggeredRun() {
    auto opened = workspace->openedURLs();
    EXPECT_EQ(opened.size(), 1u);
    if (opened.empty()) return "";
    const std::string prefix = "brelvo-finalcut://update?run=";
    EXPECT_TRUE(opened[0].url.starts_with(prefix)) << opened[0].url;
    return opened[0].url.substr(prefix.size());
  }

  // Starts the watcher on a newer feed and waits for its "available".
  std::string startRun() {
    server.route(kFeedPath, Reply::text(200, feedBody("1.3")));
    makeWatcher(limits);
    watcher->start();
    EXPECT_TRUE(waitForEvents(1));
    return triggeredRun();
  }

  // Starts a busy watcher on a newer feed with quick periodic checks. The first answer has been
  // judged, and its release held back, once a later check asks.
  bool holdBackANewerRelease() {
    limits.interval = 10ms;
    server.route(kFeedPath, Reply::text(200, feedBody("1.3")));
    makeWatcher(limits);
    watcher->setBusy(true);
    watcher->start();
    return pumpUntil([&] { return feedRequests() >= 3; });
  }

  // Ends busy as soon as a check has left a release waiting, which then triggers at once. Busy
  // ends and, when nothing waits yet, begins again within one turn of the main loop, so no
  // answer lands while the page is not busy.
  bool letGoOnceFound() {
    return pumpUntil([&] {
      watcher->setBusy(false);
      if (!events.empty()) return true;
      watcher->setBusy(true);
      return false;
    });
  }

  UpdateWatcherLimits limits = quickLimits();
};

TEST_F(UpdateWatcherTest, NewerReleaseOpensTheTriggerURLAndTellsThePage) {
  std::string run = startRun();

  EXPECT_TRUE(std::regex_match(run, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << run;
  EXPECT_FALSE(workspace->openedURLs()[0].configuration.activates);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"state", "available"}, {"version", "1.3"}}));
  auto requests = server.requests(kFeedPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(UpdateWatcherTest, DoesNothingOutsideAnAppExtension) {
  server.route(kFeedPath, Reply::text(200, feedBody("9.0")));
  limits.interval = 5ms;
  makeWatcher(limits, /*insideExtension=*/false);
  watcher->start();
  // Long enough for many checks, had any been scheduled.
  pumpFor(200ms);

  EXPECT_EQ(feedRequests(), 0u);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(workspace->openedURLs().empty());
}

struct SilentFeedCase {
  const char* name;
  Reply reply;
};

void PrintTo(const SilentFeedCase& c, std::ostream* os) { *os << c.name; }

const SilentFeedCase kSilentFeeds[] = {
    {"same version", Reply::text(200, feedBody("1.2"))},
    {"same version with a zero part", Reply::text(200, feedBody("1.2.0"))},
    {"older version", Reply::text(200, feedBody("1.1.9"))},
    {"not found", Reply::text(404, feedBody("1.3"))},
    {"server error", Reply::text(500, "")},
    {"not JSON", Reply::text(200, "<html>maintenance</html>")},
    {"version as a number",
     Reply::text(200, R"({"version":1.3,"url":"https://example.com/Brelvo.pkg"})")},
    {"unknown scheme", Reply::text(200, R"({"version":"1.3","url":"ftp://example.com/a.pkg"})")},
    {"nested too deep", Reply::text(200, "{\"version\":\"1.3\",\"url\":\"https://e.com/a\",\"x\":" +
                                             std::string(100000, '[') + std::string(100000, ']') + "}")},
    {"too large", Reply::text(200, "{\"version\":\"1.3\",\"url\":\"https://e.com/a\",\"x\":\"" +
                                       std::string(1 << 20, 'x') + "\"}")},
};

class SilentFeed : public UpdateWatcherTest,
                   public ::testing::WithParamInterface<SilentFeedCase> {};

TEST_P(SilentFeed, TriggersNothingAndIsAskedAgainNextTime) {
  server.route(kFeedPath, GetParam().reply);
  limits.interval = 20ms;
  makeWatcher(limits);
  watcher->start();
  // The first answer has been judged once the periodic check asks again.
  ASSERT_TRUE(pumpUntil([&] { return feedRequests() >= 3; }));

  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(workspace->openedURLs().empty());
}

INSTANTIATE_TEST_SUITE_P(Feeds, SilentFeed, ::testing::ValuesIn(kSilentFeeds),
                         test::rowName<SilentFeedCase>);

TEST_F(UpdateWatcherTest, AFeedThatDoesNotAnswerIsSilent) {
  limits.feedTimeout = 0.05;
  limits.interval = 20ms;
  server.route(kFeedPath, slowFeed("1.3", 5s));
  makeWatcher(limits);
  watcher->start();
  ASSERT_TRUE(pumpUntil([&] { return feedRequests() >= 3; }));
  EXPECT_TRUE(events.empty());
}

// ---- Following a run

struct Step {
  json record;   // written by the host for the triggered run
  size_t heard;  // events the page has had, after "available", once the record is read
};

struct RunCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<json> want;  // after "available"
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

const RunCase kRunCases[] = {
    {"download then ready",
     {{{{"state", "checking"}}, 0},
      {{{"state", "downloading"}, {"version", "1.3"}}, 1},
      {{{"state", "downloading"}, {"version", "1.3"}, {"received", 100}, {"total", 1000}}, 1},
      {{{"state", "downloading"}, {"version", "1.3"}, {"received", 900}, {"total", 1000}}, 1},
      {{{"state", "ready"}, {"version", "1.3"}}, 2}},
     {{{"state", "downloading"}, {"version", "1.3"}}, {{"state", "ready"}, {"version", "1.3"}}}},
    {"failed with stage and error",
     {{{{"state", "checking"}}, 0},
      {{{"state", "failed"}, {"stage", "download"}, {"error", "Offline."}}, 1}},
     {{{"state", "failed"}, {"stage", "download"}, {"error", "Offline."}}}},
    {"failed without stage or error",
     {{{{"state", "failed"}}, 1}},
     {{{"state", "failed"}, {"stage", "unknown"}, {"error", "unknown"}}}},
    {"failed values passed as read",
     {{{{"state", "failed"}, {"stage", 3}, {"error", nullptr}}, 1}},
     {{{"state", "failed"}, {"stage", 3}, {"error", nullptr}}}},
    {"nothing newer",
     {{{{"state", "checking"}}, 0}, {{{"state", "none"}, {"version", "1.3"}}, 1}},
     {{{"state", "aborted"}, {"stage", "none"}}}},
    {"downloading without a version then ready",
     {{{{"state", "downloading"}}, 1}, {{{"state", "ready"}}, 2}},
     {{{"state", "downloading"}, {"version", nullptr}}, {{"state", "ready"}, {"version", nullptr}}}},
};

class FollowedRun : public UpdateWatcherTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(FollowedRun, RecordsBecomeThePagesEventsInOrder) {
  std::string run = startRun();
  for (Step step : GetParam().steps) {
    step.record["run"] = run;
    Update::writeStatus(step.record);
    // A record that tells the page something is waited for; the others are read a few times.
    ASSERT_TRUE(waitForEvents(1 + step.heard));
    pumpFor(limits.poll * 6);
  }

  std::vector<json> want{{{"state", "available"}, {"version", "1.3"}}};
  want.insert(want.end(), GetParam().want.begin(), GetParam().want.end());
  EXPECT_EQ(events, want);
}

INSTANTIATE_TEST_SUITE_P(Runs, FollowedRun, ::testing::ValuesIn(kRunCases),
                         test::rowName<RunCase>);

TEST_F(UpdateWatcherTest, HostThatNeverWritesThisRunIsALaunchFailure) {
  limits.launch = 100ms;
  // A record of an earlier run is not this run's.
  Update::writeStatus({{"run", "EARLIER-RUN"}, {"state", "ready"}, {"version", "1.3"}});
  startRun();
  ASSERT_TRUE(waitForEvents(2));

  EXPECT_EQ(events[1], launchFailure("The Brelvo app didn't start the update."));
}

TEST_F(UpdateWatcherTest, OnceTheHostHasWrittenTheLaunchLimitNoLongerApplies) {
  limits.launch = 50ms;
  std::string run = startRun();
  Update::writeStatus({{"run", run}, {"state", "checking"}});
  pumpFor(limits.launch * 6);
  Update::writeStatus({{"run", run}, {"state", "ready"}, {"version", "1.3"}});
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events[1], (json{{"state", "ready"}, {"version", "1.3"}}));
}

TEST_F(UpdateWatcherTest, ALongDownloadEndsTheFollowing) {
  limits.download = 100ms;
  std::string run = startRun();
  Update::writeStatus({{"run", run}, {"state", "downloading"}, {"version", "1.3"}});
  ASSERT_TRUE(waitForEvents(3));

  EXPECT_EQ(events[1], (json{{"state", "downloading"}, {"version", "1.3"}}));
  EXPECT_EQ(events[2], (json{{"state", "failed"},
                             {"stage", "downloading"},
                             {"error", "The download took longer than 20 minutes."}}));
  // The run is no longer followed: its later records reach no one.
  Update::writeStatus({{"run", run}, {"state", "ready"}, {"version", "1.3"}});
  pumpFor(limits.poll * 6);
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(UpdateWatcherTest, ATriggerURLTheSystemCannotOpenIsALaunchFailure) {
  workspace->openError = "No application is registered for brelvo-finalcut.";
  startRun();
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events[1], launchFailure("No application is registered for brelvo-finalcut."));
}

TEST_F(UpdateWatcherTest, StopEndsTheFollowingWithoutAnEvent) {
  std::string run = startRun();
  watcher->stop();
  Update::writeStatus({{"run", run}, {"state", "ready"}, {"version", "1.3"}});
  pumpFor(limits.poll * 10);
  EXPECT_EQ(events.size(), 1u);
}

// ---- Checks

TEST_F(UpdateWatcherTest, ChecksAreSkippedWhileARunIsActive) {
  limits.interval = 10ms;
  startRun();
  pointFeedAt("/during-the-run.json");
  pumpFor(limits.interval * 10);
  EXPECT_TRUE(server.requests("/during-the-run.json").empty());
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(UpdateWatcherTest, AfterReadyChecksPauseThenFetchAgain) {
  auto now = std::chrono::steady_clock::now();
  auto clock = [&now] { return now; };
  limits.interval = 10ms;
  server.route(kFeedPath, Reply::text(200, feedBody("1.3")));
  makeWatcher(limits, true, clock);
  watcher->start();
  ASSERT_TRUE(waitForEvents(1));
  Update::writeStatus({{"run", triggeredRun()}, {"state", "ready"}, {"version", "1.3"}});
  ASSERT_TRUE(waitForEvents(2));

  const std::string later = "/after-ready.json";
  server.route(later, Reply::text(200, feedBody("1.3")));
  pointFeedAt(later);
  pumpFor(limits.interval * 10);
  EXPECT_TRUE(server.requests(later).empty());

  now += limits.afterReady;
  ASSERT_TRUE(pumpUntil([&] { return !server.requests(later).empty(); }));
  ASSERT_TRUE(waitForEvents(3));
  EXPECT_EQ(events[2], (json{{"state", "available"}, {"version", "1.3"}}));
}

TEST_F(UpdateWatcherTest, BusyHoldsANewerReleaseUntilItEnds) {
  ASSERT_TRUE(holdBackANewerRelease());
  watcher->setBusy(true);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(workspace->openedURLs().empty());

  ASSERT_TRUE(letGoOnceFound());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"state", "available"}, {"version", "1.3"}}));
  EXPECT_EQ(workspace->openedURLs().size(), 1u);

  // Nothing waits any more.
  watcher->setBusy(true);
  watcher->setBusy(false);
  pumpFor(limits.interval * 5);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(workspace->openedURLs().size(), 1u);
}

// The page may still say it is no longer busy after the panel has stopped; a release held
// back then stays unasked for, and no poll starts for a run nobody follows.
TEST_F(UpdateWatcherTest, AReleaseHeldBackIsNotTriggeredAfterStop) {
  ASSERT_TRUE(holdBackANewerRelease());
  watcher->stop();
  watcher->setBusy(false);

  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(workspace->openedURLs().empty());
}

// Each start would otherwise add a first check and a periodic timer beside the earlier ones,
// and stop would withdraw only the last.
TEST_F(UpdateWatcherTest, ASecondStartSchedulesNothingMore) {
  server.route(kFeedPath, Reply::text(404, ""));
  limits.firstCheck = 20ms;
  makeWatcher(limits);
  watcher->start();
  watcher->start();
  ASSERT_TRUE(pumpUntil([&] { return feedRequests() >= 1; }));
  pumpFor(limits.firstCheck * 5);
  EXPECT_EQ(feedRequests(), 1u);
}

TEST_F(UpdateWatcherTest, NotBusyWithNothingWaitingDoesNothing) {
  makeWatcher();
  watcher->setBusy(false);
  pumpFor(20ms);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(feedRequests(), 0u);
}

// Checks whose answers arrive while another check has already triggered a run must not trigger
// the release again: one run, one trigger URL, one following.
TEST_F(UpdateWatcherTest, ChecksInFlightTogetherTriggerOneRun) {
  limits.interval = 10ms;
  server.route(kFeedPath, slowFeed("1.3", 300ms));
  makeWatcher(limits);
  watcher->start();
  ASSERT_TRUE(pumpUntil([&] { return feedRequests() >= 4; }));
  ASSERT_TRUE(waitForEvents(1));
  // Every check asked so far has had its answer.
  pumpFor(600ms);

  ASSERT_EQ(workspace->openedURLs().size(), 1u);
  Update::writeStatus({{"run", triggeredRun()}, {"state", "ready"}, {"version", "1.3"}});
  ASSERT_TRUE(waitForEvents(2));
  pumpFor(limits.poll * 10);
  EXPECT_EQ(events, (std::vector<json>{{{"state", "available"}, {"version", "1.3"}},
                                       {{"state", "ready"}, {"version", "1.3"}}}));
}

// A check answered while the page was busy must not queue a release for a run that started
// meanwhile.
TEST_F(UpdateWatcherTest, AnAnswerArrivingDuringARunQueuesNothing) {
  limits.interval = 10ms;
  server.route(kFeedPath, slowFeed("1.3", 200ms));
  makeWatcher(limits);
  watcher->setBusy(true);
  watcher->start();
  ASSERT_TRUE(letGoOnceFound());
  watcher->setBusy(true);
  // Answers of checks begun before the run started now arrive.
  pumpFor(600ms);
  watcher->setBusy(false);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(workspace->openedURLs().size(), 1u);
}

TEST_F(UpdateWatcherTest, AWatcherReleasedDuringACheckIsLeftAlone) {
  server.route(kFeedPath, slowFeed("1.3", 100ms));
  makeWatcher();
  watcher->start();
  ASSERT_TRUE(pumpUntil([&] { return feedRequests() >= 1; }));
  watcher.reset();
  pumpFor(300ms);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(workspace->openedURLs().empty());
}

}  // namespace
}  // namespace bv
