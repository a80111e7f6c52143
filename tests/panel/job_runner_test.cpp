// The job runner with a real client and a loopback server: jobs cancelled by id and all at
// once, down to their transfers; ids used twice; progress events from a worker thread.
#include "panel/job_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/bv_error.h"
#include "base/pending.h"
#include "net/net.h"
#include "panel/bridge.h"
#include "support/loopback_server/loopback_server.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;
using Job = TaskHandle<std::optional<json>>;

class RecordingTarget : public ScriptTarget {
 public:
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

// A wait that ends only when the test opens it or the job is cancelled.
class Gate {
 public:
  Pending<void> wait() {
    return Pending<void>([this](Resolver<void> done, CancelToken) { opener_.emplace(done); },
                         [](Resolver<void> done) { done.resolve(); });
  }
  bool waiting() const { return opener_.has_value(); }
  void open() { opener_->resolve(); }

 private:
  std::optional<Resolver<void>> opener_;
};

Task<std::optional<json>> gated(std::shared_ptr<Gate> gate, json answer) {
  co_await gate->wait();
  co_return answer;
}

Task<std::optional<json>> fetched(Net* net, std::string url, std::string group) {
  NetResponse response = co_await net->request("GET", std::move(url), {}, std::nullopt, 60,
                                               std::move(group));
  co_return json(response.status);
}

Reply neverAnswers() {
  Reply reply = Reply::text(200, "late");
  reply.delay = std::chrono::hours(1);
  return reply;
}

void expectCancelled(const Job& job) {
  try {
    job.result();
    ADD_FAILURE() << "a cancelled job succeeded";
  } catch (const Cancelled&) {
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "CANCELLED");
  }
}

class JobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge->setWebView(target);
    server.route("/stall", neverAnswers());
  }

  // A job under id whose body waits at a gate of its own.
  Job gatedJob(std::optional<std::string> id, const std::shared_ptr<Gate>& gate,
               json answer = "done") {
    Job job = start(runner.cancellable(std::move(id), gated(gate, std::move(answer))));
    EXPECT_TRUE(pumpUntil([&] { return gate->waiting(); }));
    return job;
  }
  Job stalledJob(const std::string& id) {
    Job job = start(runner.cancellable(id, fetched(&net, server.url("/stall"), id)));
    EXPECT_TRUE(pumpUntil([&] { return net.hasGroup(id); }, 20s));
    return job;
  }
  void finish(const std::vector<const Job*>& jobs) {
    ASSERT_TRUE(pumpUntil([&] {
      return std::all_of(jobs.begin(), jobs.end(), [](const Job* j) { return j->done(); });
    }, 20s));
  }

  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  std::shared_ptr<Bridge> bridge = Bridge::create();
  LoopbackServer server;
  Net net;
  JobRunner runner{bridge, net};
};

TEST_F(JobRunnerTest, AJobAnswersWithItsBodysResultAndLeavesTheTable) {
  auto gate = std::make_shared<Gate>();
  Job job = gatedJob("a", gate, {{"text", "hello"}});
  EXPECT_TRUE(runner.running("a"));
  gate->open();
  finish({&job});
  EXPECT_EQ(job.result(), json({{"text", "hello"}}));
  EXPECT_FALSE(runner.running("a"));
  EXPECT_FALSE(runner.cancel("a"));
}

TEST_F(JobRunnerTest, CancelByIdStopsThatJobOnly) {
  auto gateA = std::make_shared<Gate>();
  auto gateB = std::make_shared<Gate>();
  Job a = gatedJob("a", gateA);
  Job b = gatedJob("b", gateB);
  EXPECT_TRUE(runner.cancel("a"));
  finish({&a});
  expectCancelled(a);
  EXPECT_FALSE(runner.running("a"));
  EXPECT_FALSE(b.done());
  gateB->open();
  finish({&b});
  EXPECT_EQ(b.result(), json("done"));
}

TEST_F(JobRunnerTest, CancelByIdReachesTheJobsTransfers) {
  Job job = stalledJob("upload");
  EXPECT_TRUE(runner.cancel("upload"));
  finish({&job});
  expectCancelled(job);
  EXPECT_FALSE(net.hasGroup("upload"));
}

TEST_F(JobRunnerTest, CancelByIdOfAGroupWithoutAJobStopsItsTransfers) {
  auto loose = start(net.request("GET", server.url("/stall"), {}, std::nullopt, 60, "net-1"));
  ASSERT_TRUE(pumpUntil([&] { return net.hasGroup("net-1"); }, 20s));
  EXPECT_FALSE(runner.cancel("nobody"));
  EXPECT_TRUE(runner.cancel("net-1"));
  ASSERT_TRUE(pumpUntil([&] { return loose.done(); }, 20s));
  EXPECT_THROW(loose.result(), BVError);
}

TEST_F(JobRunnerTest, AJobWithoutAnIdIsReachedOnlyByCancelAll) {
  auto gate = std::make_shared<Gate>();
  Job job = gatedJob(std::nullopt, gate);
  EXPECT_FALSE(runner.cancel(""));
  EXPECT_FALSE(job.done());
  EXPECT_TRUE(runner.cancel());
  finish({&job});
  expectCancelled(job);
}

TEST_F(JobRunnerTest, CancelAllStopsEveryJobButLeavesOtherTransfers) {
  auto gateA = std::make_shared<Gate>();
  auto gateB = std::make_shared<Gate>();
  Job a = gatedJob("a", gateA);
  Job b = gatedJob("b", gateB);
  auto loose = start(net.request("GET", server.url("/stall"), {}, std::nullopt, 60, "page"));
  ASSERT_TRUE(pumpUntil([&] { return net.hasGroup("page"); }, 20s));

  EXPECT_TRUE(runner.cancel());
  finish({&a, &b});
  expectCancelled(a);
  expectCancelled(b);
  EXPECT_FALSE(loose.done());
  EXPECT_TRUE(net.hasGroup("page"));

  // With no job left, cancel all reaches every transfer of the client.
  EXPECT_TRUE(runner.cancel());
  ASSERT_TRUE(pumpUntil([&] { return loose.done(); }, 20s));
  EXPECT_FALSE(runner.cancel());
}

TEST_F(JobRunnerTest, CancelAllForgetsJobsAtOnce) {
  auto gate = std::make_shared<Gate>();
  Job job = gatedJob("a", gate);
  runner.cancelAll();
  EXPECT_FALSE(runner.running("a"));
  finish({&job});
  expectCancelled(job);
}

// A second job under a used id replaces the first in the table; the first runs on.
TEST_F(JobRunnerTest, ReusedIdCancelsTheLaterJobOnly) {
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  Job one = gatedJob("same", first, "one");
  Job two = gatedJob("same", second, "two");
  EXPECT_TRUE(runner.cancel("same"));
  finish({&two});
  expectCancelled(two);
  EXPECT_FALSE(one.done());
  first->open();
  finish({&one});
  EXPECT_EQ(one.result(), json("one"));
}

// The earlier job's end must not take the later job's entry with it, or the later job could
// no longer be cancelled by its id.
TEST_F(JobRunnerTest, AnEarlierJobEndingLeavesTheLaterJobUnderTheReusedId) {
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  Job one = gatedJob("same", first, "one");
  Job two = gatedJob("same", second, "two");
  first->open();
  finish({&one});
  EXPECT_TRUE(runner.running("same"));
  EXPECT_TRUE(runner.cancel("same"));
  finish({&two});
  expectCancelled(two);
  EXPECT_FALSE(runner.running("same"));
}

// After a stop, a job that ends late must not remove a job started since under its id.
TEST_F(JobRunnerTest, AJobForgottenByCancelAllLeavesALaterJobUnderItsId) {
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  Job one = gatedJob("same", first, "one");
  runner.cancelAll();
  Job two = gatedJob("same", second, "two");
  finish({&one});
  EXPECT_TRUE(runner.running("same"));
  EXPECT_TRUE(runner.cancel("same"));
  finish({&two});
  expectCancelled(two);
}

TEST_F(JobRunnerTest, ProgressFromAWorkerThreadKeepsCallOrder) {
  constexpr int kEvents = 500;
  std::thread worker([this] {
    for (int n = 0; n < kEvents; ++n) runner.progress("progress", {{"n", n}});
  });
  // The main loop runs events while the worker is still queueing more.
  bool all = pumpUntil([&] { return target->scripts.size() == kEvents; });
  worker.join();
  ASSERT_TRUE(all);
  const std::string key = "\"n\":";
  for (int n = 0; n < kEvents; ++n) {
    const std::string& script = target->scripts[n];
    auto at = script.find(key);
    ASSERT_NE(at, std::string::npos) << script;
    EXPECT_EQ(std::stoi(script.substr(at + key.size())), n);
    EXPECT_NE(script.find("\"progress\""), std::string::npos) << script;
  }
}

}  // namespace
}  // namespace bv
