/*
 * Tests the crawl policy that decides when a slow transfer is due a trial: the Crawl defaults, the
 * windowSpeed and pruneSamples helpers, the trialDue rules, and CrawlMeter driven by a clock the
 * test moves. Samples pair a time in ms with bytes so far, and speeds are measured from an old
 * enough sample. trialDue compares the window speed with a byte floor and with a share of the
 * peak. The meter tests move the clock before each sample and then read speed, peak and eta back.
 */
#include "net/crawl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "net/crawl_meter.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

// Designated initializers compile only if they name fields in declaration order, so this test also
// pins that order; fields left out keep their defaults, as some.windowMs shows.
TEST(CrawlPolicy, DefaultsAndFieldOrder) {
  Crawl c;
  EXPECT_EQ(c.sampleMs, 1000);
  EXPECT_EQ(c.windowMs, 30000);
  EXPECT_EQ(c.peakMs, 10000);
  EXPECT_EQ(c.share, 0.1);
  EXPECT_EQ(c.minLeftSec, 120);
  EXPECT_EQ(c.floorBps, 102400);
  EXPECT_EQ(c.floorLeftSec, 600);
  EXPECT_EQ(c.tries, 3);
  Crawl named{.sampleMs = 1, .windowMs = 2, .peakMs = 3, .share = 4,
              .minLeftSec = 5, .floorBps = 6, .floorLeftSec = 7, .tries = 8};
  EXPECT_EQ(named.floorLeftSec, 7);
  Crawl some{.peakMs = 5, .tries = 0};
  EXPECT_EQ(some.windowMs, 30000);
  EXPECT_EQ(some.tries, 0);
}

struct SpeedCase {
  friend void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::vector<CrawlSample> samples;
  double nowMs;
  int64_t bytes;
  double windowMs;
  std::optional<double> want;
};

class CrawlSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(CrawlSpeed, OverTheNewestSampleAWindowOld) {
  const SpeedCase& c = GetParam();
  EXPECT_EQ(windowSpeed(c.samples, c.nowMs, c.bytes, c.windowMs), c.want);
}

// Speed is bytes minus the chosen sample's bytes, over the time since that sample, taken from the
// newest sample at least windowMs old. In older_sample_when_the_newest_is_too_young the 2500
// sample is only 500 ms old, so {1000,100} is used: (2100 − 100) / 2 s = 1000. The live byte count
// is used, not the last sample's, and zero elapsed time gives no speed.
const SpeedCase kSpeeds[] = {
    {"no_samples", {}, 5000, 100, 1000, std::nullopt},
    {"window_not_yet_passed", {{0, 0}}, 999, 100, 1000, std::nullopt},
    {"sample_exactly_a_window_old", {{0, 0}}, 1000, 500, 1000, 500.0},
    {"newest_old_enough_sample_is_taken", {{0, 0}, {1000, 100}, {2000, 1100}}, 3000, 2100, 1000,
     1000.0},
    {"older_sample_when_the_newest_is_too_young", {{0, 0}, {1000, 100}, {2500, 1100}}, 3000,
     2100, 1000, 1000.0},
    {"current_bytes_not_the_last_sample", {{0, 0}, {1000, 1000}}, 2000, 3000, 2000, 1500.0},
    {"no_time_passed", {{0, 0}}, 0, 100, 0, std::nullopt},
    {"nothing_arrived", {{0, 40}}, 4000, 40, 1000, 0.0},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlSpeed, testing::ValuesIn(kSpeeds),
                         test::rowName<SpeedCase>);

struct PruneCase {
  friend void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::vector<double> sampleMs;
  double nowMs;
  std::vector<double> want;
};

class CrawlPrune : public testing::TestWithParam<PruneCase> {};

// Window 3000 ms, period 1000 ms.
TEST_P(CrawlPrune, KeepsOneSampleAWindowOld) {
  const PruneCase& c = GetParam();
  std::vector<CrawlSample> samples;
  for (double ms : c.sampleMs) samples.push_back(CrawlSample{ms, 0});
  pruneSamples(samples, c.nowMs, Crawl{.sampleMs = 1000, .windowMs = 3000});
  std::vector<double> kept;
  for (const CrawlSample& s : samples) kept.push_back(s.ms);
  EXPECT_EQ(kept, c.want);
}

// At 5000 ms, 0 goes because the next sample, 1000, is already 4000 ms old, while 1000 stays
// because 2000 is only 3000 ms old. In several_dropped_at_once everything before 4000 goes, and
// even 100 s later a pair of samples is kept whole.
const PruneCase kPrunes[] = {
    {"two_samples_always_stay", {0, 1000}, 100000, {0, 1000}},
    {"young_samples_stay", {0, 1000, 2000, 3000}, 3000, {0, 1000, 2000, 3000}},
    {"second_a_window_and_a_period_old", {0, 1000, 2000, 3000, 4000, 5000}, 5000,
     {1000, 2000, 3000, 4000, 5000}},
    {"several_dropped_at_once", {0, 1000, 2000, 3000, 4000, 9000}, 9000, {4000, 9000}},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlPrune, testing::ValuesIn(kPrunes),
                         test::rowName<PruneCase>);

struct TrialCase {
  friend void PrintTo(const TrialCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Crawl crawl;
  CrawlState state;
  bool want;
};

class CrawlTrial : public testing::TestWithParam<TrialCase> {};

TEST_P(CrawlTrial, Decision) {
  EXPECT_EQ(trialDue(GetParam().crawl, GetParam().state), GetParam().want);
}

// Bytes done are always 1000, so left is exactly total − bytes, and the seconds left are left /
// windowBps.
CrawlState crawling(double windowBps, double peakBps, int64_t left) {
  return CrawlState{.windowBps = windowBps, .peakBps = peakBps, .bytes = 1000,
                    .total = 1000 + left};
}

// Copies state and applies change, so a table row can alter one field of a crawling state inline.
CrawlState with(CrawlState state, void (*change)(CrawlState&)) {
  change(state);
  return state;
}

// The floor rule fires when windowBps < 102400 and more than 600 s remain (40,000,000 / 50,000 =
// 800 s). The share rule fires when windowBps < 0.1 × peak and more than 120 s remain (150,000 <
// 200,000, and 30,000,000 / 150,000 = 200 s). For 90,000 at a peak of 800,000 the share line is
// 80,000, and the floor rule sees only about 556 s.
const TrialCase kTrials[] = {
    // The worked examples of the default policy.
    {"floor_rule_800s_left", {}, crawling(50000, 0, 40000000), true},
    {"share_rule_200s_left", {}, crawling(150000, 2000000, 30000000), true},
    {"neither_rule_556s_left", {}, crawling(90000, 800000, 50000000), false},
    // Every comparison is strict.
    {"at_the_floor", {}, crawling(102400, 0, 102400 * 700), false},
    {"just_below_the_floor", {}, crawling(102399, 0, 102400 * 700), true},
    {"floor_with_exactly_600s_left", {}, crawling(50000, 0, 50000 * 600), false},
    {"at_the_share", {}, crawling(200000, 2000000, 200000 * 300), false},
    {"share_with_exactly_120s_left", {}, crawling(150000, 2000000, 150000 * 120), false},
    {"share_with_121s_left", {}, crawling(150000, 2000000, 150000 * 121), true},
    // A stopped transfer counts its time left at one byte per second.
    {"stopped_transfer", {}, crawling(0, 0, 700), true},
    {"stopped_transfer_nearly_done", {}, crawling(0, 0, 600), false},
    // What keeps a trial from being opened at all.
    {"no_window_speed_yet", {},
     with(crawling(50000, 0, 40000000), [](CrawlState& s) { s.windowBps.reset(); }), false},
    {"length_unknown", {}, CrawlState{.windowBps = 10, .bytes = 5, .total = 0}, false},
    {"trial_open", {},
     with(crawling(50000, 0, 40000000), [](CrawlState& s) { s.trialOpen = true; }), false},
    {"refused_once", {},
     with(crawling(50000, 0, 40000000), [](CrawlState& s) { s.refused = true; }), false},
    {"tries_used_up", {},
     with(crawling(50000, 0, 40000000), [](CrawlState& s) { s.tries = 3; }), false},
    {"one_try_left", {},
     with(crawling(50000, 0, 40000000), [](CrawlState& s) { s.tries = 2; }), true},
    {"no_tries_allowed", Crawl{.tries = 0}, crawling(50000, 0, 40000000), false},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrawlTrial, testing::ValuesIn(kTrials),
                         test::rowName<TrialCase>);

// A clock the test moves by hand.
class HandClock {
 public:
  // The returned function reads time_ through this, so the clock must outlive any meter given it.
  CrawlMeter::Now now() {
    return [this] { return time_; };
  }
  void advance(std::chrono::milliseconds by) { time_ += by; }

 private:
  CrawlMeter::Clock::time_point time_{};
};

// With the default policy a crawling transfer is first judged once a whole window has passed
// since it began delivering.
TEST(CrawlMeterTest, FirstTrialAfterAWholeWindow) {
  HandClock clock;
  CrawlMeter meter(Crawl{}, clock.now());
  const int64_t total = 100000000;
  int64_t bytes = 0;
  meter.begin(bytes);
  int firstTrialTick = 0;
  // At 50,000 B/s, tick 30 is the first with a sample 30 s older, the one begin took at time zero.
  // Then 50,000 < 102,400, and the 98,500,000 bytes left need 1970 s, over 600, so the trial is
  // due at once.
  for (int tick = 1; tick <= 40 && firstTrialTick == 0; ++tick) {
    clock.advance(std::chrono::seconds(1));
    bytes += 50000;
    meter.sample(bytes);
    CrawlState state{.windowBps = meter.speed(meter.crawl().windowMs, bytes),
                     .peakBps = meter.peak(), .bytes = bytes, .total = total};
    if (trialDue(meter.crawl(), state)) firstTrialTick = tick;
  }
  EXPECT_EQ(firstTrialTick, 30);
}

TEST(CrawlMeterTest, PeakRisesNeverFallsAndOutlivesABegin) {
  HandClock clock;
  // With a one-second peak window each second's delta is a peak speed, so the peak is the largest,
  // 4000. A later begin clears the samples, leaving no speed and zero seconds, but keeps the peak.
  CrawlMeter meter(Crawl{.sampleMs = 1000, .windowMs = 3000, .peakMs = 1000}, clock.now());
  int64_t bytes = 0;
  meter.begin(bytes);
  const int64_t perSecond[] = {1000, 4000, 2000, 100};
  for (int64_t delta : perSecond) {
    clock.advance(std::chrono::seconds(1));
    bytes += delta;
    meter.sample(bytes);
  }
  EXPECT_EQ(meter.peak(), 4000);
  meter.begin(bytes);
  EXPECT_EQ(meter.peak(), 4000);
  EXPECT_EQ(meter.speed(1000, bytes), std::nullopt);
  EXPECT_EQ(meter.secondsSinceBegin(), 0);
}

TEST(CrawlMeterTest, EtaAtThePeakWindowSpeed) {
  HandClock clock;
  // eta uses the speed over the peak window, here 2 s: after the second tick that is (3000 − 0) /
  // 2 s = 1500.
  CrawlMeter meter(Crawl{.peakMs = 2000}, clock.now());
  meter.begin(0);
  clock.advance(std::chrono::seconds(1));
  meter.sample(1000);
  EXPECT_EQ(meter.eta(1000, 10000), std::nullopt);  // no speed over the peak window yet
  clock.advance(std::chrono::seconds(1));
  meter.sample(3000);
  EXPECT_EQ(meter.eta(3000, 10000), 5);  // 7000 left at 1500 per second, rounded
  EXPECT_EQ(meter.eta(3000, 0), std::nullopt);  // length unknown
  clock.advance(std::chrono::seconds(2));
  meter.sample(3000);
  EXPECT_EQ(meter.eta(3000, 10000), std::nullopt);  // nothing arrived over the window
  clock.advance(std::chrono::seconds(2));
  meter.sample(3001);  // half a byte a second
  // A lying length at such a speed leaves more seconds than 64 bits count.
  EXPECT_EQ(meter.eta(3001, std::numeric_limits<int64_t>::max()), std::nullopt);
  EXPECT_EQ(meter.eta(3001, 3001 + (int64_t{1} << 62)), std::nullopt);  // 2^63 seconds
  // Half a byte a second turns 2^61 bytes into exactly 2^62 seconds, which still fits.
  EXPECT_EQ(meter.eta(3001, 3001 + (int64_t{1} << 61)), int64_t{1} << 62);
}

}  // namespace
}  // namespace bv
