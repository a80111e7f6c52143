/*
 * Tests FCPHost against a simulated host framework loaded privately into the test process. Each
 * test builds the simulated scene of host, timeline, sequence and containers, changes it, and only
 * then connects, so that connect sees the changed scene. It then compares the JSON state, the
 * playhead or the captured log lines with what is expected. Tables cover the state read from good
 * and broken hosts, symbol lookups that find no host, time JSON, and the type-encoding check
 * before each timeline call. Single tests cover observer registration, delivery on the main
 * thread, and callbacks that arrive after the connection is gone.
 */
#include "finalcut/fcp_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/main_queue.h"
#include "support/simulated_host/simulated_host_control.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using test::pxTime;
using test::SimulatedHost;
using Scene = SimulatedHost::Scene;

// Each table row prints as its name.
template <class Case>
  requires requires(const Case& c) { c.name; }
// gtest picks up this overload when it prints a parameter, so a failing row is shown by its name
// rather than as raw bytes; the requires clause keeps it to types that have a name member.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A connection to the simulated host whose log lines the test can read.
struct Connection {
  // Every line the connection logs, in order; tests compare the whole vector, so one unexpected
  // line fails them.
  std::vector<std::string> log;
  // Declared after log because members are built in declaration order, so log exists before fcp
  // can call the lambda.
  FCPHost fcp{FCPHost::librarySymbols(SimulatedHost::framework()),
              [this](std::string_view line) { log.emplace_back(line); }};
};

// Builds the JSON the tests expect for a time; for example, 1001/30000 gives seconds 0.0333667,
// value 1001, timescale 30000 and fcpxml "1001/30000s".
json timeOf(int64_t value, int32_t timescale) {
  return {{"seconds", double(value) / double(timescale)},
          {"value", value},
          {"timescale", timescale},
          {"fcpxml", std::to_string(value) + "/" + std::to_string(timescale) + "s"}};
}

// The state expected from the unchanged scene that buildScene makes: duration 300300/30000 is
// 10.01 s, and a frame is 1001/30000 s. Each case edits a fresh copy of it.
json sceneState() {
  return {
      {"connected", true},
      {"host",
       {{"name", "Final Cut Pro"},
        {"versionString", "10.8.1"},
        {"bundleIdentifier", "com.apple.FinalCut"}}},
      {"sequence",
       {{"name", "Interview"},
        {"duration", timeOf(300300, 30000)},
        {"frameDuration", timeOf(1001, 30000)},
        {"startTime", timeOf(0, 30000)},
        {"timecodeFormat", 1},
        {"project", "Interview Cut"},
        {"event", "Day 1"},
        {"library", "Documentary"},
        {"libraryURL", "file:///home/editor/Movies/Documentary.fcpbundle/"}}},
  };
}

// Drops the four fields filled by walking the sequence's containers; used when the walk reaches
// none, or as a base before a case puts back the ones it does reach.
void eraseContainers(json& state) {
  for (const char* key : {"project", "event", "library", "libraryURL"}) {
    state["sequence"].erase(key);
  }
}

// ---- State: what the page sees of the host, for hosts good and bad.

void noTimeline(json& state) {
  // Without a usable timeline the connection reports not connected and no sequence, while the host
  // block is left as read.
  state["connected"] = false;
  state["sequence"] = nullptr;
}

// The scene's project is the only container reached.
void onlyTheProject(json& state) {
  // The walk stops after the project because what lies above it is unusable, so only the project's
  // name survives.
  eraseContainers(state);
  state["sequence"]["project"] = "Interview Cut";
}

// A broken object of the host: it names no class.
PXObject kClassless{nullptr};

// change edits the simulated scene before connect; expect edits the expected JSON from sceneState,
// so each row states only its difference from the full scene.
struct StateCase {
  const char* name;
  void (*change)(const SimulatedHost& sim, const Scene& s);
  void (*expect)(json& state);
};

// A value of the wrong type is dropped or left empty, never reported, and the test also requires
// an empty log. In "invalid_duration" the brace-built time has its last two fields zero, unlike
// pxTime, and the duration is then left out, just as it is for a zero timescale.
const StateCase kStateCases[] = {
    {"full_scene", [](auto&, auto&) {}, [](json&) {}},
    {"host_without_timeline",
     [](auto& sim, auto& s) { sim.removeKey(s.host, "timeline"); },
     noTimeline},
    {"timeline_that_is_a_string",
     [](auto& sim, auto& s) { sim.setString(s.host, "timeline", "timeline"); },
     noTimeline},
    {"no_active_sequence",
     [](auto& sim, auto& s) { sim.removeKey(s.timeline, "activeSequence"); },
     [](json& st) { st["sequence"] = nullptr; }},
    {"nil_active_sequence",
     [](auto& sim, auto& s) { sim.setNil(s.timeline, "activeSequence"); },
     [](json& st) { st["sequence"] = nullptr; }},
    {"host_info_partly_missing",
     [](auto& sim, auto& s) {
       // A missing versionString and a bundleIdentifier that is an integer are both dropped,
       // leaving only the host's name.
       sim.removeKey(s.host, "versionString");
       sim.setInteger(s.host, "bundleIdentifier", 7);
     },
     [](json& st) { st["host"] = {{"name", "Final Cut Pro"}}; }},
    {"invalid_duration",
     [](auto& sim, auto& s) { sim.setTime(s.sequence, "duration", PXTime{300300, 30000, 0, 0}); },
     [](json& st) { st["sequence"].erase("duration"); }},
    {"duration_with_zero_timescale",
     [](auto& sim, auto& s) { sim.setTime(s.sequence, "duration", pxTime(300300, 0)); },
     [](json& st) { st["sequence"].erase("duration"); }},
    {"duration_that_is_a_number",
     [](auto& sim, auto& s) { sim.setInteger(s.sequence, "duration", 10); },
     [](json& st) { st["sequence"].erase("duration"); }},
    {"name_that_is_a_number",
     [](auto& sim, auto& s) { sim.setInteger(s.sequence, "name", 3); },
     [](json& st) { st["sequence"].erase("name"); }},
    {"fractional_timecode_format",
     [](auto& sim, auto& s) { sim.setReal(s.sequence, "timecodeFormat", 1.5); },
     [](json& st) { st["sequence"]["timecodeFormat"] = 1.5; }},
    {"sequence_without_container",
     [](auto& sim, auto& s) { sim.removeKey(s.sequence, "container"); }, eraseContainers},
    {"library_without_a_name",
     [](auto& sim, auto& s) { sim.setInteger(s.library, "name", 5); },
     [](json& st) { st["sequence"]["library"] = ""; }},
    {"library_url_that_is_a_string",
     [](auto& sim, auto& s) { sim.setString(s.library, "url", "file:///x.fcpbundle"); },
     [](json& st) { st["sequence"].erase("libraryURL"); }},
    {"five_nested_events_examine_four",
     [](auto& sim, auto& s) {
       // Chains the containers sequence, E1, E2, E3, E4, E5, each new event becoming the container
       // of the one before. The expected event is E4: the walk looks at four levels, and a later
       // level overwrites the event found at an earlier one.
       PXObject* inner = s.sequence;
       for (const char* name : {"E1", "E2", "E3", "E4", "E5"}) {
         PXObject* event = sim.newObject("FFSimEvent");
         sim.setString(event, "name", name);
         sim.setObject(inner, "container", event);
         inner = event;
       }
     },
     [](json& st) {
       eraseContainers(st);
       st["sequence"]["event"] = "E4";
     }},
    {"one_class_both_event_and_library",
     [](auto& sim, auto& s) {
       // One object whose class the simulated host treats as both kinds fills event, library and
       // libraryURL from itself; it replaces the project as the sequence's container, so no
       // project is expected.
       PXObject* both = sim.newObject("FFSimEventLibrary");
       sim.setString(both, "name", "Both");
       sim.setURL(both, "url", "file:///both.fcpbundle/");
       sim.setObject(s.sequence, "container", both);
     },
     [](json& st) {
       eraseContainers(st);
       st["sequence"]["event"] = "Both";
       st["sequence"]["library"] = "Both";
       st["sequence"]["libraryURL"] = "file:///both.fcpbundle/";
     }},
    {"outer_project_overwrites_inner",
     [](auto& sim, auto& s) {
       // The outer project sits above the scene's project and replaces its container link, so the
       // walk sees two projects, keeps the later name "Outer", and finds no event or library.
       PXObject* outer = sim.newObject("FFSimProject");
       sim.setString(outer, "name", "Outer");
       sim.setObject(s.project, "container", outer);
     },
     [](json& st) {
       eraseContainers(st);
       st["sequence"]["project"] = "Outer";
     }},
    {"container_without_a_class",
     [](auto& sim, auto& s) {
       // The classless object stops the walk at the project; the row after this one makes the
       // project its own container and expects the same result, so the walk has to end.
       sim.setObject(s.project, "container", &kClassless);
     },
     onlyTheProject},
    {"timeline_without_a_class",
     [](auto& sim, auto& s) {
       // A timeline whose object has no class is treated like a missing timeline.
       sim.setObject(s.host, "timeline", &kClassless);
     },
     noTimeline},
    {"container_that_contains_itself",
     [](auto& sim, auto& s) { sim.setObject(s.project, "container", s.project); },
     onlyTheProject},
};

class StateTest : public testing::TestWithParam<StateCase> {};

// The scene is changed before the Connection exists, and an empty log shows that bad host data is
// handled silently.
TEST_P(StateTest, ReportsWhatTheHostAnswers) {
  SimulatedHost sim;
  Scene scene = sim.buildScene();
  GetParam().change(sim, scene);
  Connection c;
  c.fcp.connect();
  json want = sceneState();
  GetParam().expect(want);
  EXPECT_EQ(c.fcp.state(), want);
  EXPECT_TRUE(c.log.empty());
}

// The row name becomes the test name, so the names use only letters and underscores, as gtest
// requires.
INSTANTIATE_TEST_SUITE_P(FCPHost, StateTest, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return info.param.name; });

// ---- No host at all: the host application's case and a framework that is not there.

struct NoHostCase {
  const char* name;
  // Builds the symbol source for each run, so each test gets its own.
  FCPHost::SymbolLookup (*lookup)();
};

// In turn: the simulated framework is not in the process's global scope, so the process has no
// host function; the framework path does not exist; and the framework loads, but no scene was
// built, so the host function answers nothing.
const NoHostCase kNoHostCases[] = {
    {"no_host_function_in_the_process", [] { return FCPHost::processSymbols(); }},
    {"framework_that_does_not_load",
     [] { return FCPHost::librarySymbols(SimulatedHost::application() / "Missing/ProExtensionHost"); }},
    {"host_function_answers_nothing",
     [] { return FCPHost::librarySymbols(SimulatedHost::framework()); }},
};

class NoHostTest : public testing::TestWithParam<NoHostCase> {};

TEST_P(NoHostTest, ReportsNotConnectedAndCallsNothing) {
  SimulatedHost sim;  // loaded, but outside the process's global scope and without a host
  FCPHost fcp(GetParam().lookup());
  fcp.connect();
  // The state of no connection: connected false, an empty host object and a null sequence.
  EXPECT_EQ(fcp.state(), json({{"connected", false}, {"host", json::object()}, {"sequence", nullptr}}));
  EXPECT_EQ(fcp.hostInfo(), json::object());
  EXPECT_EQ(fcp.playhead(), std::nullopt);
  EXPECT_FALSE(fcp.movePlayhead(1001, 30000));
  fcp.disconnect();
}

INSTANTIATE_TEST_SUITE_P(FCPHost, NoHostTest, testing::ValuesIn(kNoHostCases),
                         [](const auto& info) { return info.param.name; });

// ---- Time objects.

struct TimeCase {
  const char* name;
  int64_t value;
  int32_t timescale;
  double seconds;
  const char* fcpxml;
};

// The largest value with timescale 1 shows that seconds is a rounded double, 9.223372036854776e18,
// while value and fcpxml keep every digit.
const TimeCase kTimeCases[] = {
    {"ntsc_frame", 1001, 30000, 0.0333667, "1001/30000s"},
    {"negative_keeps_its_sign", -1001, 30000, -0.0333667, "-1001/30000s"},
    {"whole_seconds", 48000, 24000, 2.0, "48000/24000s"},
    {"largest_value", std::numeric_limits<int64_t>::max(), 1, 9.223372036854776e18,
     "9223372036854775807/1s"},
};

class TimeTest : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeTest, CarriesSecondsAndTheRationalForm) {
  const TimeCase& c = GetParam();
  json t = FCPHost::timeJSON(pxTime(c.value, c.timescale));
  // The tolerance is relative, one millionth of the expected seconds.
  EXPECT_NEAR(t["seconds"].get<double>(), c.seconds, std::abs(c.seconds) * 1e-6);
  EXPECT_EQ(t["value"].get<int64_t>(), c.value);
  EXPECT_EQ(t["timescale"].get<int32_t>(), c.timescale);
  EXPECT_EQ(t["fcpxml"], c.fcpxml);
}

INSTANTIATE_TEST_SUITE_P(FCPHost, TimeTest, testing::ValuesIn(kTimeCases),
                         [](const auto& info) { return info.param.name; });

// ---- Timeline methods are called only when their type encoding is the expected one.

constexpr const char* kRemoved = "(removed)";

struct MethodCase {
  const char* name;
  const char* selector;
  // Compared with kRemoved by pointer, so a row has to use that constant itself and not an equal
  // string.
  const char* types;  // nullptr: no encoding; kRemoved: no method
  bool called;
  const char* logLine;  // nullptr: nothing logged
};

// A log line appears only when an encoding exists and differs from the expected one; a missing
// method or a missing encoding is silent. No row other than the two proper ones reaches the
// method.
const MethodCase kMethodCases[] = {
    {"playhead_proper", "playheadTime", "{?=qiIq}16@0:8", true, nullptr},
    {"playhead_returning_a_double", "playheadTime", "d16@0:8", false,
     "Brelvo: Final Cut's playheadTime is d16@0:8, not {?=qiIq}@:: not called"},
    {"playhead_taking_an_argument", "playheadTime", "{?=qiIq}24@0:8q16", false,
     "Brelvo: Final Cut's playheadTime is {?=qiIq}24@0:8q16, not {?=qiIq}@:: not called"},
    {"playhead_without_encoding", "playheadTime", nullptr, false, nullptr},
    {"playhead_missing", "playheadTime", kRemoved, false, nullptr},
    {"move_proper", "movePlayheadTo:", "{?=qiIq}40@0:8{?=qiIq}16", true, nullptr},
    {"move_taking_a_double", "movePlayheadTo:", "{?=qiIq}24@0:8d16", false,
     "Brelvo: Final Cut's movePlayheadTo: is {?=qiIq}24@0:8d16, not {?=qiIq}@:{?=qiIq}: not called"},
    {"move_returning_nothing", "movePlayheadTo:", "v40@0:8{?=qiIq}16", false,
     "Brelvo: Final Cut's movePlayheadTo: is v40@0:8{?=qiIq}16, not {?=qiIq}@:{?=qiIq}: not called"},
    {"move_missing", "movePlayheadTo:", kRemoved, false, nullptr},
};

class MethodTest : public testing::TestWithParam<MethodCase> {};

TEST_P(MethodTest, ChecksTheEncodingBeforeCalling) {
  const MethodCase& m = GetParam();
  SimulatedHost sim;
  Scene scene = sim.buildScene();
  if (m.types == kRemoved) {
    sim.removeMethod(scene.timeline, m.selector);
  } else {
    sim.setMethodTypes(scene.timeline, m.selector, m.types);
  }
  Connection c;
  c.fcp.connect();

  // Chooses the call that uses the row's selector; for playheadTime, an answer is a returned
  // value.
  bool answered = std::string(m.selector) == "playheadTime" ? c.fcp.playhead().has_value()
                                                             : c.fcp.movePlayhead(1001, 30000);
  EXPECT_EQ(answered, m.called);
  // Counts how often the simulated host ran the method, so a refused encoding must leave it at
  // zero.
  EXPECT_EQ(sim.calls(m.selector), m.called ? 1 : 0);
  std::vector<std::string> wantLog;
  if (m.logLine) wantLog.push_back(m.logLine);
  EXPECT_EQ(c.log, wantLog);
}

INSTANTIATE_TEST_SUITE_P(FCPHost, MethodTest, testing::ValuesIn(kMethodCases),
                         [](const auto& info) { return info.param.name; });

// buildScene starts the playhead at 3003/30000; a negative move is accepted and read back
// unchanged.
TEST(FCPHostPlayhead, ReadsAndMovesTheHostsPlayhead) {
  SimulatedHost sim;
  sim.buildScene();
  Connection c;
  c.fcp.connect();
  EXPECT_EQ(c.fcp.playhead(), timeOf(3003, 30000));

  EXPECT_TRUE(c.fcp.movePlayhead(-1001, 30000));
  PXTime moved = sim.playhead();
  EXPECT_EQ(moved.value, -1001);
  EXPECT_EQ(moved.timescale, 30000);
  EXPECT_EQ(c.fcp.playhead(), timeOf(-1001, 30000));
}

// Both moves reach the host, as the count of two shows, so these false results come from what the
// host answers. The brace-built time with zero last fields reads back as nothing.
TEST(FCPHostPlayhead, InvalidAnswersGiveNothing) {
  SimulatedHost sim;
  sim.buildScene();
  Connection c;
  c.fcp.connect();
  sim.setPlayhead(PXTime{3003, 30000, 0, 0});
  EXPECT_EQ(c.fcp.playhead(), std::nullopt);
  EXPECT_FALSE(c.fcp.movePlayhead(1001, 0));
  sim.setMoveRefused(1);
  EXPECT_FALSE(c.fcp.movePlayhead(1001, 30000));
  EXPECT_EQ(sim.calls("movePlayheadTo:"), 2);
}

// ---- Observing the timeline.

TEST(FCPHostObserver, ConnectTwiceRegistersOnceAndAdoptsTheProtocol) {
  SimulatedHost sim;
  sim.buildScene();
  Connection c;
  c.fcp.connect();
  c.fcp.connect();
  EXPECT_EQ(sim.calls("addTimelineObserver:"), 1);
  ASSERT_EQ(sim.observerCount(), 1);
  EXPECT_TRUE(sim.observerConforms(0));
}

// After a disconnect, a later connect does not register again, and the reads still work.
TEST(FCPHostObserver, DisconnectUnregistersAndAReconnectRegistersNothing) {
  SimulatedHost sim;
  sim.buildScene();
  Connection c;
  c.fcp.connect();
  c.fcp.disconnect();
  EXPECT_EQ(sim.observerCount(), 0);
  c.fcp.connect();
  EXPECT_EQ(sim.observerCount(), 0);
  EXPECT_EQ(sim.calls("addTimelineObserver:"), 1);
  EXPECT_EQ(c.fcp.state(), sceneState());  // reads go on without observing
  EXPECT_EQ(c.fcp.playhead(), timeOf(3003, 30000));
}

// With no add method nothing is registered, so disconnect calls no remove either.
TEST(FCPHostObserver, TimelineWithoutObserverMethodsStillReads) {
  SimulatedHost sim;
  Scene scene = sim.buildScene();
  sim.removeMethod(scene.timeline, "addTimelineObserver:");
  Connection c;
  c.fcp.connect();
  c.fcp.disconnect();
  EXPECT_EQ(sim.observerCount(), 0);
  EXPECT_EQ(sim.calls("removeTimelineObserver:"), 0);
  EXPECT_EQ(c.fcp.state(), sceneState());
}

TEST(FCPHostObserver, RegistersEvenWhenTheProtocolIsUnknown) {
  SimulatedHost sim;
  sim.buildScene();
  // Marks the protocol as not registered in the simulated host; registration must go ahead anyway.
  sim.setProtocolRegistered(0);
  Connection c;
  c.fcp.connect();
  // Whether it conforms depends on earlier connections in this process: protocols are
  // adopted by the class, for good.
  EXPECT_EQ(sim.observerCount(), 1);
}

// onChange is set before connect. The three notifications come from another thread. Nothing
// arrives until the main queue is pumped, and the playhead notification gives no change, so two
// states arrive. Both were read after the rename, and pumpFor leaves time for any extra delivery
// to show.
TEST(FCPHostObserver, CallbacksFromAnotherThreadReachOnChangeOnTheMainThread) {
  SimulatedHost sim;
  Scene scene = sim.buildScene();
  Connection c;
  std::vector<json> changes;
  bool offMain = false;
  c.fcp.onChange = [&](const json& state) {
    offMain |= !isMainThread();
    changes.push_back(state);
  };
  c.fcp.connect();

  sim.setString(scene.sequence, "name", "Rough Cut");
  std::thread hostThread([&] {
    sim.notify("activeSequenceChanged");
    sim.notify("playheadTimeChanged");
    sim.notify("sequenceTimeRangeChanged");
  });
  hostThread.join();
  EXPECT_TRUE(changes.empty());  // handed over, not run on the host's thread

  ASSERT_TRUE(pumpUntil([&] { return changes.size() >= 2; }));
  pumpFor(20ms);
  EXPECT_FALSE(offMain);
  ASSERT_EQ(changes.size(), 2u);  // playhead moves are not pushed
  json want = sceneState();
  want["sequence"]["name"] = "Rough Cut";
  EXPECT_EQ(changes[0], want);
  EXPECT_EQ(changes[1], want);
}

// A host may call its observer after the connection is gone: still registered, or removed
// while one of its threads was about to call it.
struct ReleaseCase {
  const char* name;
  bool disconnectFirst;
};

const ReleaseCase kReleaseCases[] = {
    {"released_while_registered", false},
    {"released_after_removal_with_a_call_in_flight", true},
};

class ReleaseTest : public testing::TestWithParam<ReleaseCase> {};

// changes outlives the Connection. One notification is queued and one observer call is held back,
// and the connection is destroyed between them. Neither the queued delivery nor the held call from
// another thread may reach onChange afterwards.
TEST_P(ReleaseTest, LaterCallbacksReachNothing) {
  SimulatedHost sim;
  sim.buildScene();
  int changes = 0;
  {
    Connection c;
    c.fcp.onChange = [&](const json&) { ++changes; };
    c.fcp.connect();
    sim.notify("activeSequenceChanged");  // queued, and its connection goes before it runs
    sim.holdObservers();
    if (GetParam().disconnectFirst) c.fcp.disconnect();
  }
  // Release itself does not unregister.
  ASSERT_EQ(sim.observerCount(), GetParam().disconnectFirst ? 0 : 1);
  std::thread hostThread([&] { sim.notifyHeld("activeSequenceChanged"); });
  hostThread.join();
  pumpFor(20ms);
  EXPECT_EQ(changes, 0);
}

INSTANTIATE_TEST_SUITE_P(FCPHost, ReleaseTest, testing::ValuesIn(kReleaseCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace bv
