// The self-test as the built application runs it: Brelvo --smoke on a test page of the test's
// own (the sample panel's bridge script with canned command answers), its one JSON line and
// its exit status. Needs an X display.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "media/media_fixtures.h"
#include "support/decimal_comma.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The page the application loads. The expected connection value matches this header's text, and
// the stub draws the sign-in title into #signin. Scripts load in order: bv.js defines BV,
// answers.js sets window.__answers, and stub.js then wraps BV.call.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body>
  <header id="connection"><span class="bv-connection-text">Final Cut Pro is not connected</span></header>
  <section id="signin" style="min-height: 40px"></section>
  <script src="bv.js"></script>
  <script src="answers.js"></script>
  <script src="stub.js"></script>
</body></html>
)html";

// Answers each command from window.__answers: a value, or {reject: message}, or {speed: s}
// (the real command, its pieces playing s times as fast); a command with no answer rejects.
// Draws the sign-in screen unless told not to.
constexpr const char* kStub = R"js(
(function () {
  const answers = window.__answers;
  const bridge = BV.call;
  function spedUp(args, speed) {
    for (const p of args.pieces) p.mediaOut = p.mediaIn + (p.mediaOut - p.mediaIn) * speed;
    return args;
  }
  BV.call = function (name, args) {
    if (!(name in answers)) return Promise.reject(new Error('No answer for ' + name));
    const answer = answers[name];
    if (answer && answer.reject) return Promise.reject(new Error(answer.reject));
    if (answer && answer.speed) return bridge(name, spedUp(args, answer.speed));
    return Promise.resolve(answer);
  };
  BV.app.info = answers['app:info'];
  if (!window.__noSignIn) {
    const title = document.createElement('h1');
    title.textContent = 'Sign in';
    document.querySelector('#signin').append(title);
  }
})();
)js";

// A project of five seconds named "Smoke project". In the Valid case, the line's "drop" must
// report it loaded under that name.
constexpr const char* kProject = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE fcpxml>
<fcpxml version="1.13"><library><event name="Smoke"><project name="Smoke project">
<sequence duration="5s"><spine/></sequence></project></event></library></fcpxml>
)xml";

// Under these answers every check passes except captions:saveSrt. A change such as
// {"media:mixAudio": {"seconds": 4.98}} alters only that field and keeps file, bytes and peak.
json passingAnswers() {
  return {{"app:info", {{"appVersion", "0.1.0"}, {"hostApp", "finalcut"}, {"hostVersion", ""}}},
          {"fcp:state", {{"connected", false}}},
          {"fonts:list", {{{"family", "DejaVu Sans"}, {"style", "Book"}}}},
          {"fonts:file", {{"url", "bvpanel://app/font.bin"}, {"path", "/font.bin"}}},
          {"media:mixAudio", {{"file", "/tmp/mix.m4a"}, {"seconds", 5}, {"bytes", 80000},
                              {"peak", 0.2}}},
          // No file of the test's in the editor's kept folder: this check always fails here.
          {"captions:saveSrt", {{"file", ""}}}};
}

// BV_SMOKE_XML is left unset, set to a path never written, or set to a written valid project.
enum class Xml { None, Missing, Valid };

// status is the expected exit code and failed the exact failed list in order. The defaults let
// each row name only what differs.
struct Case {
  const char* name;
  json change;             // merged over the passing answers
  int fontBytes = 1000;
  bool audio = true;
  Xml xml = Xml::None;
  bool sandboxed = false;
  bool noSignIn = false;
  bool panelToo = false;  // "--panel" given as well
  bool realTone = false;  // the audio is a tone of 8 seconds, not a name
  bool decimalComma = false;  // started under a German user's locale
  int status;
  std::vector<std::string> failed;
};

// status stays -1 unless the child exited normally, since only WIFEXITED sets it. line stays null
// when the output is not JSON text.
struct Outcome {
  int status = -1;
  std::string out;
  json line;
};

class SmokeRun : public ::testing::TestWithParam<Case> {
 protected:
  test::TempFolder folder;

  fs::path writePage(const Case& c) {
    fs::path page = folder / "panel";
    fs::create_directories(page);
    fs::copy_file(fs::path(BV_SOURCE_DIR) / "resources/panel/bv.js", page / "bv.js");
    std::ofstream(page / "index.html") << kPage;
    std::ofstream(page / "stub.js") << kStub;
    json answers = passingAnswers();
    answers.merge_patch(c.change);
    // answers.js sets the global before stub.js reads it. With noSignIn it also sets the flag that
    // stops the stub drawing the sign-in title.
    std::ofstream(page / "answers.js") << "window.__answers = " << answers.dump() << ";\n"
                                       << (c.noSignIn ? "window.__noSignIn = true;\n" : "");
    std::ofstream(page / "font.bin", std::ios::binary) << std::string(c.fontBytes, 'f');
    return page;
  }

  // The child gets this process's environment, minus the smoke variables and the sandbox id, so
  // that only the case sets them.
  Outcome run(const Case& c) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      auto equals = text.find('=');
      // An entry without '=' is kept with an empty value.
      env[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const char* name : {"BV_SMOKE_AUDIO", "BV_SMOKE_XML", "APP_SANDBOX_CONTAINER_ID"}) {
      env.erase(name);
    }
    env["BV_PANEL_DIR"] = writePage(c).string();
    fs::create_directories(folder / "tmp");
    env["TMPDIR"] = (folder / "tmp").string();
    // A page that never comes up fails in moments; the others have the full wait to start.
    if (c.noSignIn) env["BV_SMOKE_BOOT_LIMIT"] = "2";
    if (c.audio) env["BV_SMOKE_AUDIO"] = (folder / "tone.m4a").string();
    // audio defaults to true, so a real tone replaces the path set just above with a generated
    // file of eight seconds.
    if (c.realTone) {
      test::makeTone(folder / "tone.wav", {.seconds = 8});
      env["BV_SMOKE_AUDIO"] = (folder / "tone.wav").string();
    }
    // Both variables take the decimal-comma locale; LC_ALL outranks the other locale variables,
    // and LANG covers what reads only it.
    if (c.decimalComma) env["LANG"] = env["LC_ALL"] = test::kDecimalCommaLocale;
    if (c.xml == Xml::Missing) env["BV_SMOKE_XML"] = (folder / "missing.fcpxml").string();
    if (c.xml == Xml::Valid) {
      std::ofstream(folder / "project.fcpxml") << kProject;
      env["BV_SMOKE_XML"] = (folder / "project.fcpxml").string();
    }
    // The line's "sandboxed" field is expected to follow this variable.
    if (c.sandboxed) env["APP_SANDBOX_CONTAINER_ID"] = "com.brelvo.finalcut";

    std::vector<std::string> texts;
    // std::map orders the variables by name. The strings in texts must outlive envp, which points
    // into them.
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string executable = BV_BRELVO;
    std::string smoke = "--smoke";
    std::string panel = "--panel";
    // Without --panel the third slot is null and ends argv there; with it, the last null does.
    char* argv[] = {executable.data(), smoke.data(), c.panelToo ? panel.data() : nullptr, nullptr};

    Outcome outcome;
    gchar* out = nullptr;
    int wait = 0;
    GError* error = nullptr;
    // Standard error is discarded and standard output captured whole; the call returns once the
    // child has exited.
    bool spawned = g_spawn_sync(nullptr, argv, envp.data(), G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                nullptr, &out, nullptr, &wait, &error);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    if (error) g_error_free(error);
    outcome.out = out ? out : "";
    g_free(out);
    if (WIFEXITED(wait)) outcome.status = WEXITSTATUS(wait);
    outcome.line = readJsonText(outcome.out).value_or(json());
    return outcome;
  }
};

// The saveSrt answer names no file, so every row whose checks run to the end fails
// captions:saveSrt and exits 1. Only "never comes up" exits 2, with "boot" alone. In "no audio
// asks for no mixdown", the mixdown answer rejects, so a mixdown requested with audio off would
// add media:mixAudio.
const Case kCases[] = {
    {.name = "mix of 4.995 seconds passes",
     .change = {{"media:mixAudio", {{"seconds", 4.995}}}},
     .status = 1,
     .failed = {"captions:saveSrt"}},
    {.name = "mix of 4.98 seconds fails",
     .change = {{"media:mixAudio", {{"seconds", 4.98}}}},
     .status = 1,
     .failed = {"media:mixAudio", "captions:saveSrt"}},
    {.name = "peak of 0.049 fails",
     .change = {{"media:mixAudio", {{"peak", 0.049}}}},
     .status = 1,
     .failed = {"media:mixAudio", "captions:saveSrt"}},
    {.name = "no audio asks for no mixdown",
     .change = {{"media:mixAudio", {{"reject", "asked for a mixdown"}}}},
     .audio = false,
     .status = 1,
     .failed = {"captions:saveSrt"}},
    {.name = "999 font bytes fail",
     .change = json::object(),
     .fontBytes = 999,
     .status = 1,
     .failed = {"bvpanel://local", "captions:saveSrt"}},
    {.name = "another host app fails",
     .change = {{"app:info", {{"hostApp", "other"}}}, {"fonts:list", {{{"family", "A"}}}}},
     .status = 1,
     .failed = {"app:info", "captions:saveSrt"}},
    {.name = "unreadable project file",
     .change = json::object(),
     .xml = Xml::Missing,
     .status = 1,
     .failed = {"captions:saveSrt", "BV_SMOKE_XML unreadable"}},
    {.name = "dropped project loads",
     .change = json::object(),
     .xml = Xml::Valid,
     .status = 1,
     .failed = {"captions:saveSrt"}},
    {.name = "throwing check script",
     .change = {{"fonts:file", {{"reject", "That font isn't installed."}}}},
     .xml = Xml::Missing,
     .status = 1,
     .failed = {"checks", "BV_SMOKE_XML unreadable"}},
    {.name = "with --panel as well",
     .change = json::object(),
     .panelToo = true,
     .status = 1,
     .failed = {"captions:saveSrt"}},
    // GTK's start takes the locale's decimal comma, under which FFmpeg misreads a time
    // stretch's factor; the application puts numbers back in C right after.
    {.name = "sped-up mix under a decimal comma",
     .change = {{"media:mixAudio", {{"speed", 1.5}}}},
     .realTone = true,
     .decimalComma = true,
     .status = 1,
     .failed = {"captions:saveSrt"}},
    {.name = "sandboxed",
     .change = json::object(),
     .sandboxed = true,
     .status = 1,
     .failed = {"captions:saveSrt"}},
    {.name = "never comes up",
     .change = json::object(),
     .noSignIn = true,
     .status = 2,
     .failed = {"boot"}},
};

// Each run must print exactly one line, ending in "}\n". Its "failed" must match the case, and
// "ok" is true only when nothing failed.
TEST_P(SmokeRun, PrintsOneLineAndExits) {
  const Case& c = GetParam();
  Outcome outcome = run(c);
  ASSERT_TRUE(outcome.out.ends_with("}\n")) << outcome.out;
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1) << outcome.out;
  ASSERT_TRUE(outcome.line.is_object()) << outcome.out;
  EXPECT_EQ(outcome.status, c.status) << outcome.out;
  EXPECT_EQ(outcome.line["failed"], json(c.failed)) << outcome.out;
  EXPECT_EQ(outcome.line["ok"], json(c.failed.empty()));

  const json& line = outcome.line;
  // A page that never comes up gives a string "errors" and no "panel" at all.
  if (c.noSignIn) {
    EXPECT_EQ(line["error"], "The panel never came up");
    EXPECT_TRUE(line["errors"].is_string());
    EXPECT_FALSE(line.contains("panel"));
    return;
  }
  // When the check script throws, "panel" holds only its error, which carries the rejection
  // message, and no "sandboxed" is given.
  if (c.failed.front() == "checks") {
    ASSERT_TRUE(line["panel"].is_object()) << outcome.out;
    EXPECT_EQ(line["panel"].size(), 1u) << outcome.out;
    EXPECT_NE(line["panel"].value("error", "").find("That font isn't installed."),
              std::string::npos)
        << outcome.out;
    EXPECT_FALSE(line.contains("sandboxed"));
  } else {
    EXPECT_EQ(line["sandboxed"], c.sandboxed);
    EXPECT_EQ(line["panel"]["fontStatus"], 200);
    EXPECT_EQ(line["panel"]["fontBytes"], c.fontBytes);
    EXPECT_EQ(line["panel"]["signin"], true);
    EXPECT_EQ(line["panel"]["connection"], "Final Cut Pro is not connected");
    EXPECT_EQ(line["panel"]["errors"], json::array());
    EXPECT_EQ(line["panel"].contains("mix"), c.audio);
  }
  // "drop" appears only for a valid project. A missing file adds "BV_SMOKE_XML unreadable" to
  // failed instead.
  if (c.xml == Xml::Valid) {
    EXPECT_EQ(line["drop"], json({{"loaded", true}, {"project", "Smoke project"}}));
  } else {
    EXPECT_FALSE(line.contains("drop"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SmokeRun, testing::ValuesIn(kCases), test::rowName<Case>);

}  // namespace
}  // namespace bv
