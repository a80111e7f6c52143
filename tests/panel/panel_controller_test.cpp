// The panel controller's static facts, without a display: where the panel page is found from
// the running bundle, the host facts script and the service base address; and the one form its
// view's signals take, which refuses whatever a failed handler would have answered.
#include "panel/panel_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "base/bundle.h"
#include "panel/scheme_handler.h"
#include "panel/signal_guard.h"
#include "scheme_test_support.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* executable;              // the running executable, relative
  std::vector<const char*> pages;      // index.html files that exist, relative
  const char* panelDir;                // BV_PANEL_DIR, relative; "": set but empty; null: unset
  const char* want;                    // relative

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"extension finds its own panel", "E.appex/Contents/MacOS/exe",
     {"E.appex/Contents/Resources/panel/index.html"}, nullptr, "E.appex/Contents/Resources/panel"},
    {"host finds its own panel first", "H.app/Contents/MacOS/exe",
     {"H.app/Contents/Resources/panel/index.html",
      "H.app/Contents/PlugIns/Brelvo.appex/Contents/Resources/panel/index.html"},
     nullptr, "H.app/Contents/Resources/panel"},
    {"host without a panel uses its extension's", "H.app/Contents/MacOS/exe",
     {"H.app/Contents/PlugIns/Brelvo.appex/Contents/Resources/panel/index.html"}, nullptr,
     "H.app/Contents/PlugIns/Brelvo.appex/Contents/Resources/panel"},
    {"extension's panel is not checked", "H.app/Contents/MacOS/exe", {}, nullptr,
     "H.app/Contents/PlugIns/Brelvo.appex/Contents/Resources/panel"},
    {"bare executable without a page", "bin/exe", {}, nullptr, "bin/panel"},
    {"environment wins without a page", "E.appex/Contents/MacOS/exe",
     {"E.appex/Contents/Resources/panel/index.html"}, "elsewhere", "elsewhere"},
    {"environment naming a file is used unchecked", "E.appex/Contents/MacOS/exe",
     {"E.appex/Contents/Resources/panel/index.html", "note.txt"}, "note.txt", "note.txt"},
    {"environment naming a missing folder is used unchecked", "E.appex/Contents/MacOS/exe",
     {"E.appex/Contents/Resources/panel/index.html"}, "missing/panel", "missing/panel"},
    {"empty environment is no value", "E.appex/Contents/MacOS/exe",
     {"E.appex/Contents/Resources/panel/index.html"}, "", "E.appex/Contents/Resources/panel"},
    {"empty environment in the host finds the extension's panel", "H.app/Contents/MacOS/exe",
     {"H.app/Contents/PlugIns/Brelvo.appex/Contents/Resources/panel/index.html"}, "",
     "H.app/Contents/PlugIns/Brelvo.appex/Contents/Resources/panel"},
};

class LocatePanel : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { unsetenv("BV_PANEL_DIR"); }
};

TEST_P(LocatePanel, FromTheRunningBundle) {
  const Case& c = GetParam();
  test::TempFolder folder;
  for (const char* page : c.pages) {
    fs::create_directories((folder / page).parent_path());
    std::ofstream(folder / page) << "<!doctype html>";
  }
  if (c.panelDir) {
    std::string value = *c.panelDir ? (folder / c.panelDir).string() : "";
    setenv("BV_PANEL_DIR", value.c_str(), 1);
  } else {
    unsetenv("BV_PANEL_DIR");
  }
  Bundle running = Bundle::ofExecutable(folder / c.executable);
  EXPECT_EQ(PanelController::locatePanel(running), folder / c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocatePanel, testing::ValuesIn(kCases), test::rowName<Case>);

// An empty BV_PANEL_DIR once made the panel root the empty path, below which every file of the
// system lay.
TEST_F(LocatePanel, EmptyEnvironmentServesNoFileOfTheSystem) {
  test::TempFolder folder;
  setenv("BV_PANEL_DIR", "", 1);
  SchemeHandler handler(PanelController::locatePanel(Bundle::ofExecutable(folder / "bin/exe")));
  EXPECT_EQ(test::serve(handler, "bvpanel://app/etc/hostname").status, 404);
}

// The test executable lies in no bundle, so it has no version.
TEST(PanelControllerFacts, HostFactsScriptOfABundleWithoutAVersion) {
  std::string script = PanelController::hostFactsScript();
  std::string prefix = "window.__bvHost = ";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(";")) << script;
  json facts = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  EXPECT_EQ(facts, json({{"appVersion", "0.0.0"}, {"hostApp", "finalcut"}, {"hostVersion", ""}}));
  EXPECT_EQ(PanelController::appVersion(), "0.0.0");
}

TEST(PanelControllerFacts, ApiIsTheEnvironmentsValueUnchanged) {
  setenv("BV_API_BASE", "http://127.0.0.1:9/base", 1);
  EXPECT_EQ(PanelController::api(), "http://127.0.0.1:9/base");
}

// A signal's handler, what the signal answers, and whether the refusal ran.
struct GuardCase {
  const char* name;
  std::function<int()> handle;
  int want;
  bool refused;

  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

constexpr int kRefused = -1;

const GuardCase kGuardCases[] = {
    {"answered", [] { return 7; }, 7, false},
    // A handler's own "no" is its answer, not a failure.
    {"answered no", [] { return 0; }, 0, false},
    {"threw an exception", []() -> int { throw std::runtime_error("broken"); }, kRefused, true},
    {"threw something else", []() -> int { throw 42; }, kRefused, true},
};

class GuardedSignal : public testing::TestWithParam<GuardCase> {};

TEST_P(GuardedSignal, AnswersOrRefuses) {
  bool refused = false;
  int answer = guardedSignal("test signal", GetParam().handle, [&] {
    refused = true;
    return kRefused;
  });
  EXPECT_EQ(answer, GetParam().want);
  EXPECT_EQ(refused, GetParam().refused);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardedSignal, testing::ValuesIn(kGuardCases),
                         test::rowName<GuardCase>);

// A signal that answers nothing is refused as well: what the refusal does is all that is left.
TEST(GuardedSignalWithoutAnswer, RunsTheRefusalOnlyWhenTheHandlerFails) {
  int refusals = 0;
  guardedSignal("test signal", [] {}, [&] { ++refusals; });
  EXPECT_EQ(refusals, 0);
  guardedSignal("test signal", [] { throw std::runtime_error("broken"); }, [&] { ++refusals; });
  EXPECT_EQ(refusals, 1);
}

}  // namespace
}  // namespace bv
