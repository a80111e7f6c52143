/*
 * Checks which plan Media::plan picks for a picture's width and height, a length in seconds and a
 * byte budget. Each row names the expected choice. The test also requires that a UHD plan carries
 * 50,000,000 bitrate and 60,000,000 maxrate, and any other plan 10,000,000 and 15,000,000, so the
 * rate pair always follows the flag.
 */
#include "media/render_plan.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/table/row_name.h"

namespace bv {
namespace {

using test::rowName;

struct PlanCase {
  const char* name;
  int64_t width;
  int64_t height;
  double seconds;
  int64_t maxBytes;
  bool uhd;
};

// The largest int64_t serves two roles: as a width whose pixel count with a height of 2 cannot
// fit, and as a budget no length can use up.
constexpr int64_t kBig = std::numeric_limits<int64_t>::max();

// With 200,000,000 bytes, 24 whole seconds fit. The rows put one second's cost just above
// 8,276,400 bytes, so 24 seconds cost about 198,633,600 and 25 seconds at least 206,910,000.
const PlanCase kPlanCases[] = {
    {"uhd picture 20 s within a budget that fits 24 s", 3840, 2160, 20, 200000000, true},
    {"uhd picture at exactly the fitting 24 s", 3840, 2160, 24, 200000000, true},
    {"uhd picture 24.5 s is past the whole seconds that fit", 3840, 2160, 24.5, 200000000, false},
    {"uhd picture 30 s past the fit", 3840, 2160, 30, 200000000, false},
    {"1080p is never large", 1920, 1080, 1, 10000000000, false},
    {"1440p short side over 1200 is large", 2560, 1440, 20, 200000000, true},
    {"3200 by 1000 is not large", 3200, 1000, 1, 10000000000, false},
    {"3201 by 1000 is large", 3201, 1000, 1, 10000000000, true},
    {"no budget gives HD", 3840, 2160, 1, 0, false},
    {"budget one byte short of a second gives HD", 3840, 2160, 1, 8276399, false},
    {"budget of the rounded byte rate is still short of a second", 3840, 2160, 1, 8276400, false},
    {"budget one byte over fits a second", 3840, 2160, 1, 8276401, true},
    {"zero length with a large picture and no budget", 3840, 2160, 0, 0, true},
    {"huge budget fits three minutes", 3840, 2160, 180, 10000000000, true},
    {"huge budget stops at three minutes", 3840, 2160, 181, 10000000000, false},
    {"no picture size gives HD", 0, 0, 1, 10000000000, false},
    {"no width gives HD", 0, 2160, 1, 10000000000, false},
    {"negative height gives HD", 3840, -2160, 1, 10000000000, false},
    {"overflowing pixel count counts as large", kBig, 2, 1, 10000000000, true},
    {"the largest budget still stops at three minutes", 3840, 2160, 181, kBig, false},
    {"a stretch that is not a number gives HD", 3840, 2160, std::numeric_limits<double>::quiet_NaN(), kBig, false},
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, ChoosesThePlan) {
  const auto& c = GetParam();
  auto chosen = Media::plan(c.width, c.height, c.seconds, c.maxBytes);
  EXPECT_EQ(chosen.uhd, c.uhd);
  EXPECT_EQ(chosen.bitrate, c.uhd ? 50000000 : 10000000);
  EXPECT_EQ(chosen.maxrate, c.uhd ? 60000000 : 15000000);
}

INSTANTIATE_TEST_SUITE_P(Media, PlanTest, ::testing::ValuesIn(kPlanCases), rowName<PlanCase>);

}  // namespace
}  // namespace bv
