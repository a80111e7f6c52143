// The Final Cut commands through a real bridge without a display: where the playhead goes,
// bad arguments, the fixed answers once the panel controller is gone, and importing a project
// into a stand-in Final Cut Pro.
#include "commands/commands_fcp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/bv_error.h"
#include "base/workspace.h"
#include "commands/standalone_panel.h"
#include "finalcut/files.h"
#include "panel/command_calls.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"
#include "support/workspace/fake_workspace.h"

namespace bv {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in namespace bv
// beside PlayheadTarget rather than in the anonymous namespace below. A failing comparison then
// prints a target as value/timescale, such as 360000/240000, instead of raw bytes.
void PrintTo(const PlayheadTarget& target, std::ostream* os) {
  *os << target.value << "/" << target.timescale;
}

namespace {
namespace fs = std::filesystem;

using test::answered;
using test::refused;

// ---- where the playhead goes

struct TargetCase {
  // Used as the test name through rowName, so each row's name must be unique and readable.
  const char* name;
  // Passed unchanged to Args, the way a panel call would pass its arguments.
  json args;
  std::optional<PlayheadTarget> want;  // none: "Where should the playhead go?"
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// This is 2^63, which a double holds exactly. It is one past INT64_MAX, so it overflows a 64-bit
// value, while its negation is exactly INT64_MIN and still fits.
constexpr double k2Pow63 = 9223372036854775808.0;

// When seconds are used, the rows fix the timescale at 240000 ticks per second: 1.5 s gives
// 360000, and 0.00390625 s gives 937.5, which must round away from zero to 938 (or -938). An
// explicit value is truncated instead (1001.9 becomes 1001). A value is only used with a timescale
// that fits in 32 bits; otherwise seconds are tried. The 4e13 row fails because 4e13 × 240000 =
// 9.6e18 exceeds 2^63 ≈ 9.22e18.
const TargetCase kTargets[] = {
    {"seconds", {{"seconds", 1.5}}, PlayheadTarget{360000, 240000}},
    {"half a tick rounds away from zero", {{"seconds", 0.00390625}}, PlayheadTarget{938, 240000}},
    {"negative half a tick rounds away from zero", {{"seconds", -0.00390625}},
     PlayheadTarget{-938, 240000}},
    {"seconds as text", {{"seconds", "2"}}, PlayheadTarget{480000, 240000}},
    {"value and timescale", {{"value", 1001.9}, {"timescale", 30000}}, PlayheadTarget{1001, 30000}},
    {"negative value truncates toward zero", {{"value", -7.9}, {"timescale", 25}},
     PlayheadTarget{-7, 25}},
    {"value and timescale win over seconds", {{"value", 5}, {"timescale", 10}, {"seconds", 9}},
     PlayheadTarget{5, 10}},
    {"timescale 0 passes unchecked", {{"value", 5}, {"timescale", 0}}, PlayheadTarget{5, 0}},
    {"timescale as text", {{"value", "12"}, {"timescale", "24"}}, PlayheadTarget{12, 24}},
    {"value without timescale falls back to seconds", {{"value", 5}, {"seconds", 1}},
     PlayheadTarget{240000, 240000}},
    {"timescale beyond 32 bits falls back to seconds",
     {{"value", 5}, {"timescale", 4294967296.0}, {"seconds", 2}}, PlayheadTarget{480000, 240000}},
    {"timescale below 32 bits falls back to seconds",
     {{"value", 5}, {"timescale", -2147483649.0}, {"seconds", 2}}, PlayheadTarget{480000, 240000}},
    {"smallest 32-bit timescale", {{"value", 5}, {"timescale", -2147483648.0}},
     PlayheadTarget{5, -2147483647 - 1}},
    {"value beyond 64 bits falls back to seconds", {{"value", k2Pow63}, {"timescale", 1}, {"seconds", 1}},
     PlayheadTarget{240000, 240000}},
    {"smallest 64-bit value", {{"value", -k2Pow63}, {"timescale", 1}},
     PlayheadTarget{INT64_MIN, 1}},
    {"value not a number falls back to seconds", {{"value", "nan"}, {"timescale", 1}, {"seconds", 1}},
     PlayheadTarget{240000, 240000}},
    {"nothing", json::object(), std::nullopt},
    {"value without timescale or seconds", {{"value", 5}}, std::nullopt},
    {"seconds not a number", {{"seconds", "soon"}}, std::nullopt},
    {"seconds infinite", {{"seconds", "inf"}}, std::nullopt},
    {"seconds beyond 64 bits of ticks", {{"seconds", 4e13}}, std::nullopt},
    {"seconds far beyond", {{"seconds", 1e300}}, std::nullopt},
};

class PlayheadTargets : public ::testing::TestWithParam<TargetCase> {};

// Each row either yields exactly the wanted target or is refused with the single BAD_ARGS message.
// Any other exception type escapes the catch and fails the test as an uncaught exception.
TEST_P(PlayheadTargets, AreReadAsSpecifiedOrRefused) {
  const TargetCase& c = GetParam();
  if (c.want) {
    EXPECT_EQ(playheadTarget(Args(c.args)), *c.want);
    return;
  }
  try {
    playheadTarget(Args(c.args));
    // Reached only when playheadTarget returned instead of throwing for a row that expects a
    // refusal.
    ADD_FAILURE() << "a target was found";
  } catch (const BVError& error) {
    EXPECT_EQ(error.code, "BAD_ARGS");
    EXPECT_EQ(error.message, "Where should the playhead go?");
  }
}

// The fourth argument is GoogleTest's parameter-name generator, so results are listed by row name
// rather than by index.
INSTANTIATE_TEST_SUITE_P(Table, PlayheadTargets, ::testing::ValuesIn(kTargets),
                         test::rowName<TargetCase>);

// ---- through the bridge, with the controller gone

class FcpCommands : public ::testing::Test {
 protected:
  // Every file path the commands compute now lands under the temporary root. The applications
  // folder must exist before the workspace searches it for Final Cut Pro.
  void SetUp() override {
    fs::create_directories(applications);
    Files::overrideRoots(Files::Roots{root / "tmp", home});
    // The panel handed over here has no live controller, so commands that need one give their
    // fixed fallback answers.
    registerFcpCommands(*calls.bridge, test::gonePanel({.workspace = workspace}));
  }
  // Clears the root override so that later tests see the real roots again.
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  // This uses the error_code overload, so a projects folder that was never created yields an empty
  // list instead of throwing. Entries come back in directory order, unsorted.
  std::vector<fs::path> projectFiles() const {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(projects, error)) files.push_back(entry.path());
    return files;
  }

  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  test::TempFolder root;
  fs::path applications = root / "Applications";
  fs::path home = root / "home";
  fs::path projects = home / "Movies" / "Brelvo" / "Projects";
  // The workspace searches only the temporary applications folder, so only bundles that a test
  // creates there can be found.
  std::shared_ptr<Workspace> workspace =
      std::make_shared<SystemWorkspace>(std::vector<fs::path>{applications});
  test::CommandCalls calls;
};

struct CallCase {
  const char* name;
  const char* command;
  json args;
  json reply;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

// Holds a single type whose content is text, so that only the missing controller or display
// decides the outcome.
const json kOneType = {{"com.apple.finalcutpro.xml.v1-11", "<fcpxml/>"}};

// With the controller gone, state reports not connected, playhead reads null, moves, arms and
// choices answer false, and disarm and release answer true even when there is no url. Arguments
// are still checked first. An offer or copy needs at least one text-valued entry in an object, and
// import needs non-empty xml.
const CallCase kCalls[] = {
    {"state", "fcp:state", json::object(), answered({{"connected", false}})},
    {"playhead", "fcp:playhead", json::object(), answered(nullptr)},
    {"move", "fcp:movePlayhead", {{"seconds", 1}}, answered(false)},
    {"offer", "fcp:offer", {{"types", kOneType}}, answered(nullptr)},
    {"arm", "fcp:armDrag", {{"id", "A"}}, answered(false)},
    {"disarm", "fcp:disarm", json::object(), answered(true)},
    {"release", "fcp:releaseDrop", {{"url", "bvpanel://blob/x"}}, answered(true)},
    {"release without url", "fcp:releaseDrop", json::object(), answered(true)},
    {"choose", "fcp:chooseXML", json::object(), answered(false)},
    {"move nowhere", "fcp:movePlayhead", {{"value", 3}},
     refused("BAD_ARGS", "Where should the playhead go?")},
    {"offer without types", "fcp:offer", json::object(), refused("BAD_ARGS", "Nothing to offer.")},
    {"offer of no texts", "fcp:offer", {{"types", {{"a", 5}, {"b", {{"c", "d"}}}}}},
     refused("BAD_ARGS", "Nothing to offer.")},
    {"offer of an array", "fcp:offer", {{"types", {"a", "b"}}}, refused("BAD_ARGS", "Nothing to offer.")},
    {"copy of an empty object", "fcp:copy", {{"types", json::object()}},
     refused("BAD_ARGS", "Nothing to copy.")},
    {"copy of no texts", "fcp:copy", {{"types", {{"a", true}}}}, refused("BAD_ARGS", "Nothing to copy.")},
    {"copy without a display", "fcp:copy", {{"types", kOneType}}, answered(false)},
    {"import without xml", "fcp:import", {{"name", "x"}}, refused("BAD_ARGS", "Missing xml.")},
    {"import of empty xml", "fcp:import", {{"xml", ""}}, refused("BAD_ARGS", "Missing xml.")},
};

class FcpCalls : public FcpCommands, public ::testing::WithParamInterface<CallCase> {};

// Besides the reply, no call in the table may leave a project file behind, including the import
// refusals.
TEST_P(FcpCalls, AnswerTheirFallbackOrRefuseBadArguments) {
  EXPECT_EQ(calls.call(GetParam().command, GetParam().args), GetParam().reply);
  EXPECT_TRUE(projectFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, FcpCalls, ::testing::ValuesIn(kCalls), test::rowName<CallCase>);

// ---- fcp:import

TEST_F(FcpCommands, ImportSavesTheProjectAndHandsItToFinalCut) {
  // A bundle carrying this identifier is what the workspace should pick as Final Cut Pro.
  fs::path app = test::makeAppBundle(applications, "Final Cut Pro.app",
                                     {.identifier = "com.apple.FinalCut"});
  // The content includes non-ASCII UTF-8 bytes, so the saved file must match byte for byte, with
  // no re-encoding.
  const std::string xml = "<?xml version=\"1.0\"?>\n<fcpxml version=\"1.11\">Caf\xC3\xA9</fcpxml>";

  json reply = calls.call("fcp:import", {{"xml", xml}, {"name", "Interview: Take 1"}});

  // The colon in the given name is dropped from the file name: "Interview: Take 1" becomes
  // "Interview Take 1.fcpxml".
  fs::path file = projects / "Interview Take 1.fcpxml";
  EXPECT_EQ(reply, answered({{"file", file.string()}}));
  EXPECT_EQ(test::readText(file), xml);
  // The bundle records what it was asked to open. The expected record is the saved path followed
  // by a newline.
  EXPECT_EQ(test::waitForRecord(app), file.string() + "\n");
}

TEST_F(FcpCommands, ImportWithoutANameUsesTheDefault) {
  fs::path app = test::makeAppBundle(applications, "Final Cut Pro.app",
                                     {.identifier = "com.apple.FinalCut"});
  json reply = calls.call("fcp:import", {{"xml", "<fcpxml/>"}});
  // When no name is given, the saved project is called "Brelvo project".
  fs::path file = projects / "Brelvo project.fcpxml";
  EXPECT_EQ(reply, answered({{"file", file.string()}}));
  EXPECT_EQ(test::waitForRecord(app), file.string() + "\n");
}

// A workspace of its own, so that no stand-in Final Cut Pro running on this machine is found.
TEST_F(FcpCommands, ImportWithoutFinalCutKeepsTheSavedProject) {
  // This is a separate bridge, so the commands that SetUp registered on the fixture's bridge play
  // no part here. The root override from SetUp still applies, which is why the project is saved
  // under the fixture's projects folder.
  test::CommandCalls bare;
  registerFcpCommands(*bare.bridge,
                      test::gonePanel({.workspace = std::make_shared<test::FakeWorkspace>()}));
  json reply = bare.call("fcp:import", {{"xml", "<fcpxml/>"}, {"name", "Talk"}});
  EXPECT_EQ(reply, refused("NO_FINAL_CUT", "Brelvo couldn't find Final Cut Pro on this Mac."));
  // The refusal comes only after saving, so the file stays behind for the user.
  EXPECT_EQ(projectFiles(), std::vector<fs::path>{projects / "Talk.fcpxml"});
}

TEST_F(FcpCommands, ImportThatCannotSaveSavesNothing) {
  fs::create_directories(projects.parent_path());
  // A plain file at the projects path blocks creating the folder, which makes the save fail.
  std::ofstream(projects) << "a file where the folder should be";
  json reply = calls.call("fcp:import", {{"xml", "<fcpxml/>"}, {"name", "Talk"}});
  // The whole reply is streamed on failure, so the detail is visible when the code differs.
  EXPECT_EQ(reply["code"], "WRITE_FAILED") << reply;
  EXPECT_EQ(reply["message"], "Brelvo couldn't save the new project.");
  EXPECT_TRUE(reply.contains("detail"));
}

}  // namespace
}  // namespace bv
