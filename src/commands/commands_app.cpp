#include "commands/commands_app.h"

#include <glib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bv_error.h"
#include "base/json_text.h"
#include "base/pending.h"
#include "base/workspace.h"
#include "commands/command_panel.h"
#include "finalcut/fcp_host.h"
#include "finalcut/files.h"
#include "net/net.h"
#include "panel/bridge.h"
#include "panel/clipboard_types.h"
#include "panel/panel_controller.h"
#include "panel/panel_web_view.h"

namespace bv {
namespace {

constexpr double kDefaultTimeoutSeconds = 60;

// The kernel's major, minor and patch numbers of a release text ("6.1.0-18-amd64"), each one
// that the text lacks as 0.
std::string kernelVersion(std::string_view release) {
  std::string version;
  for (int part = 0; part < 3; ++part) {
    unsigned long number = 0;
    auto [end, error] = std::from_chars(release.data(), release.data() + release.size(), number);
    if (error != std::errc()) number = 0;
    release.remove_prefix(static_cast<size_t>(end - release.data()));
    bool more = error == std::errc() && release.starts_with('.');
    if (more) release.remove_prefix(1);
    if (!more) release = {};
    version += (part ? "." : "") + std::to_string(number);
  }
  return version;
}

std::string osText() {
  utsname name{};
  return "Linux " + kernelVersion(uname(&name) == 0 ? name.release : "");
}

// The first language the user prefers, as a language tag ("en_US.UTF-8" gives "en-US"); the
// locale names "C" and "POSIX" name no language.
std::string preferredLanguage() {
  for (const char* const* names = g_get_language_names(); *names; ++names) {
    std::string tag(*names);
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
  }
  return "en-US";
}

bool noAnalytics() {
  const char* set = std::getenv("BV_NO_ANALYTICS");
  return set && std::string_view(set) == "1";
}

// Whether text is an address whose scheme is exactly "https". GLib's parser lets characters
// through that an address must escape, and hands the scheme back lower-cased, so both are
// looked at on the text itself.
bool isHttpsAddress(const std::optional<std::string>& text) {
  if (!text || !text->starts_with("https:")) return false;
  constexpr std::string_view kMustEscape = " \"<>\\^`{|}";
  bool plain = std::all_of(text->begin(), text->end(), [&](char c) {
    return c > 0x20 && c < 0x7F && kMustEscape.find(c) == std::string_view::npos;
  });
  return plain && g_uri_is_valid(text->c_str(), G_URI_FLAGS_NONE, nullptr);
}

// Replaces whatever the clipboard held with the text as plain text; false when the clipboard
// refused it or there is no display. The text goes as its UTF-8 bytes, whole even past a NUL,
// and never as GTK's own string content: that one closes the X11 selection stream synchronously
// on the main thread, which hangs the application once another X client pastes past 256 KiB.
bool copyPlainText(const std::string& text) { return PanelWebView::copy(plainTextTypes(text)); }

// Each header value as text: strings unchanged, numbers as their decimal text (Booleans as 1
// and 0), anything else as its JSON text.
Net::Headers requestHeaders(const Args& args) {
  Net::Headers headers;
  Args given(args.object("headers").value_or(json::object()));
  for (const auto& [name, value] : given.raw().items()) {
    auto text = given.string(name);
    headers[name] = text ? std::move(*text) : jsonText(value);
  }
  return headers;
}

double timeoutSeconds(const Args& args) {
  auto milliseconds = args.doubleValue("timeoutMs");
  return milliseconds ? *milliseconds / 1000 : kDefaultTimeoutSeconds;
}

json responseJSON(const NetResponse& response) {
  json headers = json::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  return {{"status", response.status}, {"text", response.text()}, {"headers", headers}};
}

Task<json> info(std::shared_ptr<CommandPanel> panel, Args) {
  json host = json::object();
  if (FCPHost* fcp = panel->fcp()) host = fcp->hostInfo();
  co_return json{{"version", PanelController::appVersion()},
                 {"platform", "linux"},
                 {"os", osText()},
                 {"locale", preferredLanguage()},
                 {"hostApp", "finalcut"},
                 {"host", host},
                 {"keptDir", Files::kept().string()},
                 {"noAnalytics", noAnalytics()},
                 {"api", panel->api()}};
}

Task<json> front(Args) { co_return true; }

Task<json> openExternal(std::shared_ptr<Workspace> workspace, Args args) {
  auto url = args.string("url");
  if (!isHttpsAddress(url)) throw BVError(code::kBadArgs, "Only https links open.");
  auto opening = Pending<bool>([workspace, url = *url](Resolver<bool> opened, CancelToken) {
    workspace->openURL(url, OpenConfiguration{},
                       [opened](std::optional<std::string> error) { opened.resolve(!error); });
  });
  co_return co_await opening;
}

Task<json> copyText(Args args) { co_return copyPlainText(args.string("text").value_or("")); }

// The page's own request: not a job, only its network group names it for "net:cancel".
Task<json> request(Net* net, Args args) {
  auto url = args.string("url");
  if (!isHttpsAddress(url)) throw BVError(code::kBadArgs, "Bad address.");
  auto sending = net->request(args.string("method").value_or("GET"), *url, requestHeaders(args),
                              args.string("body"), timeoutSeconds(args), args.string("jobId"));
  NetResponse response = co_await sending;
  co_return responseJSON(response);
}

Task<json> cancel(Net* net, Args args) { co_return net->cancel(args.string("jobId")); }

}  // namespace

void registerAppCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel) {
  std::shared_ptr<Workspace> workspace = panel->workspace();
  Net* client = &panel->net();
  bridge.add("app:info", [panel](Args args) { return info(panel, std::move(args)); });
  bridge.add("app:front", front);
  bridge.add("app:openExternal",
             [workspace](Args args) { return openExternal(workspace, std::move(args)); });
  bridge.add("app:copyText", copyText);
  bridge.add("net:request", [client](Args args) { return request(client, std::move(args)); });
  bridge.add("net:cancel", [client](Args args) { return cancel(client, std::move(args)); });
}

}  // namespace bv
