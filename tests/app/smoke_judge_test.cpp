// The self-test's judgements of what the check script found: each row names what it changes
// from a passing result and the failures it must give, in their order.
#include "app/smoke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "finalcut/files.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
using nlohmann::json;

// A passing result, with the SRT file in the (test's) kept folder.
json passing(const std::string& srt) {
  // Smoke::judge passes this result as it is. Each case's change is merged over it, so a row names
  // only the field under test.
  return {{"info", {{"hostApp", "finalcut"}}},
          {"fonts", 12},
          {"fontStatus", 200},
          {"fontBytes", 1000},
          {"signin", true},
          {"mix", {{"seconds", 5.0}, {"bytes", 80000}, {"peak", 0.2}}},
          {"srt", srt},
          {"errors", json::array()}};
}

// audio is judge's second argument. failed is the exact list expected, in judge's order.
struct Case {
  const char* name;
  json change;  // merged over the passing result; null removes a key
  bool audio;
  std::vector<std::string> failed;
};

// Thresholds from the rows: 4.995 mix seconds pass and 4.98 fail, a peak of 0.049 fails against
// the passing 0.2, and 999 font bytes fail against 1000. Wrong JSON types fail like wrong values:
// 2.5 fonts, signin 1, 1000.5 bytes. With audio off and mix removed, nothing fails. The last row
// fixes the order of all seven failures.
const Case kCases[] = {
    {"all pass", json::object(), true, {}},
    {"mix of 4.995 seconds passes", {{"mix", {{"seconds", 4.995}}}}, true, {}},
    {"mix of 4.98 seconds fails", {{"mix", {{"seconds", 4.98}}}}, true, {"media:mixAudio"}},
    {"peak of 0.049 fails", {{"mix", {{"peak", 0.049}}}}, true, {"media:mixAudio"}},
    {"mix without seconds fails", {{"mix", {{"seconds", nullptr}}}}, true, {"media:mixAudio"}},
    {"mix not an object fails", {{"mix", "5"}}, true, {"media:mixAudio"}},
    {"no audio never judges the mix", {{"mix", nullptr}}, false, {}},
    {"999 font bytes fail", {{"fontBytes", 999}}, true, {"bvpanel://local"}},
    {"font status 404 fails", {{"fontStatus", 404}}, true, {"bvpanel://local"}},
    {"font bytes not an integer fail", {{"fontBytes", 1000.5}}, true, {"bvpanel://local"}},
    {"another host app fails", {{"info", {{"hostApp", "other"}}}}, true, {"app:info"}},
    {"info absent fails", {{"info", nullptr}}, true, {"app:info"}},
    {"no fonts fail", {{"fonts", 0}}, true, {"fonts:list"}},
    {"fonts not an integer fail", {{"fonts", 2.5}}, true, {"fonts:list"}},
    {"hidden sign-in fails", {{"signin", false}}, true, {"sign-in screen"}},
    {"sign-in as 1 fails", {{"signin", 1}}, true, {"sign-in screen"}},
    {"srt outside the kept folder fails", {{"srt", "/tmp/x.srt"}}, true, {"captions:saveSrt"}},
    {"srt absent fails", {{"srt", nullptr}}, true, {"captions:saveSrt"}},
    {"script errors fail", {{"errors", {"boom"}}}, true, {"script errors"}},
    {"everything fails, in order",
     {{"info", nullptr},
      {"fonts", nullptr},
      {"fontStatus", nullptr},
      {"signin", nullptr},
      {"mix", nullptr},
      {"srt", nullptr},
      {"errors", {"boom"}}},
     true,
     {"app:info", "fonts:list", "bvpanel://local", "sign-in screen", "media:mixAudio",
      "captions:saveSrt", "script errors"}},
};

// For each case the roots are pointed inside a fresh temporary folder and reset afterwards.
// Files::kept() then resolves under it.
class Judge : public ::testing::TestWithParam<Case> {
 protected:
  test::TempFolder root;
  void SetUp() override { Files::overrideRoots(Files::Roots{root / "tmp", root / "home"}); }
  void TearDown() override { Files::overrideRoots(std::nullopt); }
};

TEST_P(Judge, GivesItsFailuresInOrder) {
  const Case& c = GetParam();
  // The SRT file is really written into the kept folder, so the captions check passes. merge_patch
  // then applies the case's change; a null deletes its key, so "srt": null removes the path
  // altogether.
  std::string srt = (Files::kept() / "Brelvo smoke test.srt").string();
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nSmoke test\n";
  json panel = passing(srt);
  panel.merge_patch(c.change);
  EXPECT_EQ(Smoke::judge(panel, c.audio), c.failed);
}

// Each row of kCases becomes one run of the test, named through test::rowName from the case.
INSTANTIATE_TEST_SUITE_P(Cases, Judge, testing::ValuesIn(kCases), test::rowName<Case>);

// A path inside the kept folder is not enough: a "missing.srt" that was never written still fails
// captions:saveSrt, even with audio off. Without a fixture, this test sets and clears the roots
// itself.
TEST(JudgeKept, AnSrtNamedInTheKeptFolderButNeverWrittenFails) {
  test::TempFolder root;
  Files::overrideRoots(Files::Roots{root / "tmp", root / "home"});
  json panel = passing((Files::kept() / "missing.srt").string());
  EXPECT_EQ(Smoke::judge(panel, false), std::vector<std::string>{"captions:saveSrt"});
  Files::overrideRoots(std::nullopt);
}

}  // namespace
}  // namespace bv
