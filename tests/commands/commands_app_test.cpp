// The app and network commands through a real bridge: host facts, links, and the page's own
// requests to a loopback HTTPS server with their time-outs and cancellation. No display: the
// panel controller is gone here, so "app:info" answers an empty host.
#include "commands/commands_app.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstdio>

#include "base/ascii.h"
#include "commands/standalone_panel.h"
#include "finalcut/files.h"
#include "net/net.h"
#include "panel/command_calls.h"
#include "panel/panel_controller.h"
#include "support/loopback_server/loopback_server.h"
#include "support/scoped_environment.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/fake_workspace.h"

namespace bv {
namespace {

using test::answered;
using test::LoopbackServer;
using test::refused;
using test::Reply;

// Refusal text shared by the rows whose header names or values contain CR, LF or NUL.
constexpr const char* kHeaderRefusal =
    "Header names and values can't contain line breaks or NUL characters.";

// A 200 reply held back by `delay`. The fixture uses 300 ms for /slow, so default time-outs are
// seen to wait, and an hour for /stall, so a request ends only by time-out or cancellation.
Reply answerAfter(std::chrono::milliseconds delay, std::string body = "late") {
  Reply reply = Reply::text(200, std::move(body));
  reply.delay = delay;
  return reply;
}

// File roots are redirected into the test folder, so the kept folder lands under folder/home. The
// app commands are registered against a panel whose controller is gone, with the fake workspace
// and this fixture's own Net. That Net trusts the certificate file made for this server.
class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Files::overrideRoots(Files::Roots{folder / "tmp", folder / "home"});
    registerAppCommands(*calls.bridge, test::gonePanel({.workspace = workspace, .net = &net}));
    Reply echo = Reply::text(200, "hello");
    echo.headers.emplace_back("X-Reply-Thing", "Yes");
    server.route("/echo", echo);
    server.route("/missing", Reply::text(404, "gone"));
    server.route("/broken", Reply::text(500, "server fell over"));
    server.route("/binary", Reply::text(200, "\xff\xfe\x00"));
    server.route("/slow", answerAfter(std::chrono::milliseconds(300)));
    server.route("/stall", answerAfter(std::chrono::hours(1)));
  }
  // Cancels requests still open, such as the hour-long /stall ones, before the members are torn
  // down. After that, the real file roots are restored.
  void TearDown() override {
    net.cancel();
    Files::overrideRoots(std::nullopt);
  }

  test::TempFolder folder;
  LoopbackServer server{LoopbackServer::Scheme::kHttps};
  // Declared after `folder` and `server` because its initializer reads both, and members
  // initialize in declaration order.
  Net net{NetOptions{NetLimits{}, test::trustFileFor(server, folder.path())}};
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  test::CommandCalls calls;
};

// ---- app:info

// "Linux " and the kernel's first three numbers, read here independently of the command.
std::string expectedOs() {
  // Builds the expected text on its own from uname. sscanf must read at least the major number;
  // parts it can't read stay 0. For example, "6.8.0-45-generic" gives "Linux 6.8.0", because %lu
  // stops at the '-', and "6.8" gives "Linux 6.8.0".
  utsname name{};
  EXPECT_EQ(uname(&name), 0);
  unsigned long major = 0, minor = 0, patch = 0;
  EXPECT_GE(std::sscanf(name.release, "%lu.%lu.%lu", &major, &minor, &patch), 1) << name.release;
  return "Linux " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

TEST_F(AppCommands, InfoAnswersEveryKeyWithAnEmptyHostWhenTheControllerIsGone) {
  // An analytics setting inherited from the shell is removed, so noAnalytics is expected false.
  test::ScopedEnvironment environment;
  environment.set("BV_NO_ANALYTICS", nullptr);
  json reply = calls.call("app:info");
  ASSERT_EQ(reply["ok"], true) << reply;
  const json& info = reply["data"];
  // Nine keys exactly, so an added or dropped key fails here.
  EXPECT_EQ(info.size(), 9u) << info;
  EXPECT_EQ(info["version"], PanelController::appVersion());
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["os"], expectedOs());
  EXPECT_TRUE(info["locale"].is_string());
  EXPECT_EQ(info["hostApp"], "finalcut");
  EXPECT_EQ(info["host"], json::object());
  EXPECT_EQ(info["keptDir"], (folder / "home" / "Movies" / "Brelvo").string());
  // Asking for info creates the kept folder under the overridden home.
  EXPECT_TRUE(std::filesystem::is_directory(folder / "home" / "Movies" / "Brelvo"));
  EXPECT_EQ(info["noAnalytics"], false);
  EXPECT_EQ(info["api"], PanelController::api());
}

// One row of the environment table. A variable paired with nullptr is unset, and `key` names the
// single field of the info reply that the row checks against `want`.
struct EnvironmentCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> variables;  // nullptr: unset
  const char* key;
  json want;
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

// Unsets all four locale variables, so the host's own language settings can't reach a row.
const std::vector<std::pair<const char*, const char*>> kNoLanguage = {
    {"LANGUAGE", nullptr}, {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", nullptr}};

// Puts the row's own settings after the unsets. Since they are applied in order, a row such as
// {"LANG", "pt_BR.UTF-8"} first clears LANG and then sets it.
std::vector<std::pair<const char*, const char*>> language(
    std::vector<std::pair<const char*, const char*>> set) {
  auto all = kNoLanguage;
  all.insert(all.end(), set.begin(), set.end());
  return all;
}

// Only "1" turns analytics off. For locale, the encoding and any @modifier are dropped and '_'
// becomes '-'. LANGUAGE's first entry wins over LANG and LC_ALL (for example "de_AT:fr" gives
// "de-AT", and "fi" is chosen over "fi_FI@euro"). C, POSIX and nothing set give "en-US".
const EnvironmentCase kEnvironments[] = {
    {"analytics on when unset", {{"BV_NO_ANALYTICS", nullptr}}, "noAnalytics", false},
    {"analytics off for 1", {{"BV_NO_ANALYTICS", "1"}}, "noAnalytics", true},
    {"analytics on for true", {{"BV_NO_ANALYTICS", "true"}}, "noAnalytics", false},
    {"analytics on for 0", {{"BV_NO_ANALYTICS", "0"}}, "noAnalytics", false},
    {"locale from LANG with its encoding", language({{"LANG", "pt_BR.UTF-8"}}), "locale", "pt-BR"},
    {"locale from the first of LANGUAGE", language({{"LANGUAGE", "de_AT:fr"}, {"LANG", "en_GB.UTF-8"}}),
     "locale", "de-AT"},
    {"locale without a region", language({{"LC_ALL", "fi_FI@euro"}, {"LANGUAGE", "fi"}}), "locale",
     "fi"},
    {"locale with a modifier", language({{"LC_MESSAGES", "sr_RS.UTF-8@latin"}}), "locale", "sr-RS"},
    {"no language is en-US", language({{"LANG", "C.UTF-8"}}), "locale", "en-US"},
    {"nothing set is en-US", kNoLanguage, "locale", "en-US"},
    {"POSIX is en-US", language({{"LC_ALL", "POSIX"}}), "locale", "en-US"},
};

class AppInfoEnvironment : public AppCommands,
                           public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(AppInfoEnvironment, ReadsTheEnvironmentAtEachCall) {
  test::ScopedEnvironment environment;
  // The variables are set after SetUp has registered the commands, so a passing row shows the
  // environment is read at call time.
  for (const auto& [name, value] : GetParam().variables) environment.set(name, value);
  json reply = calls.call("app:info");
  EXPECT_EQ(reply["data"][GetParam().key], GetParam().want) << reply;
}

// rowName makes each instance's test name come from its row.
INSTANTIATE_TEST_SUITE_P(Table, AppInfoEnvironment, ::testing::ValuesIn(kEnvironments),
                         test::rowName<EnvironmentCase>);

TEST_F(AppCommands, FrontAnswersTrue) { EXPECT_EQ(calls.call("app:front"), answered(true)); }

TEST_F(AppCommands, CopyTextWithoutADisplayAnswersFalse) {
  EXPECT_EQ(calls.call("app:copyText", {{"text", "x"}}), answered(false));
}

// ---- app:openExternal

struct LinkCase {
  const char* name;
  json args;
  std::optional<std::string> openError;
  json reply;
  std::vector<std::string> opened;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// One message for every refused link, whatever the reason.
const json kOnlyHttps = refused("BAD_ARGS", "Only https links open.");

// Only a lower-case https address with a well-formed host and port reaches the workspace. When the
// system refuses it, the answer is false, but the address was still handed over.
const LinkCase kLinks[] = {
    {"https opens", {{"url", "https://brelvo.com/signin?next=%2F"}}, std::nullopt, answered(true),
     {"https://brelvo.com/signin?next=%2F"}},
    {"refused by the system", {{"url", "https://brelvo.com/"}}, "no handler", answered(false),
     {"https://brelvo.com/"}},
    {"scheme in capitals", {{"url", "HTTPS://brelvo.com/"}}, std::nullopt, kOnlyHttps, {}},
    {"http", {{"url", "http://brelvo.com/"}}, std::nullopt, kOnlyHttps, {}},
    {"file", {{"url", "file:///etc/passwd"}}, std::nullopt, kOnlyHttps, {}},
    {"missing", json::object(), std::nullopt, kOnlyHttps, {}},
    {"a number", {{"url", 5}}, std::nullopt, kOnlyHttps, {}},
    {"not a URL", {{"url", "https://bre lvo.com/"}}, std::nullopt, kOnlyHttps, {}},
    {"line break inside", {{"url", "https://brelvo.com/\nx"}}, std::nullopt, kOnlyHttps, {}},
    {"bad port", {{"url", "https://brelvo.com:port/"}}, std::nullopt, kOnlyHttps, {}},
};

class OpenExternal : public AppCommands, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(OpenExternal, OpensOnlyHttpsThroughTheWorkspace) {
  // A set openError makes the fake workspace fail its open. `opened` collects what reached it,
  // which must stay empty for every refused row.
  workspace->openError = GetParam().openError;
  EXPECT_EQ(calls.call("app:openExternal", GetParam().args), GetParam().reply);
  std::vector<std::string> opened;
  for (const auto& url : workspace->openedURLs()) opened.push_back(url.url);
  EXPECT_EQ(opened, GetParam().opened);
}

INSTANTIATE_TEST_SUITE_P(Table, OpenExternal, ::testing::ValuesIn(kLinks), test::rowName<LinkCase>);

// ---- net:request

struct RequestCase {
  const char* name;
  // The row's "url" is a server path, filled in by withServer before the call.
  json args;  // "url" holds a path of the server
  // A null here selects the failure branch of the test and compares the reply to `failure`.
  json data;  // the answer's data, or null for a failure
  json failure = nullptr;
  // These defaults mean a row sends GET, no checked headers and an empty body unless it says
  // otherwise.
  const char* method = "GET";
  std::vector<std::pair<std::string, std::string>> sentHeaders{};
  std::string sentBody{};
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// The reply's data shape for an answered request: status, body text and lower-cased reply headers.
json result(int status, const std::string& text, json headers) {
  return {{"status", status}, {"text", text}, {"headers", std::move(headers)}};
}

const json kBadAddress = refused("BAD_ARGS", "Bad address.");
const json kHeaderRefused = refused("BAD_ARGS", kHeaderRefusal);

// Header values are sent as text: numbers as written, true and false as "1" and "0", and objects
// as compact JSON. A time-out of 0, negative, "nan", "inf" or unreadable falls back to the
// default, so the 300 ms /slow answer arrives. 150 ms, given as a number or as text, times out
// against /stall.
const RequestCase kRequests[] = {
    {"get with lower cased reply headers",
     {{"url", "/echo"}},
     result(200, "hello", {{"x-reply-thing", "Yes"}})},
    {"method and body sent unchanged",
     {{"url", "/echo"}, {"method", "PATCH"}, {"body", "caf\xc3\xa9"}},
     result(200, "hello", {{"x-reply-thing", "Yes"}}),
     nullptr,
     "PATCH",
     {},
     "caf\xc3\xa9"},
    {"method not upper-cased",
     {{"url", "/echo"}, {"method", "post"}, {"body", "x"}},
     result(200, "hello", {{"x-reply-thing", "Yes"}}),
     nullptr,
     "post",
     {},
     "x"},
    {"header values as text",
     {{"url", "/echo"},
      {"headers", {{"X-Text", "plain"}, {"X-Number", 5}, {"X-Yes", true}, {"X-No", false},
                   {"X-Fraction", 2.5}, {"X-Object", {{"a", 1}}}}}},
     result(200, "hello", {{"x-reply-thing", "Yes"}}),
     nullptr,
     "GET",
     {{"X-Text", "plain"}, {"X-Number", "5"}, {"X-Yes", "1"}, {"X-No", "0"}, {"X-Fraction", "2.5"},
      {"X-Object", "{\"a\":1}"}}},
    {"404 is an answer", {{"url", "/missing"}}, result(404, "gone", json::object())},
    {"500 is an answer", {{"url", "/broken"}}, result(500, "server fell over", json::object())},
    {"body that is not UTF-8 is empty text", {{"url", "/binary"}}, result(200, "", json::object())},
    {"zero time-out is the default", {{"url", "/slow"}, {"timeoutMs", 0}},
     result(200, "late", json::object())},
    {"negative time-out is the default", {{"url", "/slow"}, {"timeoutMs", -5}},
     result(200, "late", json::object())},
    {"not-a-number time-out is the default", {{"url", "/slow"}, {"timeoutMs", "nan"}},
     result(200, "late", json::object())},
    {"infinite time-out is the default", {{"url", "/slow"}, {"timeoutMs", "inf"}},
     result(200, "late", json::object())},
    {"unreadable time-out is the default", {{"url", "/slow"}, {"timeoutMs", "soon"}},
     result(200, "late", json::object())},
    {"huge time-out waits", {{"url", "/slow"}, {"timeoutMs", 1e300}},
     result(200, "late", json::object())},
    {"time-out in milliseconds", {{"url", "/stall"}, {"timeoutMs", 150}}, nullptr,
     refused("TIMEOUT", "The server took too long to answer. Please try again.")},
    {"time-out as text", {{"url", "/stall"}, {"timeoutMs", "150"}}, nullptr,
     refused("TIMEOUT", "The server took too long to answer. Please try again.")},
    {"line feed in a value", {{"url", "/echo"}, {"headers", {{"X-A", "1\nX-B: 2"}}}}, nullptr,
     kHeaderRefused},
    {"carriage return in a value", {{"url", "/echo"}, {"headers", {{"X-A", "1\r"}}}}, nullptr,
     kHeaderRefused},
    {"NUL in a value", {{"url", "/echo"}, {"headers", {{"X-A", std::string("a\0b", 3)}}}}, nullptr,
     kHeaderRefused},
    {"line feed in a name", {{"url", "/echo"}, {"headers", {{"X-A\nX-B", "1"}}}}, nullptr,
     kHeaderRefused},
    {"colon in a name", {{"url", "/echo"}, {"headers", {{"X-A: forged", "1"}}}}, nullptr,
     refused("BAD_ARGS", "Bad header name.")},
    {"empty name", {{"url", "/echo"}, {"headers", {{"", "1"}}}}, nullptr,
     refused("BAD_ARGS", "Bad header name.")},
    {"method that would forge a request",
     {{"url", "/echo"}, {"method", "GET /other HTTP/1.1\r\nX-Forged: 1\r\n\r\nGET"}}, nullptr,
     refused("BAD_ARGS", "Bad method.")},
    {"HEAD answers no text",
     {{"url", "/echo"}, {"method", "HEAD"}},
     result(200, "", {{"x-reply-thing", "Yes"}}),
     nullptr,
     "HEAD"},
};

// Turns a row's "url" path into an address of the server; other values stay as given.
json withServer(json args, const LoopbackServer& server) {
  // Only "url" is rewritten. A row without one stays without it.
  if (args.contains("url")) args["url"] = server.url(args["url"].get<std::string>());
  return args;
}

class NetRequest : public AppCommands, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(NetRequest, AnswersEveryStatusAndFailsOnlyForTheTransport) {
  const RequestCase& c = GetParam();
  json reply = calls.call("net:request", withServer(c.args, server));
  // BAD_ARGS failures must not have reached the server. TIMEOUT rows did send their request, so
  // the check is skipped for them.
  if (c.data.is_null()) {
    EXPECT_EQ(reply, c.failure);
    if (c.failure["code"] == "BAD_ARGS") {
      EXPECT_TRUE(server.requests().empty());
    }
    return;
  }
  ASSERT_EQ(reply["ok"], true) << reply;
  json data = reply["data"];
  // The server's own fields (date, length, type) are not the row's business.
  json headers = json::object();
  // Takes only the header names the row lists, read from the reply. A name missing from the reply
  // comes back null and fails the comparison.
  for (const auto& [name, value] : c.data["headers"].items()) headers[name] = data["headers"][name];
  EXPECT_EQ(headers, c.data["headers"]);
  // Every reply header name is lower-case, including the server's own.
  for (const auto& [name, value] : data["headers"].items()) {
    EXPECT_EQ(name, asciiLowerCased(name));
  }
  EXPECT_EQ(data["status"], c.data["status"]);
  EXPECT_EQ(data["text"], c.data["text"]);
  auto requests = server.requests();
  // Exactly one request per row, so a failed or 4xx/5xx answer is not repeated.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, c.method);
  EXPECT_EQ(requests[0].body, c.sentBody);
  for (const auto& [name, value] : c.sentHeaders) EXPECT_EQ(requests[0].header(name), value) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, NetRequest, ::testing::ValuesIn(kRequests),
                         test::rowName<RequestCase>);

struct AddressCase {
  const char* name;
  json args;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

// Each address is refused with the same "Bad address." answer: missing, empty, non-text,
// upper-case scheme, http, no scheme, or a space inside.
const AddressCase kAddresses[] = {
    {"missing", json::object()},
    {"empty", {{"url", ""}}},
    {"not text", {{"url", {1, 2}}}},
    {"scheme in capitals", {{"url", "HTTPS://127.0.0.1/echo"}}},
    {"http", {{"url", "http://127.0.0.1/echo"}}},
    {"no scheme", {{"url", "127.0.0.1/echo"}}},
    {"space inside", {{"url", "https://127.0.0.1/e cho"}}},
};

class NetRequestAddress : public AppCommands, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(NetRequestAddress, IsRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(calls.call("net:request", GetParam().args), kBadAddress);
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NetRequestAddress, ::testing::ValuesIn(kAddresses),
                         test::rowName<AddressCase>);

// The plain-HTTP server answers, so a refusal proves the command never went there.
TEST_F(AppCommands, RequestToAPlainHttpServerIsRefused) {
  // The default scheme is plain HTTP, so its address starts with http and the command refuses it
  // before connecting.
  LoopbackServer plain;
  plain.route("/echo", Reply::text(200, "hello"));
  EXPECT_EQ(calls.call("net:request", {{"url", plain.url("/echo")}}), kBadAddress);
  EXPECT_TRUE(plain.requests().empty());
}

// ---- net:cancel

TEST_F(AppCommands, RequestIsCancelledByItsJobId) {
  // post returns the call's id without waiting. The wait for group "J1" makes sure the request is
  // registered before it is cancelled.
  int64_t id = calls.post("net:request", {{"url", server.url("/stall")}, {"jobId", "J1"}});
  ASSERT_TRUE(pumpUntil([&] { return net.hasGroup("J1"); }));
  // An unknown id answers false and leaves J1 running.
  EXPECT_EQ(calls.call("net:cancel", {{"jobId", "J2"}}), answered(false));
  EXPECT_EQ(calls.call("net:cancel", {{"jobId", "J1"}}), answered(true));
  EXPECT_EQ(calls.replyTo(id), refused("CANCELLED", "Cancelled."));
  // Once cancelled, the group is gone, so a second cancel of J1 answers false.
  EXPECT_EQ(calls.call("net:cancel", {{"jobId", "J1"}}), answered(false));
}

TEST_F(AppCommands, CancelWithoutJobIdEndsEveryRequest) {
  // With nothing running, cancelling everything answers false.
  EXPECT_EQ(calls.call("net:cancel"), answered(false));
  int64_t grouped = calls.post("net:request", {{"url", server.url("/stall")}, {"jobId", "J1"}});
  int64_t loose = calls.post("net:request", {{"url", server.url("/stall")}});
  // Waits until both requests have reached the server, so the one without a jobId is in flight
  // too.
  ASSERT_TRUE(pumpUntil([&] { return server.requests("/stall").size() == 2; }));
  EXPECT_EQ(calls.call("net:cancel"), answered(true));
  EXPECT_EQ(calls.replyTo(grouped), refused("CANCELLED", "Cancelled."));
  EXPECT_EQ(calls.replyTo(loose), refused("CANCELLED", "Cancelled."));
  EXPECT_EQ(calls.call("net:cancel"), answered(false));
}

// A request answered while another one stalls shows that requests are not queued behind each
// other.
TEST_F(AppCommands, SeveralRequestsRunAtOnce) {
  int64_t slow = calls.post("net:request", {{"url", server.url("/stall")}, {"jobId", "slow"}});
  ASSERT_TRUE(pumpUntil([&] { return net.hasGroup("slow"); }));
  EXPECT_EQ(calls.call("net:request", {{"url", server.url("/missing")}})["data"]["status"], 404);
  EXPECT_EQ(calls.call("net:cancel", {{"jobId", "slow"}}), answered(true));
  EXPECT_EQ(calls.replyTo(slow), refused("CANCELLED", "Cancelled."));
}

}  // namespace
}  // namespace bv
