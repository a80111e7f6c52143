// The built executable with the simulated frameworks under a display: the extension framework
// creates the principal view controller named by the bundle and shows the panel inside the
// extension process.
#include <gtest/gtest.h>

#include <chrono>

#include "extension/extension_process.h"
#include "media/media_fixtures.h"
#include "support/decimal_comma.h"
#include "support/temp_folder.h"
#include "support/webkit/webkit_harness.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Record = std::map<std::string, std::string>;

// What the page shows inside the extension: where it came from, whether it got the host facts
// and whether it was told of a connected Final Cut Pro.
constexpr const char* kProbe =
    "location.href + ' ' + typeof window.__bvHost + ' ' +"
    " document.querySelector('#connection').classList.contains('bv-connected')";
constexpr const char* kLoaded = "bvpanel://app/index.html object true";

TEST(ExtensionDisplay, ShowsThePanelInsideTheExtensionProcessUntilEnded) {
  test::requireDisplay();
  test::TempFolder root;
  fs::path applications = root / "Applications";
  test::installFinalCut(applications, {.identifier = "com.apple.FinalCut"});

  test::ExtensionProcess process(root / "run", {applications}, {},
                                 {{"BV_SIM_EXTENSION_PROBE", kProbe},
                                  {"BV_SIM_EXTENSION_NOTIFY", "activeSequenceChanged"},
                                  {"TMPDIR", (root / "tmp").string()}});

  bool shown = process.waitForRecord(
      [](const Record& r) { return r.count("probe") && r.at("probe") == kLoaded; }, 60s);
  auto record = process.record();
  EXPECT_TRUE(shown) << "probe: " << record["probe"] << ", observers: " << record["observers"];
  EXPECT_EQ(record["principal"], "BVExtensionViewController");
  EXPECT_EQ(record["observers"], "1");

  process.terminate();
  EXPECT_EQ(process.wait(), 0);
  record = process.record();
  EXPECT_EQ(record["finished"], "1");
  // The view controller's release stopped the panel, which let go of the host's timeline.
  EXPECT_EQ(record["observers"], "0");
  EXPECT_TRUE(process.log().empty());
  EXPECT_EQ(process.output(), "");
}

// Asks the panel for a mixdown that plays 3 s of the tone in 2 s, once, and then tells how it went.
std::string mixdownProbe(const fs::path& tone) {
  std::string call = "BV.call('media:mixAudio', {duration: 2, pieces: [{t0: 0, t1: 2, mediaIn: 0, mediaOut: 3, "
                     "src: 'file://" + tone.string() + "'}]})";
  return "!window.BV ? 'loading' : (window.__mixed || (window.__mixed = 'mixing', " + call +
         ".then((m) => { window.__mixed = 'mixed ' + m.seconds; },"
         " (e) => { window.__mixed = 'failed ' + e.code + ' ' + e.message; }), window.__mixed))";
}

// GTK, started by the extension framework, takes a German user's decimal comma from the
// environment, under which FFmpeg misreads a time stretch's factor; the extension puts numbers
// back in C before the panel runs a command.
TEST(ExtensionDisplay, MixesASpedUpPieceUnderADecimalComma) {
  test::requireDisplay();
  test::TempFolder root;
  fs::path applications = root / "Applications";
  test::installFinalCut(applications, {.identifier = "com.apple.FinalCut"});
  fs::path tone = root / "tone.wav";
  test::makeTone(tone, {.seconds = 3});

  test::ExtensionProcess process(root / "run", {applications}, {},
                                 {{"BV_SIM_EXTENSION_PROBE", mixdownProbe(tone)},
                                  {"LANG", test::kDecimalCommaLocale},
                                  {"LC_ALL", test::kDecimalCommaLocale},
                                  {"TMPDIR", (root / "tmp").string()}});

  auto answered = [](const Record& r) {
    return r.count("probe") && (r.at("probe").starts_with("mixed") || r.at("probe").starts_with("failed"));
  };
  EXPECT_TRUE(process.waitForRecord(answered, 60s));
  EXPECT_EQ(process.record()["probe"], "mixed 2");
  process.terminate();
  EXPECT_EQ(process.wait(), 0);
}

}  // namespace
}  // namespace bv
