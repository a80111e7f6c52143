/*
 * Runs the self-test inside the panel's web view and ends the process with one JSON line on
 * standard output. prepare installs an error collector that runs in each page load from document
 * start. run wraps test in toTheEnd and starts it. test polls until the page is booted, runs the
 * check script as one async function, turns its findings into failure names through judge, and,
 * when BV_SMOKE_XML is set, hands that file to the panel as a drop. Every path, including an
 * exception, reaches finish, which prints the line and calls _exit with 2 (no boot), 1 (a failure)
 * or 0.
 */
#include "app/smoke.h"

#include <glib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "app/page_script.h"
#include "base/bv_error.h"
#include "base/file_text.h"
#include "base/json_text.h"
#include "base/pending.h"
#include "base/task.h"
#include "finalcut/files.h"
#include "panel/panel_controller.h"
#include "panel/panel_drag_logic.h"
#include "panel/webkit_bridge.h"

namespace bv::Smoke {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The page-side collector that prepare installs: it starts an empty window.__bvErrors and adds the
// message of each uncaught error and the reason of each unhandled rejection, which kPageErrors and
// the check script's r.errors read back.
constexpr std::string_view kErrorCapture = R"js(
window.__bvErrors = [];
window.addEventListener('error', function (e) { window.__bvErrors.push(String(e.message)); });
window.addEventListener('unhandledrejection', function (e) {
  window.__bvErrors.push('unhandled: ' + String(e.reason));
});
)js";

// The !! turns the answer into a Boolean, because waitFor accepts only JSON true; a truthy child
// count alone would never match.
constexpr std::string_view kBooted =
    "!!(window.BV && BV.app && BV.app.info && document.querySelector('#signin') && "
    "document.querySelector('#signin').children.length)";

// Falls back to an empty array when the collector never ran, so the answer is still a JSON string
// that textOf keeps.
constexpr std::string_view kPageErrors = "JSON.stringify(window.__bvErrors || [])";

// The body of an async function of one argument, audio; it answers the JSON text of what it
// found, and any call that fails makes the whole script fail.
constexpr std::string_view kChecks = R"js(
const r = {};
r.secure = window.isSecureContext;
r.randomUUID = typeof crypto.randomUUID === 'function';
r.uuid = BV.auth.uuid();
r.info = await BV.call('app:info', {});
r.state = await BV.call('fcp:state', {});
const fonts = await BV.call('fonts:list', {});
r.fonts = fonts.length;
const font = fonts.find((f) => f.family === 'Helvetica') || fonts[0];
const face = await BV.call('fonts:file', { family: font.family, style: font.style });
const served = await fetch(face.url);
r.fontStatus = served.status;
r.fontBytes = (await served.arrayBuffer()).byteLength;
const signin = document.querySelector('#signin');
r.signin = !!signin && signin.offsetHeight > 0;
const connection = document.querySelector('#connection .bv-connection-text');
r.connection = connection ? connection.textContent : null;
if (audio) {
  const mix = await BV.call('media:mixAudio', {
    pieces: [{ t0: 0, t1: 5, mediaIn: 0, mediaOut: 5, src: 'file://' + encodeURI(audio) }],
    duration: 5,
    jobId: 'smoke-mix',
  });
  r.mix = { seconds: mix.seconds, bytes: mix.bytes, peak: mix.peak };
}
const saved = await BV.call('captions:saveSrt', {
  captions: [{ start: 0, end: 1, text: 'Smoke test' }],
  name: 'Brelvo smoke test',
});
r.srt = saved.file;
r.errors = window.__bvErrors || [];
return JSON.stringify(r);
)js";

// Polled after the drop until the timeline holds a project.
constexpr std::string_view kProjectLoaded = "!!(BV.timeline.project())";
// String() makes the answer a string in both cases, so textOf gives the name, or "" when no
// project is loaded.
constexpr std::string_view kProjectName =
    "String(BV.timeline.project() ? BV.timeline.project().name : '')";

// An unset variable reads as "", the same as one set to empty; test takes an empty BV_SMOKE_AUDIO
// as "no mixdown asked".
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A missing key or a value that is not an object gives an empty object, so the caller can look up
// keys in it without checking.
json objectAt(const json& value, const char* key) {
  auto found = value.find(key);
  return found != value.end() && found->is_object() ? *found : json::object();
}

// Only JSON integers count; a float such as 2000.5 fails even when it is large enough.
bool isIntegerAtLeast(const json& value, const char* key, int64_t least) {
  auto found = value.find(key);
  return found != value.end() && found->is_number_integer() && found->get<int64_t>() >= least;
}

double numberOr(const json& value, const char* key, double fallback) {
  auto found = value.find(key);
  return found != value.end() && found->is_number() ? found->get<double>() : fallback;
}

// The count must be a nonzero integer, so a missing or zero count fails the check.
bool fontsListed(const json& panel) {
  auto fonts = panel.find("fonts");
  return fonts != panel.end() && fonts->is_number_integer() && fonts->get<int64_t>() != 0;
}

bool fontServed(const json& panel) {
  auto status = panel.find("fontStatus");
  // Compared as a double so that 200 passes whether it arrives as an integer or a float.
  bool ok = status != panel.end() && status->is_number() && status->get<double>() == 200;
  return ok && isIntegerAtLeast(panel, "fontBytes", 1000);
}

// The fallbacks make a missing value fail: seconds -5 is 10 away from 5, and peak -1 is below
// 0.05. A mix of 4.995 s with peak 0.05 passes.
bool mixedFiveSeconds(const json& panel) {
  json mix = objectAt(panel, "mix");
  double seconds = numberOr(mix, "seconds", -5);
  double peak = numberOr(mix, "peak", -1);
  return std::fabs(seconds - 5) <= 0.01 && peak >= 0.05;
}

bool srtKept(const json& panel) {
  auto srt = panel.find("srt");
  // A missing or non-string srt becomes "", which can never start with the prefix, because the
  // prefix ends in "/".
  std::string path = srt != panel.end() && srt->is_string() ? srt->get<std::string>() : "";
  // The trailing slash keeps a sibling from matching: with kept "/k" the prefix is "/k/", so
  // "/kx/a.srt" fails.
  std::string prefix = Files::kept().string() + "/";
  std::error_code ignored;
  // The error_code overload makes a failing lookup read as false instead of throwing.
  return path.starts_with(prefix) && fs::exists(path, ignored);
}

bool scriptErrorsSeen(const json& panel) {
  auto errors = panel.find("errors");
  // Any entry at all counts, including one the check script itself caused.
  return errors != panel.end() && errors->is_array() && !errors->empty();
}

// Evaluates condition until it answers exactly JSON true or limit has passed. The deadline is
// checked only before each evaluation, so a zero limit evaluates nothing and gives false, and the
// last evaluation may finish after the deadline.
Task<bool> waitFor(WebKitWebView* view, std::string_view condition,
                   std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::optional<json> answer = co_await evaluateForResult(view, std::string(condition));
    if (answer && *answer == json(true)) co_return true;
    try {
      // A Cancelled from the pause is swallowed, so the loop goes straight on to the next
      // evaluation; any other exception leaves waitFor.
      co_await sleepFor(pause);
    } catch (const Cancelled&) {
      // Only the pause is skipped.
    }
  }
  co_return false;
}

Task<std::string> textOf(WebKitWebView* view, std::string_view script) {
  // A failed evaluation or an answer that is not a string gives "".
  std::optional<json> answer = co_await evaluateForResult(view, std::string(script));
  co_return answer && answer->is_string() ? answer->get<std::string>() : "";
}

// The check script's findings as an object, or the description of its failure.
struct Findings {
  // The parsed object, or null JSON when failure is set.
  json panel;
  std::optional<std::string> failure;
};

// The audio path is the function's single argument. An empty path is falsy in the script, so the
// mixdown is skipped.
Task<Findings> check(WebKitWebView* view, std::string audio) {
  std::map<std::string, std::string> arguments = {{"audio", std::move(audio)}};
  PageAnswer answer = co_await callAsyncFunction(view, std::string(kChecks), arguments);
  if (answer.failure) co_return Findings{json(), answer.failure};
  // An absent text reads as "{}", and text that does not parse as a JSON object becomes an empty
  // object; judge then names every check except script errors as failed.
  std::optional<json> found = readJsonText(answer.text.value_or("{}"));
  co_return Findings{found && found->is_object() ? *found : json::object(), std::nullopt};
}

// What the drop check saw, and its failure when it failed.
struct DropCheck {
  // Present once the drop has been handed over, whether or not a project loaded.
  std::optional<json> seen;
  std::optional<std::string> failure;
};

Task<DropCheck> dropProject(std::shared_ptr<PanelController> panel, fs::path xmlFile,
                            Options options) {
  // Text that cannot be read or is not valid UTF-8 fails here, before the panel sees anything.
  std::optional<std::string> xml = readWholeFile(xmlFile, kMaxDropBytes);
  if (!xml || !g_utf8_validate(xml->data(), static_cast<gssize>(xml->size()), nullptr)) {
    co_return DropCheck{std::nullopt, "BV_SMOKE_XML unreadable"};
  }
  // Handed over in the same form as a Final Cut drop, with the FCPXML type identifier.
  panel->received(PanelWebView::Drop{std::move(*xml), "com.apple.finalcutpro.xml.v1-13",
                                     "finalcut", std::nullopt});
  WebKitWebView* view = panel->webView().webView();
  bool loaded = co_await waitFor(view, kProjectLoaded, options.dropLimit, options.pause);
  // Read even when loading timed out; the name is then "" from kProjectName's fallback.
  std::string project = co_await textOf(view, kProjectName);
  json seen = {{"loaded", loaded}, {"project", project}};
  co_return DropCheck{seen, loaded ? std::nullopt : std::optional<std::string>("drop")};
}

// Writes and flushes the line before _exit, because _exit ends the process without flushing stdio
// buffers. ok is true only when failed is empty.
[[noreturn]] void finish(json result, const std::vector<std::string>& failed, int status) {
  result["failed"] = failed;
  result["ok"] = failed.empty();
  std::string line = jsonText(result) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // At once: no window, view or pending task gets to run another step.
  _exit(status);
}

Task<void> test(std::shared_ptr<PanelController> panel, Options options) {
  WebKitWebView* view = panel->webView().webView();
  json result = json::object();
  // finish never returns, so after a boot failure nothing below runs. The status is 2 and the line
  // carries the collected page errors as text.
  if (!co_await waitFor(view, kBooted, options.bootLimit, options.pause)) {
    result["error"] = "The panel never came up";
    result["errors"] = co_await textOf(view, kPageErrors);
    finish(std::move(result), {"boot"}, 2);
  }

  std::string audio = environment("BV_SMOKE_AUDIO");
  Findings findings = co_await check(view, audio);
  std::vector<std::string> failed;
  if (findings.failure) {
    result["panel"] = {{"error", *findings.failure}};
    failed.push_back("checks");
  } else {
    result["panel"] = findings.panel;
    // Recorded only when the check script succeeded; it is true when APP_SANDBOX_CONTAINER_ID is
    // set.
    result["sandboxed"] = std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
    failed = judge(findings.panel, !audio.empty());
  }

  // The drop runs whenever BV_SMOKE_XML is set, even after failed checks, and any failure it has
  // is added after theirs.
  if (const char* xmlFile = std::getenv("BV_SMOKE_XML")) {
    DropCheck dropped = co_await dropProject(panel, xmlFile, options);
    if (dropped.seen) result["drop"] = *dropped.seen;
    if (dropped.failure) failed.push_back(*dropped.failure);
  }
  int status = failed.empty() ? 0 : 1;
  finish(std::move(result), failed, status);
}

// The steps end the process themselves; whatever one of them throws still ends it with the
// one line, failed, rather than leaving it running without a word.
Task<void> toTheEnd(Task<void> steps) {
  // Filled by whichever catch runs; what() of a standard exception, otherwise a fixed text.
  std::string error;
  try {
    co_await std::move(steps);
    co_return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "an unknown failure";
  }
  // Ends the process with status 1 and the single failure name "self-test".
  finish({{"error", "The self-test stopped: " + error}}, {"self-test"}, 1);
}

}  // namespace

// Adds kErrorCapture to the view's user content manager for the top frame at document start. The
// std::string gives the C call a terminated text, and the local reference to the script is dropped
// once it has been added.
void prepare(PanelController& panel) {
  WebKitWebView* view = panel.webView().webView();
  WebKitUserScript* script = webkit_user_script_new(
      std::string(kErrorCapture).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

void run(std::shared_ptr<PanelController> panel, Options options) {
  runSteps(test(std::move(panel), options));
}

// start launches the wrapped task and returns at once.
void runSteps(Task<void> steps) { start(toTheEnd(std::move(steps))); }

std::vector<std::string> judge(const json& panel, bool audioChecked) {
  std::vector<std::string> failed;
  auto fail = [&failed](bool failing, const char* name) {
    if (failing) failed.emplace_back(name);
  };
  json info = objectAt(panel, "info");
  auto hostApp = info.find("hostApp");
  // hostApp must be exactly the string "finalcut"; a missing key fails.
  fail(hostApp == info.end() || *hostApp != json("finalcut"), "app:info");
  fail(!fontsListed(panel), "fonts:list");
  fail(!fontServed(panel), "bvpanel://local");
  auto signin = panel.find("signin");
  fail(signin == panel.end() || *signin != json(true), "sign-in screen");
  if (audioChecked) fail(!mixedFiveSeconds(panel), "media:mixAudio");
  fail(!srtKept(panel), "captions:saveSrt");
  fail(scriptErrorsSeen(panel), "script errors");
  return failed;
}

}  // namespace bv::Smoke
