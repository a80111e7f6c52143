/*
 * Tests Net against loopback HTTP and HTTPS servers. The areas covered are plain requests, header
 * handling, input refusal, mapping failures to error codes and messages, TLS trust and redirects,
 * multipart upload and PUT, downloads to disk, the in-memory body limit, and cancellation by group
 * or by task. Each test routes a canned Reply on a server and drives a Net task through
 * runUntilDone, failureOf, or start with the pump helpers. It then checks the returned NetResponse
 * or BVError, the requests the server recorded, and the files left on disk. The fixture points
 * TMPDIR at a private spool folder, so leftover upload bodies can be counted after each test.
 */
#include "net/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <strings.h>

#include "base/run_until_done.h"
#include "loopback_server/loopback_server.h"
#include "net/net_messages.h"
#include "net/net_outcomes.h"
#include "net/received_form.h"
#include "net/test_files.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;
using test::bigBody;
using test::failureOf;
using testing::HasSubstr;
using testing::StartsWith;

// For the transfers that are meant to stall, and only those: a healthy one could stall here.
NetLimits stallingLimits() {
  // Only the stall limit changes: with every other limit still generous, silence is the only thing
  // that ends these transfers.
  NetLimits limits = test::generousLimits();
  limits.stall = 300ms;
  return limits;
}

// A port with nothing listening on it: bound once, then released.
uint16_t closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialising the address leaves sin_port at zero, so bind asks the kernel for any free
  // loopback port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  // getsockname reports which port the kernel picked. Closing the socket frees the port, so a
  // later connect to it is refused rather than left waiting.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Each test gets a fresh server and fresh Net instances. Members are initialised in declaration
// order, so folder must come before spoolFolder, which is built from it.
class NetTest : public testing::Test {
 protected:
  // Upload bodies are spooled to the private temporary directory, which TMPDIR names.
  void SetUp() override {
    // The folder must exist before TMPDIR names it, or the first spooled body would have nowhere
    // to go.
    std::filesystem::create_directory(spoolFolder);
    // The earlier value is kept so TearDown can restore it; otherwise later tests would inherit
    // this test's spool path.
    if (const char* previous = std::getenv("TMPDIR")) previousTmpdir = previous;
    setenv("TMPDIR", spoolFolder.c_str(), 1);
  }
  void TearDown() override {
    // When TMPDIR was unset before the test, it is unset again rather than left pointing at this
    // test's folder.
    if (previousTmpdir) {
      setenv("TMPDIR", previousTmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Tests expect this to be empty once an upload has finished, failed or been cancelled, which
  // shows that Net removed its spooled body.
  std::vector<std::string> spooledBodies() const { return test::namesIn(spoolFolder); }

  test::TempFolder folder;
  std::filesystem::path spoolFolder = folder / "spool";
  std::optional<std::string> previousTmpdir;
  LoopbackServer server;
  // The second option is the trust file; with none given, this client does not trust the HTTPS
  // test server, as UnknownAuthorityIsRefused relies on.
  Net net{NetOptions{test::generousLimits(), std::nullopt}};
  Net stallingNet{NetOptions{stallingLimits(), std::nullopt}};
};

// ---- requests ---------------------------------------------------------------------------

TEST_F(NetTest, RequestGivesStatusBodyAndLowerCasedHeaders) {
  // The custom header's mixed-case value and the two Link lines check how response headers are
  // stored.
  Reply reply = Reply::text(200, "hello");
  reply.headers.emplace_back("X-Custom-Thing", "Yes");
  reply.headers.emplace_back("Link", "</a>; rel=next");
  reply.headers.emplace_back("Link", "</b>; rel=last");
  server.route("/hello", reply);
  NetResponse response = runUntilDone(net.request("GET", server.url("/hello")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.data, "hello");
  // Header map keys are lower-cased, so lookups must use lower-case names; the values keep their
  // case, as "Yes" shows.
  EXPECT_EQ(response.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers["x-custom-thing"], "Yes");
  // Repeated fields are joined with ", " in the order they arrived.
  EXPECT_EQ(response.headers["link"], "</a>; rel=next, </b>; rel=last");
  EXPECT_FALSE(response.restarts);
}

TEST_F(NetTest, ErrorStatusIsAResultNotAFailure) {
  server.route("/broken", Reply::text(500, "server fault"));
  NetResponse response = runUntilDone(net.request("GET", server.url("/broken")));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.data, "server fault");
  // A 500 reply resolves the task with a response; only ok() reports the error status.
  EXPECT_FALSE(response.ok());
}

TEST_F(NetTest, RequestSendsMethodHeadersAndBodyUnchanged) {
  server.route("/echo", Reply::text(201, "made"));
  // The explicit length of 14 is needed because of the embedded NUL. Counting "line" (4), CR LF
  // (2), NUL (1), "binary" (6) and 0xff (1) gives 14; without the length, the string would stop at
  // 6 bytes.
  std::string body("line\r\n\0binary\xff", 14);
  NetResponse response = runUntilDone(
      net.request("PATCH", server.url("/echo?x=1"), {{"X-Token", "abc"}, {"X-Empty", ""}}, body));
  EXPECT_EQ(response.status, 201);
  auto requests = server.requests("/echo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, "/echo?x=1");
  EXPECT_EQ(requests[0].header("X-Token"), "abc");
  // An empty header value is still sent, not dropped.
  EXPECT_EQ(requests[0].header("X-Empty"), "");
  EXPECT_EQ(requests[0].body, body);
}

TEST_F(NetTest, TheBodyStatesItsOwnLength) {
  server.route("/echo", Reply::text(200, "ok"));
  // The caller's content-length of 2 is ignored: the server sees 5, the real length of "hello",
  // and receives the whole body.
  runUntilDone(net.request("POST", server.url("/echo"), {{"content-length", "2"}}, std::string("hello")));
  auto requests = server.requests("/echo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Length"), "5");
  EXPECT_EQ(requests[0].body, "hello");
}

// Caller headers whose names differ only in case name one field: the later one in the map's
// order replaces the earlier, so the server sees that field once.
struct SameFieldCase {
  // Printing only the name keeps failure output short and matches the instantiated test names.
  friend void PrintTo(const SameFieldCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Net::Headers headers;
  const char* field;
  const char* want;
};

class NetSameField : public NetTest, public testing::WithParamInterface<SameFieldCase> {};

TEST_P(NetSameField, SentOnceWithTheLaterValue) {
  server.route("/echo", Reply::text(200, "ok"));
  runUntilDone(net.request("GET", server.url("/echo"), GetParam().headers));
  auto requests = server.requests("/echo");
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> values;
  for (const auto& [name, value] : requests[0].headers) {
    // Names are compared case-insensitively, so every spelling of the field is counted; exactly
    // one value must remain.
    if (strcasecmp(name.c_str(), GetParam().field) == 0) values.push_back(value);
  }
  EXPECT_EQ(values, std::vector<std::string>{GetParam().want});
}

// In each row, the wanted value belongs to the spelling that sorts last byte-wise. Upper-case
// bytes sort before lower-case ones, so "X-TOKEN" < "X-Token" < "x-token", which gives "c" in the
// three-spelling row.
const SameFieldCase kSameFields[] = {
    {"custom", {{"X-Token", "a"}, {"x-token", "b"}}, "X-Token", "b"},
    {"three_spellings", {{"X-TOKEN", "a"}, {"X-Token", "b"}, {"x-token", "c"}}, "X-Token", "c"},
    {"later_empty", {{"X-Empty", "v"}, {"x-empty", ""}}, "X-Empty", ""},
    {"earlier_empty", {{"X-Empty", ""}, {"x-empty", "v"}}, "X-Empty", "v"},
    {"replaces_a_default", {{"ACCEPT", "text/plain"}, {"accept", "application/json"}}, "Accept",
     "application/json"},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetSameField, testing::ValuesIn(kSameFields),
                         test::rowName<SameFieldCase>);

struct BadInputCase {
  friend void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::string method;
  Net::Headers headers;
};

class NetBadInput : public NetTest, public testing::WithParamInterface<BadInputCase> {};

TEST_P(NetBadInput, RefusedBeforeTheWire) {
  server.route("/x", Reply::text(200, "ok"));
  // failureOf resolves the task and returns its BVError. BAD_ARGS means the input was rejected
  // before any connection was opened.
  BVError error = failureOf(net.request(GetParam().method, server.url("/x"), GetParam().headers));
  EXPECT_EQ(error.code, "BAD_ARGS");
  EXPECT_FALSE(error.message.empty());
  // Pumping for 50ms gives any stray connection time to reach the server before the test checks
  // that none arrived.
  pumpFor(50ms);
  EXPECT_TRUE(server.requests().empty());
}

// Each row puts CR, LF, NUL or a colon where it could end or forge a header line, or gives an
// empty name or a method carrying a second line. Strings holding NUL need their explicit length of
// 3.
const BadInputCase kBadInput[] = {
    {"cr_in_value", "GET", {{"X-A", "a\rInjected: 1"}}},
    {"lf_in_value", "GET", {{"X-A", "a\nInjected: 1"}}},
    {"nul_in_value", "GET", {{"X-A", std::string("a\0b", 3)}}},
    {"crlf_in_name", "GET", {{"X-A\r\nInjected", "1"}}},
    {"nul_in_name", "GET", {{std::string("X\0A", 3), "1"}}},
    {"colon_in_name", "GET", {{"X-A: forged", "1"}}},
    {"empty_name", "GET", {{"", "1"}}},
    {"crlf_in_method", "GET / HTTP/1.1\r\nX: y", {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetBadInput, testing::ValuesIn(kBadInput),
                         test::rowName<BadInputCase>);

// ---- error mapping ----------------------------------------------------------------------

struct FailureCase {
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Reply reply;
  double timeout;
  const char* code;
  const char* message;
};

class NetFailure : public NetTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(NetFailure, MapsToItsCodeAndMessage) {
  server.route("/f", GetParam().reply);
  // The fifth argument is the per-request timeout in seconds; the rows choose it.
  BVError error = failureOf(net.request("GET", server.url("/f"), {}, std::nullopt, GetParam().timeout));
  EXPECT_EQ(error.code, GetParam().code);
  EXPECT_EQ(error.message, GetParam().message);
  // None of these failures sets the quota flag.
  EXPECT_FALSE(error.quota);
}

// Sends nothing until the server goes away.
Reply neverAnswers() {
  Reply reply = Reply::text(200, "late");
  // An hour's delay is far beyond every timeout used here, so the client's own limit always ends
  // the transfer first.
  reply.delay = std::chrono::hours(1);
  return reply;
}
// The server closes after 100 of 1000 body bytes. A connection that ends short is a network
// failure, not a timeout.
Reply cutShort() {
  Reply reply = Reply::text(200, bigBody(1000));
  reply.cutAfter = 100;
  return reply;
}
// The server sends 10 of 1000 body bytes, then says nothing more.
Reply silentMidBody() {
  Reply reply = Reply::text(200, bigBody(1000));
  reply.stallAfter = 10;
  return reply;
}
using test::kUnreachable;
const char* kTooLong = "The server took too long to answer. Please try again.";

// The idle rows use a 0.2s timeout so silence ends them quickly. The cut row uses 60s, so a
// timeout cannot be what ends it.
const FailureCase kFailures[] = {
    {"idle_before_headers", neverAnswers(), 0.2, "TIMEOUT", kTooLong},
    {"idle_mid_body", silentMidBody(), 0.2, "TIMEOUT", kTooLong},
    {"cut_mid_body", cutShort(), 60, "NETWORK", kUnreachable},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetFailure, testing::ValuesIn(kFailures),
                         test::rowName<FailureCase>);

TEST_F(NetTest, RefusedConnectionIsNetworkWithCodeAndDescription) {
  // Nothing listens on this port, so the connection is refused.
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  BVError error = failureOf(net.request("GET", url));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_EQ(error.message, kUnreachable);
  ASSERT_TRUE(error.detail);
  // The detail begins with a numeric code followed by a space.
  EXPECT_THAT(*error.detail, StartsWith("7 "));
}

TEST_F(NetTest, WholeTransferLimitIsATimeout) {
  NetLimits limits = test::generousLimits();
  limits.wholeTransfer = 300ms;
  Net strict(NetOptions{limits, std::nullopt});
  Reply trickle = Reply::text(200, bigBody(10000));
  // 10000 bytes at 2000 bytes per second takes 5s, well past the 300ms whole-transfer limit.
  trickle.bytesPerSecond = 2000;  // never idle, but five seconds in all
  server.route("/trickle", trickle);
  // The request timeout of 60 is far off, so only the whole-transfer limit can end this transfer.
  BVError error = failureOf(strict.request("GET", server.url("/trickle"), {}, std::nullopt, 60));
  EXPECT_EQ(error.code, "TIMEOUT");
  EXPECT_EQ(error.message, kTooLong);
}

// The loopback server's fast-then-crawling delivery, which the speed-watching download is tried
// against: the fast part arrives whole, the rest only at the crawl.
TEST_F(NetTest, FastThenCrawlingDeliveryCrawlsAfterTheFastPart) {
  // The 2s limit lets the fast part complete, then fires during the crawl.
  NetLimits limits = test::generousLimits();
  limits.wholeTransfer = 2s;
  Net strict(NetOptions{limits, std::nullopt});
  const int64_t fast = 200000;
  Reply reply = Reply::text(200, bigBody(fast + 1000));
  reply.fastFirst = fast;
  // 1000 bytes at 20 bytes per second is 50s, so the transfer cannot finish within 2s.
  reply.bytesPerSecond = 20;  // the last 1000 bytes would take 50 seconds
  server.route("/crawl", reply);
  int64_t most = 0;
  BVError error = failureOf(strict.download(
      server.url("/crawl"), folder / "crawl.bin", {}, std::nullopt,
      [&](int64_t written, int64_t) { most = std::max(most, written); }));
  EXPECT_EQ(error.code, "TIMEOUT");
  // Reaching at least 200000 shows the fast part arrived whole. Staying below 201000 shows the
  // crawl was cut off before the end.
  EXPECT_GE(most, fast);
  EXPECT_LT(most, fast + 1000);
}

// ---- TLS and redirects ------------------------------------------------------------------

class NetTlsTest : public NetTest {
 protected:
  // Declaration order matters: caFile is derived from secure, and trusting is built with caFile.
  LoopbackServer secure{LoopbackServer::Scheme::kHttps};
  std::filesystem::path caFile = test::trustFileFor(secure, folder.path());
  Net trusting{NetOptions{test::generousLimits(), caFile}};
};

TEST_F(NetTlsTest, TrustsTheGivenAuthority) {
  secure.route("/s", Reply::text(200, "secret"));
  NetResponse response = runUntilDone(trusting.request("GET", secure.url("/s")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.data, "secret");
}

TEST_F(NetTlsTest, UnknownAuthorityIsRefused) {
  secure.route("/s", Reply::text(200, "secret"));
  // The inherited net has no trust file. The handshake fails, so no request reaches the HTTPS
  // server's handler.
  BVError error = failureOf(net.request("GET", secure.url("/s")));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_EQ(error.message, kUnreachable);
  EXPECT_TRUE(secure.requests().empty());
}

TEST_F(NetTlsTest, RedirectFromHttpsToHttpIsRefused) {
  server.route("/plain", Reply::text(200, "leaked"));
  secure.route("/hop", Reply::redirect(302, server.url("/plain")));
  // The Authorization header is what a downgrade would expose; the plain server recording nothing
  // shows no hop was made.
  BVError error = failureOf(trusting.request("GET", secure.url("/hop"), {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetTlsTest, RedirectFromHttpToHttpsIsFollowed) {
  secure.route("/s", Reply::text(200, "upgraded"));
  server.route("/hop", Reply::redirect(301, secure.url("/s")));
  // The trusting client is used because the final hop is TLS to the test authority.
  NetResponse response = runUntilDone(trusting.request("GET", server.url("/hop")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.data, "upgraded");
}

TEST_F(NetTest, RedirectsFollowedOverHttpWithTheLastResponsesHeaders) {
  // The relative Location "/second" is resolved against the first URL. The redirect's own body and
  // X-Hop header are set so their absence from the final response can be checked.
  Reply first = Reply::redirect(302, "/second");
  first.headers.emplace_back("X-Hop", "first");
  first.body = "moved";
  server.route("/first", first);
  server.route("/second", Reply::text(200, "arrived"));
  NetResponse response = runUntilDone(net.request("GET", server.url("/first")));
  EXPECT_EQ(response.data, "arrived");
  // Only the final response's headers are returned: neither X-Hop nor location from the 302
  // survives.
  EXPECT_FALSE(response.headers.contains("x-hop"));
  EXPECT_FALSE(response.headers.contains("location"));
}

TEST_F(NetTest, RedirectToAnotherSchemeIsRefused) {
  // A Location with a non-HTTP scheme is not followed.
  server.route("/hop", Reply::redirect(302, "file:///etc/passwd"));
  BVError error = failureOf(net.request("GET", server.url("/hop")));
  EXPECT_EQ(error.code, "NETWORK");
  ASSERT_TRUE(error.detail);
  EXPECT_THAT(*error.detail, StartsWith("1 "));  // the protocol was refused, not tried
}

// ---- upload and PUT ---------------------------------------------------------------------

TEST_F(NetTest, UploadSendsTheSpooledMultipartBodyAndDeletesIt) {
  server.route("/transcribe", Reply::text(200, R"({"words":[]})"));
  // 3 << 20 is a 3 MiB body, large enough to go through the spool file rather than a small
  // in-memory buffer.
  std::string audio = bigBody(3 << 20);
  test::writeFile(folder / "mix.m4a", audio);
  std::vector<std::pair<int64_t, int64_t>> progress;
  Net::Form form{{{"lang", "en"}}, "file", folder / "mix.m4a", "mix.m4a", "audio/mp4"};
  // The caller's content-type is supplied only to show that it is replaced by the multipart type.
  // The progress callback records every (sent, total) pair.
  NetResponse response = runUntilDone(net.upload(
      server.url("/transcribe"), form, {{"content-type", "text/plain"}, {"Authorization", "Bearer t"}},
      60, std::nullopt, [&](int64_t sent, int64_t total) { progress.emplace_back(sent, total); }));
  EXPECT_EQ(response.json(), nlohmann::json::parse(R"({"words":[]})"));

  auto requests = server.requests("/transcribe");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
  // Exactly one Content-Type reaches the server, so the caller's text/plain was dropped rather
  // than sent beside the multipart type.
  EXPECT_EQ(std::count_if(requests[0].headers.begin(), requests[0].headers.end(),
                          [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; }),
            1);
  std::string type = requests[0].header("Content-Type").value_or("");
  // The boundary is a fixed prefix followed by 32 upper-case hexadecimal digits.
  EXPECT_THAT(type, testing::MatchesRegex("multipart/form-data; boundary=----Brelvo[0-9A-F]{32}"));
  // The boundary is everything after the first '=' in the content type.
  std::string boundary = type.substr(type.find('=') + 1);
  // Each part opens with "--" and the boundary. The plain field comes before the file part, and
  // the body closes with "--", the boundary, "--" and CRLF.
  EXPECT_EQ(requests[0].body,
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\nen\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"mix.m4a\"\r\n"
                "Content-Type: audio/mp4\r\n\r\n" + audio + "\r\n--" + boundary + "--\r\n");
  ASSERT_FALSE(progress.empty());
  // Progress counts the whole multipart body, headers and boundaries included, not just the file's
  // bytes.
  EXPECT_EQ(progress.back().first, static_cast<int64_t>(requests[0].body.size()));
  EXPECT_EQ(progress.back().second, static_cast<int64_t>(requests[0].body.size()));
  // The spooled body is deleted after a successful send.
  EXPECT_TRUE(spooledBodies().empty());
}

// Names come from callers: a line break or a quote in one must not end its header early, so
// the server reads each name whole, encoded as browsers encode them in form posts.
struct FormNameCase {
  friend void PrintTo(const FormNameCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::string fieldName;
  std::string fileField;
  std::string fileName;
  std::string wantFieldName;
  std::string wantFileField;
  std::string wantFileName;
};

class NetFormNames : public NetTest, public testing::WithParamInterface<FormNameCase> {};

TEST_P(NetFormNames, EachReachesTheServerAsOneHeaderValue) {
  const FormNameCase& c = GetParam();
  server.route("/form", Reply::text(200, "{}"));
  test::writeFile(folder / "mix.m4a", "AUDIO");
  // The value holds a quote and CR LF, yet it arrives unchanged: it sits in the part body, between
  // boundaries, where only names need encoding.
  std::string value = "va\"l\r\nue";
  Net::Form form{{{c.fieldName, value}}, c.fileField, folder / "mix.m4a", c.fileName, "audio/mp4"};
  runUntilDone(net.upload(server.url("/form"), form));
  auto requests = server.requests("/form");
  ASSERT_EQ(requests.size(), 1u);
  auto parts = test::receivedForm(requests[0]);
  ASSERT_TRUE(parts);
  // Exactly two parts show that no injected line opened an extra part.
  ASSERT_EQ(parts->size(), 2u);

  const test::ReceivedPart& field = (*parts)[0];
  // The field part carries only its Content-Disposition header. The file part carries that header
  // plus Content-Type.
  EXPECT_EQ(field.headers.size(), 1u);
  EXPECT_EQ(field.disposition, (std::map<std::string, std::string>{{"name", c.wantFieldName}}));
  EXPECT_EQ(field.body, value);

  const test::ReceivedPart& file = (*parts)[1];
  using Fields = std::vector<std::pair<std::string, std::string>>;
  ASSERT_EQ(file.headers.size(), 2u);
  EXPECT_EQ(file.headers[1], (Fields::value_type{"Content-Type", "audio/mp4"}));
  EXPECT_EQ(file.disposition, (std::map<std::string, std::string>{{"name", c.wantFileField},
                                                                  {"filename", c.wantFileName}}));
  EXPECT_EQ(file.body, "AUDIO");
}

// Quotes in field names become %22, while quotes in the file name are dropped ("my \"clip\".m4a"
// arrives as "my clip.m4a"). CR becomes %0D and LF becomes %0A. Percent signs pass through
// unescaped.
const FormNameCase kFormNames[] = {
    {"plain", "lang", "file", "mix.m4a", "lang", "file", "mix.m4a"},
    {"quotes", "we\"ird", "fi\"le", "my \"clip\".m4a", "we%22ird", "fi%22le", "my clip.m4a"},
    {"crlf_injecting_headers", "a\r\nX-Injected: 1", "file\r\nX-Injected: 2",
     "x.m4a\r\nX-Injected: 3\r\n\r\n<b>", "a%0D%0AX-Injected: 1", "file%0D%0AX-Injected: 2",
     "x.m4a%0D%0AX-Injected: 3%0D%0A%0D%0A<b>"},
    {"lone_line_breaks", "a\nb", "c\rd", "e\nf\rg.m4a", "a%0Ab", "c%0Dd", "e%0Af%0Dg.m4a"},
    {"percent_kept", "100%", "%file", "50%.m4a", "100%", "%file", "50%.m4a"},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetFormNames, testing::ValuesIn(kFormNames),
                         test::rowName<FormNameCase>);

TEST_F(NetTest, UploadOfAMissingFileFailsAndLeavesNoBody) {
  server.route("/transcribe", Reply::text(200, "{}"));
  Net::Form form{{}, "file", folder / "absent.m4a", "absent.m4a", "audio/mp4"};
  // The source file does not exist, so the upload fails while the body is being built.
  BVError error = failureOf(net.upload(server.url("/transcribe"), form));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_EQ(error.message, "Brelvo couldn't read the audio to upload.");
  // No spooled body remains and no request was made.
  EXPECT_TRUE(spooledBodies().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetTest, UploadThatFailsOnTheWireLeavesNoBody) {
  test::writeFile(folder / "mix.m4a", "audio");
  // The spooled body must also be removed when the connection itself fails.
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  BVError error = failureOf(net.upload(url, {{}, "file", folder / "mix.m4a", "mix.m4a", "audio/mp4"}));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_TRUE(spooledBodies().empty());
}

TEST_F(NetTest, CancelledUploadLeavesNoBody) {
  server.route("/slow", neverAnswers());
  test::writeFile(folder / "mix.m4a", "audio");
  auto handle = start(net.upload(server.url("/slow"), {{}, "file", folder / "mix.m4a", "mix.m4a", "audio/mp4"}));
  // Once the server has the request, the body has been spooled, so exactly one spooled file is
  // expected.
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }, 20s));
  EXPECT_EQ(spooledBodies().size(), 1u);
  // handle.cancel() cancels the task itself. Its result throws Cancelled, unlike Net::cancel,
  // which yields a BVError with the code CANCELLED.
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  EXPECT_THROW(handle.result(), Cancelled);
  EXPECT_TRUE(spooledBodies().empty());
}

TEST_F(NetTest, PutSendsTheFileRaw) {
  server.route("/clip", Reply::text(200, ""));
  // 2 << 20 is a 2 MiB file, sent as the raw request body.
  std::string clip = bigBody(2 << 20);
  test::writeFile(folder / "clip.mp4", clip);
  std::vector<std::pair<int64_t, int64_t>> progress;
  NetResponse response = runUntilDone(
      net.put(server.url("/clip"), folder / "clip.mp4", {{"X-Upload", "1"}}, std::nullopt,
              [&](int64_t sent, int64_t total) { progress.emplace_back(sent, total); }));
  EXPECT_EQ(response.status, 200);
  auto requests = server.requests("/clip");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, clip);
  EXPECT_EQ(requests[0].header("X-Upload"), "1");
  // PUT adds no Content-Type of its own.
  EXPECT_FALSE(requests[0].header("Content-Type"));
  ASSERT_FALSE(progress.empty());
  // The last progress report equals the file size for both sent and total.
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>(clip.size(), clip.size())));
  // The source file is read, not moved or changed.
  EXPECT_EQ(test::readFile(folder / "clip.mp4"), clip);
}

TEST_F(NetTest, PutRedirectedWith307SendsTheWholeFileAgain) {
  // A 307 keeps the method and body, so the file must be read and sent again from its start.
  server.route("/moved", Reply::redirect(307, "/clip"));
  server.route("/clip", Reply::text(201, ""));
  std::string clip = bigBody(1 << 20);
  test::writeFile(folder / "clip.mp4", clip);
  std::pair<int64_t, int64_t> last;
  NetResponse response = runUntilDone(net.put(server.url("/moved"), folder / "clip.mp4", {}, std::nullopt,
                                               [&](int64_t sent, int64_t total) { last = {sent, total}; }));
  EXPECT_EQ(response.status, 201);
  auto requests = server.requests("/clip");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, clip);
  // The last report is (size, size), not twice the size, so the count starts over for the resent
  // body.
  EXPECT_EQ(last, (std::pair<int64_t, int64_t>(clip.size(), clip.size())));
}

TEST_F(NetTest, PutOfAMissingFileFailsBeforeTheWire) {
  server.route("/clip", Reply::text(200, ""));
  BVError error = failureOf(net.put(server.url("/clip"), folder / "absent.mp4", {}));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_EQ(error.message, kUnreachable);
  ASSERT_TRUE(error.detail);
  // The missing file is caught before any connection is made; the detail starts with its own
  // numeric code.
  EXPECT_THAT(*error.detail, StartsWith("26 "));
  EXPECT_TRUE(server.requests().empty());
}

// ---- download ---------------------------------------------------------------------------

TEST_F(NetTest, DownloadCreatesTheFolderAndReplacesTheFile) {
  std::string payload = bigBody(5 << 20);
  server.route("/pkg", Reply::text(200, payload));
  // The parent folder is made here, so this test checks replacing a file;
  // DownloadIntoAMissingFolder covers creating folders.
  auto to = folder / "new/deeper/pkg.bin";
  std::filesystem::create_directories(to.parent_path());
  test::writeFile(to, "old");
  std::vector<std::pair<int64_t, int64_t>> progress;
  NetResponse response = runUntilDone(net.download(
      server.url("/pkg"), to, {}, std::nullopt,
      [&](int64_t written, int64_t total) { progress.emplace_back(written, total); }));
  EXPECT_EQ(response.status, 200);
  // A successful download leaves data empty, because the body went to the file rather than memory.
  EXPECT_TRUE(response.data.empty());
  EXPECT_EQ(test::readFile(to), payload);
  // Only pkg.bin remains, so no working file is left beside the destination.
  EXPECT_EQ(test::namesIn(to.parent_path()), std::vector<std::string>{"pkg.bin"});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>(payload.size(), payload.size())));
}

TEST_F(NetTest, DownloadIntoAMissingFolder) {
  server.route("/pkg", Reply::text(200, "data"));
  auto to = folder / "a/b/pkg.bin";
  // Neither a nor b exists beforehand; the download creates both.
  runUntilDone(net.download(server.url("/pkg"), to));
  EXPECT_EQ(test::readFile(to), "data");
}

TEST_F(NetTest, DownloadOfAnEmptyBodyMakesAnEmptyFile) {
  server.route("/empty", Reply::text(200, ""));
  auto to = folder / "empty.bin";
  runUntilDone(net.download(server.url("/empty"), to));
  // An empty body still produces the destination file, at zero length.
  EXPECT_TRUE(std::filesystem::exists(to));
  EXPECT_EQ(std::filesystem::file_size(to), 0u);
}

TEST_F(NetTest, DownloadWithoutLengthReportsUnknownTotal) {
  Reply reply = Reply::text(200, bigBody(100000));
  reply.contentLength = false;
  server.route("/stream", reply);
  int64_t lastTotal = 0;
  auto to = folder / "stream.bin";
  runUntilDone(net.download(server.url("/stream"), to, {}, std::nullopt,
                            [&](int64_t, int64_t total) { lastTotal = total; }));
  // Without Content-Length, the total passed to progress is -1.
  EXPECT_EQ(lastTotal, -1);
  EXPECT_EQ(test::readFile(to), bigBody(100000));
}

TEST_F(NetTest, DownloadReportsProgressAlongTheWay) {
  // The server holds back the second half, so the first half's report must come before the end.
  Reply reply = Reply::text(200, bigBody(40000));
  // The server stops after 20000 of the 40000 bytes and keeps the connection open.
  reply.stallAfter = 20000;
  server.route("/half", reply);
  std::atomic<int64_t> written = 0;
  std::atomic<int64_t> expected = 0;
  auto handle = start(net.download(server.url("/half"), folder / "half.bin", {}, std::nullopt,
                                   [&](int64_t bytes, int64_t total) {
                                     written = bytes;
                                     expected = total;
                                   }));
  // Progress must reach exactly 20000 while the transfer is still running.
  ASSERT_TRUE(pumpUntil([&] { return written == 20000; }, 20s));
  // The total comes from Content-Length, so it is known before the end.
  EXPECT_EQ(expected, 40000);
  EXPECT_FALSE(handle.done());
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  // An unfinished download never places the destination file.
  EXPECT_FALSE(std::filesystem::exists(folder / "half.bin"));
}

TEST_F(NetTest, RangeRequestGetsTheRestOfTheBody) {
  Reply reply = Reply::text(200, "0123456789");
  // With ranges set, the server honours Range headers.
  reply.ranges = true;
  server.route("/ranged", reply);
  // "bytes=4-" on the 10-byte body "0123456789" gives a 206 with "456789". The Content-Range
  // covers indexes 4 to 9 of 10 bytes.
  NetResponse response = runUntilDone(net.request("GET", server.url("/ranged"), {{"Range", "bytes=4-"}}));
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.data, "456789");
  EXPECT_EQ(response.headers["content-range"], "bytes 4-9/10");
}

TEST_F(NetTest, DownloadAnsweredWithAnErrorLeavesTheDestinationAlone) {
  server.route("/gone", Reply::text(404, "no such package"));
  auto to = folder / "keep/pkg.bin";
  std::filesystem::create_directories(to.parent_path());
  test::writeFile(to, "previous");
  // An error status is not written to disk: its body comes back in data.
  NetResponse response = runUntilDone(net.download(server.url("/gone"), to));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.data, "no such package");
  EXPECT_EQ(test::readFile(to), "previous");
  // The old file is untouched, and no other file appears beside it.
  EXPECT_EQ(test::namesIn(to.parent_path()), std::vector<std::string>{"pkg.bin"});
}

TEST_F(NetTest, DownloadErrorStatusCreatesNoFolder) {
  server.route("/gone", Reply::text(500, "oops"));
  auto to = folder / "never/pkg.bin";
  // The parent folder is never created for an error answer.
  runUntilDone(net.download(server.url("/gone"), to));
  EXPECT_FALSE(std::filesystem::exists(to.parent_path()));
}

struct BrokenDownloadCase {
  friend void PrintTo(const BrokenDownloadCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Reply reply;
  bool meantToStall;
  const char* code;
  const char* message;
};

class NetBrokenDownload : public NetTest, public testing::WithParamInterface<BrokenDownloadCase> {};

TEST_P(NetBrokenDownload, FailsAndLeavesNoFile) {
  server.route("/pkg", GetParam().reply);
  auto to = folder / "out/pkg.bin";
  // Stalling rows use the client whose stall limit is 300ms. The others use the generous client,
  // so only the broken reply can end them.
  Net& client = GetParam().meantToStall ? stallingNet : net;
  BVError error = failureOf(client.download(server.url("/pkg"), to));
  EXPECT_EQ(error.code, GetParam().code);
  EXPECT_EQ(error.message, GetParam().message);
  EXPECT_FALSE(std::filesystem::exists(to));
  // The parent folder may or may not remain; if it does, it must be empty.
  if (std::filesystem::exists(to.parent_path())) {
    EXPECT_TRUE(test::namesIn(to.parent_path()).empty());
  }
}

Reply stalledAfterHeaders() {
  Reply reply = Reply::text(200, bigBody(1000));
  // The server sends headers, then none of the body.
  reply.stallAfter = 0;
  return reply;
}

using test::kStalled;

// A cut connection maps to NETWORK. Both stalls map to STALLED once the 300ms stall limit passes.
const BrokenDownloadCase kBrokenDownloads[] = {
    {"cut_mid_body", cutShort(), false, "NETWORK", kUnreachable},
    {"stalled_mid_body", silentMidBody(), true, "STALLED", kStalled},
    {"stalled_before_data", stalledAfterHeaders(), true, "STALLED", kStalled},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetBrokenDownload, testing::ValuesIn(kBrokenDownloads),
                         test::rowName<BrokenDownloadCase>);

// A download that does not complete takes back the folders it made for its destination;
// folders that were there before it stay.
struct AbandonedDownloadCase {
  friend void PrintTo(const AbandonedDownloadCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Reply reply;
  enum class Ending { kFails, kStalls, kCancelled } ending;
  const char* code;
};

class NetAbandonedDownload : public NetTest,
                             public testing::WithParamInterface<AbandonedDownloadCase> {};

TEST_P(NetAbandonedDownload, RemovesOnlyTheFoldersItMade) {
  using Ending = AbandonedDownloadCase::Ending;
  server.route("/pkg", GetParam().reply);
  // "kept" exists before the download; new and deeper are made by it.
  std::filesystem::create_directory(folder / "kept");
  auto to = folder / "kept/new/deeper/pkg.bin";
  std::atomic<int64_t> written = 0;
  // The cancelled row uses the generous client so that no stall limit can end the transfer before
  // the cancel does.
  Net& client = GetParam().ending == Ending::kStalls ? stallingNet : net;
  // Group "G" lets the cancelled row end the transfer with Net::cancel, which yields the CANCELLED
  // code.
  auto handle = start(client.download(server.url("/pkg"), to, {}, "G",
                                      [&](int64_t bytes, int64_t) { written = bytes; }));
  if (GetParam().ending == Ending::kCancelled) {
    // Cancelling only after bytes were written ensures the folders already exist when the download
    // is abandoned.
    ASSERT_TRUE(pumpUntil([&] { return written > 0; }, 20s));
    EXPECT_TRUE(client.cancel("G"));
  }
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  try {
    handle.result();
    ADD_FAILURE() << "an abandoned download succeeded";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, GetParam().code);
  }
  // Bytes were written, so the folders had been made.
  EXPECT_GT(written, 0);
  // An empty "kept" shows that new and deeper were removed while kept itself stayed.
  EXPECT_TRUE(test::namesIn(folder / "kept").empty());
}

const AbandonedDownloadCase kAbandonedDownloads[] = {
    {"cut_mid_body", cutShort(), AbandonedDownloadCase::Ending::kFails, "NETWORK"},
    {"stalled_mid_body", silentMidBody(), AbandonedDownloadCase::Ending::kStalls, "STALLED"},
    {"cancelled_mid_body", silentMidBody(), AbandonedDownloadCase::Ending::kCancelled, "CANCELLED"},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetAbandonedDownload, testing::ValuesIn(kAbandonedDownloads),
                         test::rowName<AbandonedDownloadCase>);

// Any legal file name is a legal destination, however little room it leaves beside it.
struct LongNameCase {
  friend void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::string fileName;
};

class NetLongName : public NetTest, public testing::WithParamInterface<LongNameCase> {};

TEST_P(NetLongName, DownloadArrivesUnderItsName) {
  server.route("/pkg", Reply::text(200, bigBody(100000)));
  auto to = folder / "long" / GetParam().fileName;
  NetResponse response = runUntilDone(net.download(server.url("/pkg"), to));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(test::readFile(to), bigBody(100000));
  // The folder holds only the named file, with no leftover beside it.
  EXPECT_EQ(test::namesIn(folder / "long"), std::vector<std::string>{GetParam().fileName});
}

// The byte counts are 205 + 4 = 209, 206 + 4 = 210, 251 + 4 = 255, 125 × 2 + 4 = 254, 83 × 3 + 6 =
// 255 and 62 × 4 + 4 = 252. Multi-byte rows use a repeated character of the stated width.
const LongNameCase kLongNames[] = {
    {"ascii_209_bytes", std::string(205, 'a') + ".bin"},
    {"ascii_210_bytes", std::string(206, 'a') + ".bin"},
    {"ascii_255_bytes", std::string(251, 'a') + ".bin"},
    {"two_byte_characters_254_bytes", test::repeated("\xc3\xa9", 125) + ".bin"},
    {"three_byte_characters_255_bytes", test::repeated("\xe2\x82\xac", 83) + "ab.bin"},
    {"four_byte_characters_252_bytes", test::repeated("\xf0\x9f\x8e\xac", 62) + ".bin"},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetLongName, testing::ValuesIn(kLongNames),
                         test::rowName<LongNameCase>);

class NetUnplaceableDownload : public NetTest,
                               public testing::WithParamInterface<test::BlockedDestination> {};

TEST_P(NetUnplaceableDownload, DidNotArriveAndLeavesNoPartialFile) {
  server.route("/pkg", Reply::text(200, bigBody(100000)));
  // Each row's prepare step returns a destination that cannot be written.
  auto to = GetParam().prepare(folder.path());
  auto before = test::namesIn(folder.path());
  BVError error = failureOf(net.download(server.url("/pkg"), to));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_EQ(error.message, "The download didn't arrive.");
  // Comparing listings before and after shows that the failed download added and removed nothing.
  EXPECT_EQ(test::namesIn(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NetUnplaceableDownload,
                         testing::ValuesIn(test::kBlockedDestinations),
                         test::rowName<test::BlockedDestination>);

// A transfer that Net.cancel ended: "CANCELLED", not the task-cancellation error.
void expectCancelledByNet(const TaskHandle<NetResponse>& handle) {
  // Any other exception, such as the task-level Cancelled, propagates and fails the test.
  try {
    handle.result();
    ADD_FAILURE() << "a cancelled transfer succeeded";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "CANCELLED");
    EXPECT_EQ(e.message, "Cancelled.");
  }
}

// ---- bodies held in memory --------------------------------------------------------------

constexpr int64_t kHeldBody = 64 * 1024;

NetLimits holdingLimits() {
  NetLimits limits = test::generousLimits();
  // Only the held-body limit changes; every time limit stays generous.
  limits.heldBody = kHeldBody;
  return limits;
}

Reply sized(int status, int64_t size, bool withLength) {
  Reply reply = Reply::text(status, bigBody(static_cast<size_t>(size)));
  // withLength decides whether the server sends Content-Length.
  reply.contentLength = withLength;
  return reply;
}

// Far more than the limit, then nothing while the connection stays open: an answer that does
// not end, as far as the client can tell.
Reply endless() {
  // A 524288-byte body (8 × 65536) is sent without a length, stalling after 262144 bytes (4 ×
  // 65536), already four times the limit.
  Reply reply = sized(200, 8 * kHeldBody, false);
  reply.stallAfter = 4 * kHeldBody;
  return reply;
}

// How a row's answer is asked for: each way Net holds an answer in memory.
using Asking = Task<NetResponse> (*)(Net& net, const std::string& url,
                                     const std::filesystem::path& folder);

Task<NetResponse> asRequest(Net& net, const std::string& url, const std::filesystem::path&) {
  return net.request("GET", url, {}, std::nullopt, 60);
}
Task<NetResponse> asPut(Net& net, const std::string& url, const std::filesystem::path& folder) {
  // The limit applies to the PUT's answer, not to the 4-byte file sent.
  test::writeFile(folder / "sent.bin", "sent");
  return net.put(url, folder / "sent.bin", {});
}
Task<NetResponse> asDownload(Net& net, const std::string& url, const std::filesystem::path& folder) {
  // Download rows use error statuses, whose bodies are held in memory rather than written to the
  // file.
  return net.download(url, folder / "out/pkg.bin");
}

struct HeldBodyCase {
  friend void PrintTo(const HeldBodyCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Asking asking;
  Reply reply;
};

class NetHeldBody : public NetTest, public testing::WithParamInterface<HeldBodyCase> {
 protected:
  // holding allows bodies of up to 65536 bytes in memory.
  Net holding{NetOptions{holdingLimits(), std::nullopt}};
};

class NetBodyAtTheLimit : public NetHeldBody {};
class NetBodyPastTheLimit : public NetHeldBody {};

TEST_P(NetBodyAtTheLimit, ArrivesWhole) {
  server.route("/body", GetParam().reply);
  // A body of exactly 65536 bytes passes, so the limit is inclusive.
  NetResponse response = runUntilDone(GetParam().asking(holding, server.url("/body"), folder.path()));
  EXPECT_EQ(response.status, GetParam().reply.status);
  EXPECT_EQ(response.data, GetParam().reply.body);
}

const HeldBodyCase kBodiesAtTheLimit[] = {
    {"request", asRequest, sized(200, kHeldBody, true)},
    {"request_without_length", asRequest, sized(200, kHeldBody, false)},
    {"put_answer", asPut, sized(200, kHeldBody, true)},
    {"download_error_body", asDownload, sized(500, kHeldBody, false)},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetBodyAtTheLimit, testing::ValuesIn(kBodiesAtTheLimit),
                         test::rowName<HeldBodyCase>);

// The transfer stops at the limit, whether or not the server said how much was to come and
// whether or not it ever stops sending; the time limits are all far off.
TEST_P(NetBodyPastTheLimit, FailsAsATransportError) {
  server.route("/body", GetParam().reply);
  // A single byte over the limit, 65537, is enough to fail.
  BVError error = failureOf(GetParam().asking(holding, server.url("/body"), folder.path()));
  EXPECT_EQ(error.code, "NETWORK");
  EXPECT_EQ(error.message, kUnreachable);
  ASSERT_TRUE(error.detail);
  // The detail names the limit, for example "longer than 65536 bytes".
  EXPECT_THAT(*error.detail, HasSubstr("longer than " + std::to_string(kHeldBody) + " bytes"));
  // The download row's error body never creates the file.
  EXPECT_FALSE(std::filesystem::exists(folder / "out/pkg.bin"));
}

const HeldBodyCase kBodiesPastTheLimit[] = {
    {"request", asRequest, sized(200, kHeldBody + 1, true)},
    {"request_without_length", asRequest, sized(200, kHeldBody + 1, false)},
    {"request_never_ending", asRequest, endless()},
    {"put_answer", asPut, sized(200, kHeldBody + 1, true)},
    {"download_error_body", asDownload, sized(500, kHeldBody + 1, false)},
};
INSTANTIATE_TEST_SUITE_P(Cases, NetBodyPastTheLimit, testing::ValuesIn(kBodiesPastTheLimit),
                         test::rowName<HeldBodyCase>);

TEST_F(NetTest, DownloadedFileIsNotHeldToTheLimit) {
  // The limit only caps bodies held in memory. This 524288-byte download goes to disk and
  // completes.
  Net holding{NetOptions{holdingLimits(), std::nullopt}};
  server.route("/pkg", sized(200, 8 * kHeldBody, false));
  auto to = folder / "pkg.bin";
  NetResponse response = runUntilDone(holding.download(server.url("/pkg"), to));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(test::readFile(to), bigBody(8 * kHeldBody));
}

// ---- cancellation -----------------------------------------------------------------------

TEST_F(NetTest, CancellingAGroupCancelsOnlyItsTransfers) {
  server.route("/stall", stalledAfterHeaders());
  Reply slowOk = Reply::text(200, "done");
  slowOk.delay = 400ms;
  server.route("/slow", slowOk);
  // Two transfers join group "A". Group "B" holds a request that finishes on its own after 400ms.
  auto first = start(net.request("GET", server.url("/stall"), {}, std::nullopt, 60, "A"));
  auto second = start(net.download(server.url("/stall"), folder / "x.bin", {}, "A"));
  auto other = start(net.request("GET", server.url("/slow"), {}, std::nullopt, 60, "B"));
  // Waiting until all three requests reach the server ensures every transfer has started before
  // the cancel.
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 3; }, 20s));

  // cancel returns false when no transfer in the group exists.
  EXPECT_FALSE(net.cancel("nobody"));
  EXPECT_TRUE(net.cancel("A"));
  ASSERT_TRUE(pumpUntil([&] { return first.done() && second.done() && other.done(); }, 20s));
  expectCancelledByNet(first);
  expectCancelledByNet(second);
  EXPECT_EQ(other.result().data, "done");
  // Groups are gone once their transfers finish, whether cancelled or completed, so cancelling "A"
  // again returns false.
  EXPECT_FALSE(net.hasGroup("A"));
  EXPECT_FALSE(net.hasGroup("B"));
  EXPECT_FALSE(net.cancel("A"));
  EXPECT_FALSE(std::filesystem::exists(folder / "x.bin"));
}

TEST_F(NetTest, CancelWithoutAGroupCancelsEverything) {
  // With nothing running, cancelling everything reports false.
  EXPECT_FALSE(net.cancel());
  server.route("/stall", stalledAfterHeaders());
  auto grouped = start(net.request("GET", server.url("/stall"), {}, std::nullopt, 60, "A"));
  auto loose = start(net.request("GET", server.url("/stall")));
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 2; }, 20s));
  // cancel() with no group reaches grouped and ungrouped transfers alike.
  EXPECT_TRUE(net.cancel());
  ASSERT_TRUE(pumpUntil([&] { return grouped.done() && loose.done(); }, 20s));
  expectCancelledByNet(grouped);
  expectCancelledByNet(loose);
}

TEST_F(NetTest, CancelRightAfterRegistrationGivesOneCancelledOutcome) {
  server.route("/slow", neverAnswers());
  auto handle = start(net.request("GET", server.url("/slow"), {}, std::nullopt, 60, "G"));
  // The group appears when the task has registered its transfer, which may not have started.
  ASSERT_TRUE(pumpUntil([&] { return net.hasGroup("G"); }, 20s));
  // A cancel that lands before the transfer starts still produces exactly one CANCELLED outcome.
  EXPECT_TRUE(net.cancel("G"));
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  expectCancelledByNet(handle);
  EXPECT_FALSE(net.hasGroup("G"));
}

TEST_F(NetTest, TaskCancelledDuringTheWaitStopsTheTransfer) {
  server.route("/stall", stalledAfterHeaders());
  auto handle = start(net.download(server.url("/stall"), folder / "pkg.bin", {}, "G"));
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }, 20s));
  // This cancels the task, not the Net group. The transfer still stops, its group is removed, and
  // no file is placed.
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  EXPECT_THROW(handle.result(), Cancelled);
  EXPECT_FALSE(net.hasGroup("G"));
  EXPECT_FALSE(std::filesystem::exists(folder / "pkg.bin"));
}

TEST_F(NetTest, TaskCancelledBeforeItRanSendsNothing) {
  server.route("/x", Reply::text(200, "ok"));
  // start schedules the task, and it is cancelled before any pumping lets it run.
  auto handle = start(net.request("GET", server.url("/x")));
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }, 20s));
  EXPECT_THROW(handle.result(), Cancelled);
  // Pumping for 100ms gives any late request time to arrive before the test checks that none did.
  pumpFor(100ms);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetTest, CancelReachesRegisteredCrawlsByGroup) {
  int grouped = 0;
  int loose = 0;
  // addCrawl returns an id for removeCrawl, and cancel invokes the callback for a matching group.
  uint64_t a = net.addCrawl("G", [&] { ++grouped; });
  uint64_t b = net.addCrawl(std::nullopt, [&] { ++loose; });
  // An unknown group reaches no crawl and returns false.
  EXPECT_FALSE(net.cancel("H"));
  EXPECT_TRUE(net.cancel("G"));
  EXPECT_EQ(grouped, 1);
  EXPECT_EQ(loose, 0);
  // cancel does not remove crawls: "G" is called a second time, alongside the loose one.
  EXPECT_TRUE(net.cancel());
  EXPECT_EQ(grouped, 2);
  EXPECT_EQ(loose, 1);
  net.removeCrawl(a);
  net.removeCrawl(b);
  // With both crawls removed and no transfers, cancel() has nothing to reach.
  EXPECT_FALSE(net.cancel());
}

}  // namespace
}  // namespace bv
