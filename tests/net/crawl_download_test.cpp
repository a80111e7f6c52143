/*
 * Tests Net::download and CrawlDownload against a LoopbackServer. When the first connection slows,
 * the download sends ranged trial requests from the byte it has reached and switches to a trial
 * only when it is answered with exactly the rest. The tests cover how many trials are allowed,
 * wrong trial answers, connections closed early, stalls, cancellation, error bodies held in
 * memory, and TLS. Each CrawlDownloadTest starts with "previous" in clip.mp4, so every failure
 * checks that the old file survives with nothing beside it. ProgressLog collects reports from the
 * worker thread under a mutex. ManualClock drives CrawlDownload directly, so its timing figures
 * come out exact.
 */
#include "net/crawl_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/run_until_done.h"
#include "loopback_server/loopback_server.h"
#include "net/net.h"
#include "net/net_messages.h"
#include "net/net_outcomes.h"
#include "net/test_files.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackServer;
using test::Reply;
using testing::HasSubstr;
using testing::StartsWith;

// The trial ranges below, such as "bytes 1000-299999/300000", are written against this size.
constexpr int64_t kSize = 300000;
// What a held-back first connection delivers before it goes quiet.
constexpr int64_t kHeld = 1000;
using test::kStalled;
using test::kUnreachable;
// The exact message CrawlUnsaveable expects when the destination cannot be written.
const char* kNotSaved = "Brelvo couldn't save the download.";

// Samples every 10 ms and asks for the rest once a 100 ms window has passed: the floor lies far
// above anything loopback reaches, and any time left is enough.
Crawl eager(int64_t tries = 3) {
  // Designated initializers must follow Crawl's declaration order. tries defaults to 3 and is the
  // only field tests vary through this helper.
  return Crawl{.sampleMs = 10, .windowMs = 100, .peakMs = 50, .share = 0.1, .minLeftSec = 0,
               .floorBps = 1e12, .floorLeftSec = 0, .tries = tries};
}

const std::string& payload() {
  // A function-local static is built once, on first use, so every reply and every file check
  // compares against the same bytes.
  static const std::string body = test::unrepeatingBody(kSize);
  return body;
}

Reply whole(std::string body = payload()) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

// Starts fast, then crawls: at that rate the whole body would take minutes.
Reply crawling() {
  Reply reply = whole();
  // 20000 bytes come at once, and the remaining 280000 at 2000 bytes a second would take 140 s.
  reply.fastFirst = 20000;
  reply.bytesPerSecond = 2000;
  return reply;
}

// Answers a range with exactly the rest of the body, at once.
Reply rangesAtOnce() {
  Reply reply = whole();
  reply.ranges = true;
  return reply;
}

// Delivers kHeld bytes, then nothing for `quiet`, then the rest at once.
Reply heldBack(std::chrono::milliseconds quiet) {
  Reply reply = whole();
  reply.stallAfter = kHeld;
  reply.stallFor = quiet;
  return reply;
}

// A trial's answer with this status, "Content-Range" (none when empty) and body.
Reply partial(int status, std::string contentRange, std::string body) {
  Reply reply = whole(std::move(body));
  reply.status = status;
  // An empty contentRange sends no header at all, which is what the no_content_range case needs.
  if (!contentRange.empty()) reply.headers = {{"Content-Range", std::move(contentRange)}};
  return reply;
}

// The 299000 bytes from kHeld to the end: what an exact trial from kHeld must carry.
std::string rest() { return payload().substr(kHeld); }
std::string exactRange() { return "bytes 1000-299999/300000"; }

// The offset of a "bytes=N-" request header.
int64_t offsetAsked(const test::RecordedRequest& request) {
  // atoll stops at the '-', so "bytes=1000-" gives 1000.
  std::string range = request.header("Range").value_or("");
  EXPECT_THAT(range, StartsWith("bytes="));
  return std::atoll(range.c_str() + 6);
}

std::string threadName() {
  // Linux thread names hold at most 15 characters plus the terminator. "brelvo.download" is
  // exactly 15.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Progress as the worker reports it, read from the main thread.
class ProgressLog {
 public:
  Net::CrawlProgress sink() {
    // The sink captures `this`, so the log must outlive the download that calls it. Each call
    // records the calling thread's name beside the figures.
    return [this](int64_t bytes, int64_t total, std::optional<int64_t> eta) {
      std::lock_guard lock(mutex_);
      reports_.push_back({bytes, total, eta});
      threads_.insert(threadName());
    };
  }
  struct Report {
    int64_t bytes;
    int64_t total;
    std::optional<int64_t> eta;
  };
  // Returns a copy taken under the lock, so the main thread can read while the worker appends.
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::set<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  size_t count() const { return reports().size(); }
  int64_t lastBytes() const {
    auto all = reports();
    // Gives -1 before any report, so waits on lastBytes() == kHeld stay false until bytes are
    // reported.
    return all.empty() ? -1 : all.back().bytes;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
  std::set<std::string> threads_;
};

class CrawlDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(destinationFolder);
    // Every test starts with an old file in place, so a failure can be checked to leave it as it
    // was.
    test::writeFile(to, "previous");
  }

  // What a download that did not succeed leaves: the old file, and nothing beside it.
  void expectNothingLanded() const {
    EXPECT_EQ(test::readFile(to), "previous");
    // Exactly one name in the folder shows that no partial or temporary file was left beside the
    // destination.
    EXPECT_EQ(test::namesIn(destinationFolder), std::vector<std::string>{"clip.mp4"});
  }
  void expectPayloadLanded() const {
    EXPECT_TRUE(test::readFile(to) == payload()) << "the file differs from what was served";
    EXPECT_EQ(test::namesIn(destinationFolder), std::vector<std::string>{"clip.mp4"});
  }

  Task<NetResponse> download(Crawl crawl, Net::Headers headers = {}) {
    // Every download here joins group "G", which the cancellation tests cancel by name.
    return client.download(server.url("/clip"), to, std::move(headers), "G", crawl, progress.sink());
  }

  // Members are built in declaration order: the paths need folder first. The client is destroyed
  // before progress, whose sink it may still call.
  test::TempFolder folder;
  std::filesystem::path destinationFolder = folder / "kept";
  std::filesystem::path to = destinationFolder / "clip.mp4";
  ProgressLog progress;
  LoopbackServer server;
  Net client{NetOptions{test::generousLimits(), std::nullopt}};
};

// ---- switching ----------------------------------------------------------------------------

struct SchemeCase {
  friend void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  LoopbackServer::Scheme scheme;
};

class CrawlSwitch : public testing::TestWithParam<SchemeCase> {
 protected:
  test::TempFolder folder;
  // The server takes the parameter's scheme. caFile is built from it, so the client trusts the
  // https server's certificate.
  LoopbackServer server{GetParam().scheme};
  std::filesystem::path caFile = test::trustFileFor(server, folder.path());
  Net client{NetOptions{test::generousLimits(), caFile}};
};

TEST_P(CrawlSwitch, ACrawlingConnectionGivesWayToAFastRangedOne) {
  Reply first = crawling();
  first.headers = {{"X-Answer", "first"}};
  Reply trial = rangesAtOnce();
  trial.headers = {{"X-Answer", "trial"}};
  server.route("/clip", std::vector<Reply>{first, trial});
  // This fixture does not derive from CrawlDownloadTest, so "kept" is not made beforehand. The
  // test expects the download to produce clip.mp4 there.
  auto to = folder / "kept/clip.mp4";
  ProgressLog progress;
  NetResponse response = runUntilDone(
      client.download(server.url("/clip"), to, {{"X-Token", "t"}}, "G", eager(), progress.sink()),
      60s);

  EXPECT_EQ(response.status, 200);
  // The header was sent as "X-Answer" and is looked up as "x-answer". The response comes from the
  // first connection, and its body went to the file rather than into data.
  EXPECT_EQ(response.headers["x-answer"], "first");
  EXPECT_TRUE(response.data.empty());
  EXPECT_TRUE(test::readFile(to) == payload()) << "the file differs from what was served";
  EXPECT_EQ(test::namesIn(to.parent_path()), std::vector<std::string>{"clip.mp4"});

  auto requests = server.requests("/clip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Range"));
  // The trial repeats the caller's headers, and its offset lies past the 20000 bytes sent at once
  // and before the end.
  EXPECT_EQ(requests[1].header("X-Token"), "t");
  int64_t from = offsetAsked(requests[1]);
  EXPECT_GE(from, 20000);
  EXPECT_LT(from, kSize);

  ASSERT_TRUE(response.restarts);
  const json& restarts = *response.restarts;
  EXPECT_EQ(restarts["tries"], 1);
  EXPECT_EQ(restarts["switches"], 1);
  EXPECT_EQ(restarts["refused"], false);
  EXPECT_EQ(restarts["total_bytes"], kSize);
  EXPECT_TRUE(restarts["seconds"].is_number_integer());
  ASSERT_EQ(restarts["steps"].size(), 1u);
  const json& step = restarts["steps"][0];
  // The single step records the offset the trial asked for. after_bps may be null, as in
  // TelemetryRecordsTheStepsTaken.
  EXPECT_EQ(step["at_bytes"], from);
  EXPECT_TRUE(step["before_bps"].is_number_integer());
  EXPECT_TRUE(step["peak_bps"].is_number_integer());
  EXPECT_TRUE(step["after_bps"].is_number_integer() || step["after_bps"].is_null());

  // Progress is reported only from the worker thread, and the last report is the whole body.
  EXPECT_EQ(progress.threads(), std::set<std::string>{"brelvo.download"});
  ASSERT_GT(progress.count(), 0u);
  EXPECT_EQ(progress.reports().back().bytes, kSize);
  EXPECT_EQ(progress.reports().back().total, kSize);
}

const SchemeCase kSchemes[] = {
    {"http", LoopbackServer::Scheme::kHttp},
    {"https", LoopbackServer::Scheme::kHttps},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlSwitch, testing::ValuesIn(kSchemes),
                         test::rowName<SchemeCase>);

TEST_F(CrawlDownloadTest, ACallersRangeNeverReplacesTheTrials) {
  server.route("/clip", std::vector<Reply>{heldBack(1500ms), rangesAtOnce()});
  // The caller's own "range" header goes out on the first request. Only one trial is allowed.
  NetResponse response = runUntilDone(download(eager(1), {{"range", "bytes=0-"}}), 30s);
  EXPECT_EQ(response.status, 200);
  expectPayloadLanded();
  auto requests = server.requests("/clip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-");
  std::vector<std::string> ranges;
  // Range headers are gathered case-insensitively, so a trial that kept the caller's "bytes=0-"
  // beside its own would fail here.
  for (const auto& [name, value] : requests[1].headers) {
    if (strcasecmp(name.c_str(), "Range") == 0) ranges.push_back(value);
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=1000-"});
}

// Every connection crawls and every trial is answered exactly, so each trial is taken and
// the download asks again, until the policy's number of trials is spent.
struct TriesCase {
  friend void PrintTo(const TriesCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  int64_t tries;
};

class CrawlTries : public CrawlDownloadTest, public testing::WithParamInterface<TriesCase> {};

TEST_P(CrawlTries, NoMoreTrialsThanThePolicyAllows) {
  Reply reply = whole();
  reply.fastFirst = 5000;
  // Every request gets this same reply. At 200000 bytes a second it stays far below eager's floor,
  // so each exact trial is taken and the next one follows.
  reply.bytesPerSecond = 200000;
  reply.ranges = true;
  server.route("/clip", reply);
  NetResponse response = runUntilDone(download(eager(GetParam().tries)), 30s);
  EXPECT_EQ(response.status, 200);
  expectPayloadLanded();
  auto requests = server.requests("/clip");
  // One first request plus one per trial. With no trials, no restarts telemetry is returned at
  // all.
  ASSERT_EQ(requests.size(), static_cast<size_t>(GetParam().tries + 1));
  if (GetParam().tries == 0) {
    EXPECT_FALSE(response.restarts);
    return;
  }
  ASSERT_TRUE(response.restarts);
  EXPECT_EQ((*response.restarts)["tries"], GetParam().tries);
  EXPECT_EQ((*response.restarts)["switches"], GetParam().tries);
  EXPECT_EQ((*response.restarts)["refused"], false);
  const json& steps = (*response.restarts)["steps"];
  ASSERT_EQ(steps.size(), static_cast<size_t>(GetParam().tries));
  for (size_t i = 0; i < steps.size(); ++i) {
    // Request 0 is the first connection, so step i belongs to request i + 1.
    EXPECT_EQ(steps[i]["at_bytes"], offsetAsked(requests[i + 1])) << "step " << i;
  }
}

const TriesCase kTries[] = {{"none", 0}, {"one", 1}, {"three", 3}};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlTries, testing::ValuesIn(kTries), test::rowName<TriesCase>);

TEST_F(CrawlDownloadTest, ATrialThatNeverAnswersIsDroppedAndALaterOneTakesOver) {
  NetLimits limits = test::generousLimits();
  // A connection that delivers nothing for 300 ms is dropped. The first connection's steady
  // trickle never trips this, but the silent trial does.
  limits.downloadIdle = 300ms;
  Net impatient(NetOptions{limits, std::nullopt});
  Reply first = whole();
  first.fastFirst = kHeld;
  first.bytesPerSecond = 400;  // a few bytes every 50 ms: slow, but never idle
  Reply silent = rangesAtOnce();
  silent.delay = 1h;
  server.route("/clip", std::vector<Reply>{first, silent, rangesAtOnce()});
  NetResponse response =
      runUntilDone(impatient.download(server.url("/clip"), to, {}, "G", eager(), {}), 30s);
  EXPECT_EQ(response.status, 200);
  expectPayloadLanded();
  auto requests = server.requests("/clip");
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_TRUE(response.restarts);
  // Two trials were made and one was dropped, so there are two tries but one switch. The step
  // records the third request's offset.
  EXPECT_EQ((*response.restarts)["tries"], 2);
  EXPECT_EQ((*response.restarts)["switches"], 1);
  EXPECT_EQ((*response.restarts)["refused"], false);
  EXPECT_EQ((*response.restarts)["steps"][0]["at_bytes"], offsetAsked(requests[2]));
}

// ---- trials answered wrongly --------------------------------------------------------------

// The first connection goes quiet after kHeld bytes, long enough for one trial from exactly
// there, then delivers the rest.
struct WrongAnswerCase {
  friend void PrintTo(const WrongAnswerCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Reply trial;
  const char* code;  // null: the first connection finishes the download
  const char* message;
};

class CrawlWrongAnswer : public CrawlDownloadTest,
                         public testing::WithParamInterface<WrongAnswerCase> {};

TEST_P(CrawlWrongAnswer, NeverCorruptsTheFile) {
  const WrongAnswerCase& c = GetParam();
  // The first connection's 1500 ms quiet leaves room for exactly one trial before it delivers the
  // rest.
  server.route("/clip", std::vector<Reply>{heldBack(1500ms), c.trial});
  if (c.code) {
    BVError error = test::failureOf(download(eager()), 30s);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    expectNothingLanded();
    return;
  }
  NetResponse response = runUntilDone(download(eager()), 30s);
  EXPECT_EQ(response.status, 200);
  expectPayloadLanded();
  // Refused once, never asked again, though the first connection stayed quiet.
  auto requests = server.requests("/clip");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
  ASSERT_TRUE(response.restarts);
  // seconds is copied from the result because it depends on real time. Every other figure is
  // fixed: one refused trial and no switch.
  EXPECT_EQ(*response.restarts, (json{{"tries", 1},
                                      {"switches", 0},
                                      {"refused", true},
                                      {"steps", json::array()},
                                      {"seconds", (*response.restarts)["seconds"]},
                                      {"total_bytes", kSize}}));
}

Reply cutShortRange() {
  Reply reply = rangesAtOnce();
  // 100 bytes of the exact range and then the connection closes, giving 1000 + 100 = 1100 bytes in
  // all.
  reply.cutAfter = 100;
  return reply;
}

// The first eight trials break the exact-answer rule in one way each, so each is refused and the
// first connection finishes. The last two have the exact header but a body that stops 100 bytes
// in, and the test expects the download to fail with the count reached.
const WrongAnswerCase kWrongAnswers[] = {
    {"whole_body_with_200", whole(), nullptr, nullptr},
    {"other_end", partial(206, "bytes 1000-299998/300000", rest()), nullptr, nullptr},
    {"other_total", partial(206, "bytes 1000-299999/300001", rest()), nullptr, nullptr},
    {"unknown_total", partial(206, "bytes 1000-299999/*", rest()), nullptr, nullptr},
    {"other_start", partial(206, "bytes 0-299999/300000", payload()), nullptr, nullptr},
    {"no_content_range", partial(206, "", rest()), nullptr, nullptr},
    {"not_satisfiable", partial(416, "bytes */300000", ""), nullptr, nullptr},
    {"server_error", partial(500, "", "no ranges here"), nullptr, nullptr},
    {"exact_range_cut_off", cutShortRange(), "NETWORK",
     "The download was cut short (1100 of 300000 bytes)."},
    {"exact_range_short_body", partial(206, exactRange(), rest().substr(0, 100)), "NETWORK",
     "The download was cut short (1100 of 300000 bytes)."},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlWrongAnswer, testing::ValuesIn(kWrongAnswers),
                         test::rowName<WrongAnswerCase>);

// ---- a connection that closes early -------------------------------------------------------

struct CutCase {
  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  int64_t cutAfter;  // body bytes sent of the announced length before the connection closes
  const char* message;
};

class CrawlCutShort : public CrawlDownloadTest, public testing::WithParamInterface<CutCase> {};

TEST_P(CrawlCutShort, SaysHowMuchOfTheAnnouncedLengthCame) {
  Reply reply = whole();
  reply.cutAfter = GetParam().cutAfter;
  server.route("/clip", reply);
  // No trials are allowed, so the count in the message is the first connection's alone.
  BVError error = test::failureOf(download(eager(0)), 30s);
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_EQ(error.message, GetParam().message);
  EXPECT_FALSE(error.detail);
  expectNothingLanded();
}

const CutCase kCuts[] = {
    {"mid_body", 1000, "The download was cut short (1000 of 300000 bytes)."},
    {"before_the_body", 0, "The download was cut short (0 of 300000 bytes)."},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlCutShort, testing::ValuesIn(kCuts), test::rowName<CutCase>);

// ---- answers without a file ---------------------------------------------------------------

TEST_F(CrawlDownloadTest, AnErrorStatusIsAResultAndLeavesTheDestinationAlone) {
  // An error status is returned as a response with its body and headers. No file is written and no
  // progress is reported.
  Reply reply = Reply::text(404, "no such clip");
  reply.headers.emplace_back("X-Why", "gone");
  server.route("/clip", reply);
  NetResponse response = runUntilDone(download(eager()));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.data, "no such clip");
  EXPECT_EQ(response.headers["x-why"], "gone");
  EXPECT_FALSE(response.restarts);
  expectNothingLanded();
  EXPECT_EQ(progress.count(), 0u);
}

TEST_F(CrawlDownloadTest, WithoutALengthNoTrialAndNoEta) {
  Reply reply = crawling();
  // Without Content-Length there is no total, so reports carry 0 and no time left, and no trial is
  // made. 280000 bytes at 400000 a second finish in 0.7 s.
  reply.contentLength = false;
  reply.bytesPerSecond = 400000;
  server.route("/clip", reply);
  NetResponse response = runUntilDone(download(eager()), 30s);
  EXPECT_EQ(response.status, 200);
  expectPayloadLanded();
  EXPECT_EQ(server.requests("/clip").size(), 1u);
  EXPECT_FALSE(response.restarts);
  ASSERT_GT(progress.count(), 0u);
  for (const auto& report : progress.reports()) {
    EXPECT_EQ(report.total, 0);
    EXPECT_FALSE(report.eta);
  }
}

// A length no file has, announced by a peer that sends a byte now and then: at a byte a second or
// less, the time left lies past any count of seconds, so there is none to tell.
TEST_F(CrawlDownloadTest, ATimeLeftPastAnyCountOfSecondsIsNone) {
  constexpr int64_t kLyingLength = std::numeric_limits<int64_t>::max();
  Reply reply = whole("ab");
  reply.contentLength = false;
  // The announced length is int64's maximum. Only two bytes, 2 s apart, ever come before the
  // connection ends, so the download fails as NETWORK.
  reply.headers = {{"Content-Length", std::to_string(kLyingLength)}};
  reply.byteEvery = 2s;
  server.route("/clip", reply);
  Crawl crawl = eager(0);
  // Speed windows of a whole second: each sees a byte at most.
  crawl.windowMs = 1000;
  crawl.peakMs = 1000;

  BVError error = test::failureOf(download(crawl), 30s);
  EXPECT_EQ(error.code, "NETWORK");
  expectNothingLanded();
  auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().bytes, 2);
  for (const auto& report : reports) {
    EXPECT_EQ(report.total, kLyingLength);
    // The streamed message, which dereferences eta, is evaluated only when the expectation fails,
    // that is, when eta is set.
    EXPECT_FALSE(report.eta) << "at " << report.bytes << " bytes: " << *report.eta;
  }
}

TEST_F(CrawlDownloadTest, AnEmptyBodyMakesAnEmptyFile) {
  // An empty 200 body still replaces "previous" with an empty file.
  server.route("/clip", Reply::text(200, ""));
  NetResponse response = runUntilDone(download(eager()));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(std::filesystem::exists(to));
  EXPECT_EQ(std::filesystem::file_size(to), 0u);
}

class CrawlUnsaveable : public CrawlDownloadTest,
                        public testing::WithParamInterface<test::BlockedDestination> {};

TEST_P(CrawlUnsaveable, FailsAndLeavesNothingBehind) {
  server.route("/clip", whole());
  // prepare returns a destination that cannot be written. Comparing folder listings before and
  // after shows nothing was left behind.
  auto destination = GetParam().prepare(folder.path());
  auto before = test::namesIn(folder.path());
  BVError error = test::failureOf(
      client.download(server.url("/clip"), destination, {}, std::nullopt, eager(), {}));
  EXPECT_EQ(error.code, "DOWNLOAD_FAILED");
  EXPECT_EQ(error.message, kNotSaved);
  EXPECT_TRUE(error.detail);
  EXPECT_EQ(test::namesIn(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrawlUnsaveable,
                         testing::ValuesIn(test::kBlockedDestinations),
                         test::rowName<test::BlockedDestination>);

TEST_F(CrawlDownloadTest, AHeaderThatCouldForgeAnotherIsRefusedBeforeTheWire) {
  server.route("/clip", whole());
  BVError error = test::failureOf(download(eager(), {{"X-A", "a\r\nInjected: 1"}}));
  EXPECT_EQ(error.code, "BAD_ARGS");
  // Gives any request that had been sent 50 ms to reach the server. cancel("G") returning false
  // shows no download stayed registered.
  pumpFor(50ms);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(client.cancel("G"));
}

// ---- stalls -------------------------------------------------------------------------------

struct StallCase {
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Reply reply;
};

class CrawlStall : public CrawlDownloadTest, public testing::WithParamInterface<StallCase> {};

TEST_P(CrawlStall, EndsStalledAndLeavesTheDestinationAlone) {
  NetLimits limits = test::generousLimits();
  // A 300 ms stall limit with the default Crawl policy. Each case in kStalls goes quiet at a
  // different point: mid-body, after the headers, or before any answer.
  limits.stall = 300ms;
  Net stalling(NetOptions{limits, std::nullopt});
  server.route("/clip", GetParam().reply);
  BVError error =
      test::failureOf(stalling.download(server.url("/clip"), to, {}, "G", Crawl{}, {}), 20s);
  EXPECT_EQ(error.code, "STALLED");
  EXPECT_EQ(error.message, kStalled);
  EXPECT_FALSE(error.detail);
  expectNothingLanded();
}

Reply silentFromTheStart() {
  Reply reply = whole();
  reply.delay = 1h;
  return reply;
}

const StallCase kStalls[] = {
    {"mid_body", heldBack(1h)},
    {"after_the_headers", [] {
       Reply reply = heldBack(1h);
       reply.stallAfter = 0;
       return reply;
     }()},
    {"before_any_answer", silentFromTheStart()},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlStall, testing::ValuesIn(kStalls), test::rowName<StallCase>);

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  CrawlDownload::Now now() {
    // Reads the atomic count on each call, so the worker sees what the test thread advanced.
    return [this] { return CrawlDownload::Clock::time_point(std::chrono::nanoseconds(ns_.load())); };
  }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(1h).count()};
};

Task<NetResponse> fetch(std::shared_ptr<CrawlDownload> download) {
  // Wraps awaitDownload in a Task so start and failureOf can drive a CrawlDownload built by hand.
  co_return co_await awaitDownload(std::move(download));
}

TransferSetup setupFor(std::string url) {
  return TransferSetup{std::move(url), {}, 120s, 3600s, std::nullopt};
}

TEST_F(CrawlDownloadTest, SixtySecondsOfSilenceAreNoStallButMoreAre) {
  server.route("/clip", heldBack(1h));
  ManualClock clock;
  auto crawler = std::make_shared<CrawlDownload>(setupFor(server.url("/clip")), to,
                                                 Crawl{.sampleMs = 10, .tries = 0}, 60s,
                                                 HeldBody::kMost, progress.sink(), clock.now());
  auto handle = start(fetch(crawler));
  // The clock moves only after all kHeld bytes have been reported, so the silence is measured from
  // the last byte.
  ASSERT_TRUE(pumpUntil([&] { return progress.lastBytes() == kHeld; }, 20s));
  clock.advance(60s);
  // Every tick reports; a few ticks at exactly the limit pass without a stall.
  size_t seen = progress.count();
  // Three reports at exactly 60 s of silence without the download ending show that the limit
  // itself is not a stall. One millisecond more ends it as STALLED.
  ASSERT_TRUE(pumpUntil([&] { return progress.count() >= seen + 3; }, 20s));
  EXPECT_FALSE(handle.done());
  clock.advance(1ms);
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  try {
    handle.result();
    ADD_FAILURE() << "a stalled download succeeded";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "STALLED");
  }
  expectNothingLanded();
}

// With time standing still but where the test moves it, every figure is known: the first
// connection delivers kHeld bytes in no time and goes quiet; two seconds on, its window speed
// is 0, a trial from kHeld is taken at once and finishes in no time.
TEST_F(CrawlDownloadTest, TelemetryRecordsTheStepsTaken) {
  server.route("/clip", std::vector<Reply>{heldBack(1h), rangesAtOnce()});
  ManualClock clock;
  Crawl policy{.sampleMs = 10, .windowMs = 1000, .peakMs = 1000, .share = 0.1, .minLeftSec = 0,
               .floorBps = 1e12, .floorLeftSec = 0, .tries = 3};
  auto crawler = std::make_shared<CrawlDownload>(setupFor(server.url("/clip")), to, policy, 60s,
                                                 HeldBody::kMost, progress.sink(), clock.now());
  auto handle = start(fetch(crawler));
  ASSERT_TRUE(pumpUntil([&] { return progress.lastBytes() == kHeld; }, 20s));
  // A tick after the last byte, so the newest sample holds them all.
  size_t seen = progress.count();
  ASSERT_TRUE(pumpUntil([&] { return progress.count() > seen; }, 20s));
  // While the clock stands still, no trial is sent.
  EXPECT_EQ(server.requests("/clip").size(), 1u);
  // With one-second windows, two seconds of silence make both the window speed and the peak 0. The
  // trial then finishes without the clock moving, so after_bps is null and seconds is 2.
  clock.advance(2s);
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  NetResponse response = handle.result();
  expectPayloadLanded();
  ASSERT_TRUE(response.restarts);
  EXPECT_EQ(*response.restarts, (json{{"tries", 1},
                                      {"switches", 1},
                                      {"refused", false},
                                      {"steps", json::array({json{{"at_bytes", kHeld},
                                                                  {"before_bps", 0},
                                                                  {"peak_bps", 0},
                                                                  {"after_bps", nullptr}}})},
                                      {"seconds", 2},
                                      {"total_bytes", kSize}}));
}

// ---- cancellation -------------------------------------------------------------------------

struct CancelCase {
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  bool byGroup;  // else the awaiting task is cancelled
};

class CrawlCancel : public CrawlDownloadTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CrawlCancel, LeavesNoFileAndTheOldOneAlone) {
  server.route("/clip", heldBack(1h));
  auto handle = start(download(Crawl{}));
  ASSERT_TRUE(pumpUntil([&] { return progress.lastBytes() == kHeld; }, 20s));
  if (GetParam().byGroup) {
    // Another group's name reaches nothing. The test then expects "G" to be cancelled, the task to
    // end as CANCELLED, and "G" to be no longer registered afterwards.
    EXPECT_FALSE(client.cancel("other"));
    EXPECT_TRUE(client.cancel("G"));
  } else {
    handle.cancel();
  }
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  if (GetParam().byGroup) {
    try {
      handle.result();
      ADD_FAILURE() << "a cancelled download succeeded";
    } catch (const BVError& e) {
      EXPECT_EQ(e.code, "CANCELLED");
      EXPECT_EQ(e.message, "Cancelled.");
    }
  } else {
    // Cancelling the task itself throws Cancelled rather than a BVError.
    EXPECT_THROW(handle.result(), Cancelled);
  }
  expectNothingLanded();
  EXPECT_FALSE(client.cancel("G"));
}

const CancelCase kCancels[] = {{"by_group", true}, {"by_task", false}};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlCancel, testing::ValuesIn(kCancels),
                         test::rowName<CancelCase>);

TEST_F(CrawlDownloadTest, CancelWithoutAGroupReachesADownloadWithoutOne) {
  server.route("/clip", heldBack(1h));
  auto handle = start(client.download(server.url("/clip"), to, {}, std::nullopt, Crawl{},
                                      progress.sink()));
  ASSERT_TRUE(pumpUntil([&] { return progress.lastBytes() == kHeld; }, 20s));
  // A download started with no group is not reached by a group's name, only by cancel() with none.
  EXPECT_FALSE(client.cancel("G"));
  EXPECT_TRUE(client.cancel());
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  EXPECT_THROW(handle.result(), BVError);
  expectNothingLanded();
}

TEST_F(CrawlDownloadTest, AClientThatGoesAwayCancelsItsDownloads) {
  server.route("/clip", heldBack(1h));
  auto going = std::make_unique<Net>(NetOptions{test::generousLimits(), std::nullopt});
  auto handle = start(going->download(server.url("/clip"), to, {}, "G", Crawl{}, progress.sink()));
  ASSERT_TRUE(pumpUntil([&] { return progress.lastBytes() == kHeld; }, 20s));
  // Destroying the Net while its download waits for bytes ends that download as CANCELLED.
  going.reset();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  try {
    handle.result();
    ADD_FAILURE() << "a download whose client went away succeeded";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "CANCELLED");
  }
  expectNothingLanded();
}

TEST_F(CrawlDownloadTest, CancelledBeforeItStartsFetchesNothing) {
  server.route("/clip", whole());
  auto crawler = std::make_shared<CrawlDownload>(setupFor(server.url("/clip")), to, Crawl{}, 60s,
                                                 HeldBody::kMost, progress.sink());
  // Cancelled before it is awaited, the download sends no request and leaves the old file alone.
  crawler->cancel();
  BVError error = test::failureOf(fetch(crawler));
  EXPECT_EQ(error.code, "CANCELLED");
  pumpFor(50ms);
  EXPECT_TRUE(server.requests().empty());
  expectNothingLanded();
}

TEST_F(CrawlDownloadTest, TaskCancelledBeforeItRanFetchesNothing) {
  server.route("/clip", whole());
  auto handle = start(download(Crawl{}));
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  EXPECT_THROW(handle.result(), Cancelled);
  pumpFor(50ms);
  EXPECT_TRUE(server.requests().empty());
  // After the task is cancelled before it ran, nothing stays registered for cancel() to reach.
  EXPECT_FALSE(client.cancel());
  expectNothingLanded();
}

// ---- error bodies held in memory ----------------------------------------------------------

constexpr int64_t kCrawlHeldBody = 4096;

Reply refusal(int64_t size) {
  Reply reply = Reply::text(500, test::bigBody(static_cast<size_t>(size)));
  // Without Content-Length, the client cannot know the body's size ahead and must count it as it
  // arrives.
  reply.contentLength = false;
  return reply;
}

// Far more than the limit, then nothing while the connection stays open: an answer that does
// not end, as far as the client can tell.
Reply endlessRefusal() {
  Reply reply = refusal(8 * kCrawlHeldBody);
  // 32768 bytes are queued but the connection goes quiet after 16384, four times the 4096-byte
  // limit, without closing.
  reply.stallAfter = 4 * kCrawlHeldBody;
  return reply;
}

struct ErrorBodyCase {
  friend void PrintTo(const ErrorBodyCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Reply reply;
  bool held;  // the answer comes back with its body; else the download fails
};

class CrawlErrorBody : public CrawlDownloadTest, public testing::WithParamInterface<ErrorBodyCase> {
 protected:
  static NetLimits holding() {
    NetLimits limits = test::generousLimits();
    // Error bodies are held in memory only up to 4096 bytes. At exactly 4096 the body is returned,
    // and at 4097 the download fails with the limit named in the detail.
    limits.heldBody = kCrawlHeldBody;
    return limits;
  }
  Net holder{NetOptions{holding(), std::nullopt}};
};

// The time limits are all far off: only the held body's limit ends the download.
TEST_P(CrawlErrorBody, IsHeldUpToTheLimitAndNoFurther) {
  const ErrorBodyCase& c = GetParam();
  server.route("/clip", c.reply);
  auto asked = holder.download(server.url("/clip"), to, {}, "G", Crawl{}, progress.sink());
  if (c.held) {
    NetResponse response = runUntilDone(std::move(asked), 20s);
    EXPECT_EQ(response.status, 500);
    EXPECT_TRUE(response.data == c.reply.body) << "the error body differs from what was served";
    EXPECT_FALSE(response.restarts);
  } else {
    BVError error = test::failureOf(std::move(asked), 20s);
    EXPECT_EQ(error.code, "NETWORK");
    EXPECT_EQ(error.message, kUnreachable);
    ASSERT_TRUE(error.detail);
    EXPECT_THAT(*error.detail, HasSubstr("longer than " + std::to_string(kCrawlHeldBody) + " bytes"));
  }
  expectNothingLanded();
}

const ErrorBodyCase kErrorBodies[] = {
    {"at_the_limit", refusal(kCrawlHeldBody), true},
    {"one_byte_over", refusal(kCrawlHeldBody + 1), false},
    {"endless", endlessRefusal(), false},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlErrorBody, testing::ValuesIn(kErrorBodies),
                         test::rowName<ErrorBodyCase>);

// ---- transport ----------------------------------------------------------------------------

class CrawlTlsTest : public CrawlDownloadTest {
 protected:
  LoopbackServer secure{LoopbackServer::Scheme::kHttps};
  std::filesystem::path caFile = test::trustFileFor(secure, folder.path());
  // Only this client trusts the https server. The base fixture's client has no CA file, which
  // AnUnknownAuthorityIsRefused relies on.
  Net trusting{NetOptions{test::generousLimits(), caFile}};
};

TEST_F(CrawlTlsTest, ARedirectFromHttpsToHttpIsRefused) {
  server.route("/plain", whole());
  secure.route("/clip", Reply::redirect(302, server.url("/plain")));
  BVError error = test::failureOf(
      trusting.download(secure.url("/clip"), to, {{"Authorization", "Bearer t"}}, "G", eager(), {}));
  EXPECT_EQ(error.code, "NETWORK");
  // The plain server never receives a request, so the Authorization header never goes out over
  // plain http.
  EXPECT_TRUE(server.requests().empty());
  expectNothingLanded();
}

TEST_F(CrawlTlsTest, AnUnknownAuthorityIsRefused) {
  secure.route("/clip", whole());
  BVError error = test::failureOf(
      client.download(secure.url("/clip"), to, {}, "G", eager(), progress.sink()));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_EQ(error.message, kUnreachable);
  // The connection is refused before any request reaches the secure server.
  EXPECT_TRUE(secure.requests().empty());
  expectNothingLanded();
}

}  // namespace
}  // namespace bv
