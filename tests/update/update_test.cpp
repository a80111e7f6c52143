/*
 * Tests the Update helpers a self-update run relies on: parsing and comparing dotted versions,
 * reading a release entry from a feed answer, where the status file and the feed address come from
 * under an overridable home, writing and reading the status record, and judging the output of the
 * process-listing and package-check tools. Each table of cases goes through a parameterized test.
 * Fixtures built on UpdateHome point Update at a fresh temporary home in SetUp and drop the
 * override in TearDown, so every file read or written lands in an empty folder.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Parts = std::vector<int64_t>;

// ---- Versions

struct PartsCase {
  const char* name;
  std::string version;
  // The parts parts must return, or nullopt when the text must be refused.
  std::optional<Parts> want;
};

void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.name; }

// Spaces and tabs around the text are trimmed but a line break is not, and there may be one to
// four numeric pieces. A piece may carry one sign as long as its value is not below zero, so -0
// reads as 0 while -1 is refused. A piece must fit in int64_t: 9223372036854775807 parses, and one
// more fails.
const PartsCase kPartsCases[] = {
    {"three parts", "1.2.3", Parts{1, 2, 3}},
    {"spaces around", " 1.2.3 ", Parts{1, 2, 3}},
    {"tabs and no-break spaces around", "\t\xC2\xA0" "1.2\xE3\x80\x80", Parts{1, 2}},
    {"line break after", "1.2\n", std::nullopt},
    {"four parts", "1.2.3.4", Parts{1, 2, 3, 4}},
    {"five parts", "1.2.3.4.5", std::nullopt},
    {"one part", "7", Parts{7}},
    {"empty", "", std::nullopt},
    {"only spaces", "  ", std::nullopt},
    {"trailing dot", "1.", std::nullopt},
    {"leading dot", ".1", std::nullopt},
    {"empty middle piece", "1..2", std::nullopt},
    {"letter", "1.a", std::nullopt},
    {"negative piece", "1.-1", std::nullopt},
    {"plus sign", "+1.0", Parts{1, 0}},
    {"minus zero", "-0.5", Parts{0, 5}},
    {"sign alone", "1.+", std::nullopt},
    {"two signs", "1.+-1", std::nullopt},
    {"largest 64-bit value", "9223372036854775807", Parts{9223372036854775807}},
    {"past 64 bits", "9223372036854775808", std::nullopt},
    {"space inside", "1. 2", std::nullopt},
};

class VersionParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(VersionParts, ParsesDottedVersions) {
  EXPECT_EQ(Update::parts(GetParam().version), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionParts, ::testing::ValuesIn(kPartsCases),
                         test::rowName<PartsCase>);

struct NewerCase {
  const char* name;
  const char* candidate;
  const char* than;
  bool newer;
};

void PrintTo(const NewerCase& c, std::ostream* os) { *os << c.name; }

// Missing parts count as zero, so 1.2 and 1.2.0 are equal and neither is newer. Pieces compare as
// numbers, so 1.10 beats 1.9. When either side fails to parse, the answer is false.
const NewerCase kNewerCases[] = {
    {"more parts", "1.2.1", "1.2", true},
    {"missing part counts as zero", "1.2", "1.2.0", false},
    {"extra zero part", "1.2.0", "1.2", false},
    {"numeric not textual", "1.10", "1.9", true},
    {"first part decides", "2.0", "10.0", false},
    {"equal", "3.1", "3.1", false},
    {"older", "1.0", "1.0.1", false},
    {"candidate not a version", "abc", "1.0", false},
    {"other not a version", "1.0", "abc", false},
};

class VersionNewer : public ::testing::TestWithParam<NewerCase> {};

TEST_P(VersionNewer, ComparesPartByPart) {
  EXPECT_EQ(Update::isNewer(GetParam().candidate, GetParam().than), GetParam().newer);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionNewer, ::testing::ValuesIn(kNewerCases),
                         test::rowName<NewerCase>);

// ---- Releases
}  // namespace

namespace Update {
// Sits in namespace Update so gtest finds it through argument lookup and prints a failed
// comparison as its three fields, naming an absent digest.
void PrintTo(const Release& release, std::ostream* out) {
  *out << "{" << release.version << ", " << release.url << ", "
       << release.sha256.value_or("(no digest)") << "}";
}
}  // namespace Update

namespace {

struct ReleaseCase {
  const char* name;
  const char* feed;  // JSON text
  // nullopt when the entry must be rejected.
  std::optional<Update::Release> want;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

// version must be a string that parses, yet it is kept as written, spaces included. Among the
// schemes tried, url must be a string starting with http or https in lowercase, with no space and
// no unclosed bracket. A string sha256 is lowercased and kept even when it is empty or not hex,
// while any other type is dropped. Other keys are ignored, and a top level that is not an object
// gives nothing.
const ReleaseCase kReleaseCases[] = {
    {"full entry", R"({"version":"1.3","url":"https://example.com/a.pkg","sha256":"ab12"})",
     Update::Release{"1.3", "https://example.com/a.pkg", "ab12"}},
    {"without digest", R"({"version":"1.3","url":"http://example.com/a.pkg","notes":"x"})",
     Update::Release{"1.3", "http://example.com/a.pkg", std::nullopt}},
    {"version kept as written", R"({"version":" 1.3 ","url":"https://example.com/a"})",
     Update::Release{" 1.3 ", "https://example.com/a", std::nullopt}},
    {"capital digest made small", R"({"version":"1","url":"https://e.com/a","sha256":"AB12EF"})",
     Update::Release{"1", "https://e.com/a", "ab12ef"}},
    {"empty digest stays empty", R"({"version":"1","url":"https://e.com/a","sha256":""})",
     Update::Release{"1", "https://e.com/a", ""}},
    {"malformed digest kept for the run to refuse",
     R"({"version":"1","url":"https://e.com/a","sha256":"not hex"})",
     Update::Release{"1", "https://e.com/a", "not hex"}},
    {"digest as a number is dropped", R"({"version":"1","url":"https://e.com/a","sha256":12})",
     Update::Release{"1", "https://e.com/a", std::nullopt}},
    {"version as a number", R"({"version":1.3,"url":"https://example.com/a.pkg"})",
     std::nullopt},
    {"version does not parse", R"({"version":"1.3 beta","url":"https://example.com/a"})",
     std::nullopt},
    {"no version", R"({"url":"https://example.com/a.pkg"})", std::nullopt},
    {"no url", R"({"version":"1.3"})", std::nullopt},
    {"url not a string", R"({"version":"1.3","url":["https://example.com/a"]})", std::nullopt},
    {"ftp scheme", R"({"version":"1.3","url":"ftp://example.com/a.pkg"})", std::nullopt},
    {"capital scheme", R"({"version":"1.3","url":"HTTPS://example.com/a.pkg"})", std::nullopt},
    {"file scheme", R"({"version":"1.3","url":"file:///tmp/a.pkg"})", std::nullopt},
    {"space in the url", R"({"version":"1.3","url":"https://exa mple.com/"})", std::nullopt},
    {"bracket left open", R"({"version":"1.3","url":"https://[::1/a"})", std::nullopt},
    {"scheme only", R"({"version":"1.3","url":"https"})", std::nullopt},
    {"array", R"([{"version":"1.3","url":"https://example.com/a.pkg"}])", std::nullopt},
    {"string", R"("1.3")", std::nullopt},
    {"null", "null", std::nullopt},
};

// Builds a status-200 response carrying body, the form fromFeedAnswer reads from.
NetResponse okAnswer(std::string body) {
  NetResponse answer;
  answer.status = 200;
  answer.data = std::move(body);
  return answer;
}

class ReleaseFromJson : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseFromJson, KeepsOnlyValidEntries) {
  EXPECT_EQ(Update::Release::fromJson(json::parse(GetParam().feed)), GetParam().want);
}

// The same row read through a NetResponse: with status 200 it must match fromJson, and with the
// same body under 404 it must give nothing.
TEST_P(ReleaseFromJson, ReadsTheSameFromAnOkAnswerOnly) {
  NetResponse answer = okAnswer(GetParam().feed);
  EXPECT_EQ(Update::Release::fromFeedAnswer(answer), GetParam().want);
  answer.status = 404;
  EXPECT_EQ(Update::Release::fromFeedAnswer(answer), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Feeds, ReleaseFromJson, ::testing::ValuesIn(kReleaseCases),
                         test::rowName<ReleaseCase>);

// fromJson takes an optional value, and an absent one gives no release.
TEST(ReleaseFromJson, AbsentValueGivesNoRelease) {
  EXPECT_EQ(Update::Release::fromJson(std::nullopt), std::nullopt);
}

struct AnswerCase {
  const char* name;
  std::string body;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Each body comes with status 200, so only the parsing can refuse it. The last two hold a valid
// version and url and are otherwise well-formed, so they fail only through the depth bound (100000
// brackets) or the size bound (a string past 1<<20 bytes).
const AnswerCase kBadAnswers[] = {
    {"not JSON", "<html>Moved</html>"},
    {"half a document", R"({"version":"1.3","url":"https://exa)"},
    {"nested too deep",
     R"({"version":"1.3","url":"https://e.com/a","x":)" + std::string(100000, '[') +
         std::string(100000, ']') + "}"},
    {"too large", R"({"version":"1.3","url":"https://e.com/a","x":")" +
                      std::string(1 << 20, 'a') + "\"}"},
};

class BadFeedAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BadFeedAnswer, GivesNoRelease) {
  NetResponse answer = okAnswer(GetParam().body);
  EXPECT_EQ(Update::Release::fromFeedAnswer(answer), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Feeds, BadFeedAnswer, ::testing::ValuesIn(kBadAnswers),
                         test::rowName<AnswerCase>);

// ---- Files under the real home

class UpdateHome : public ::testing::Test {
 protected:
  // A fresh folder per test, standing in as the home for every Update path.
  test::TempFolder home;
  fs::path preferences = home / "Library/Preferences/com.brelvo.finalcut.plist";

  // The override is set before any path is asked for, and the preferences folder is made so that
  // tests only need to write the file.
  void SetUp() override {
    Update::overrideHome(home.path());
    fs::create_directories(preferences.parent_path());
  }
  // Cleared so that later tests, including those without this fixture, see the home as it is
  // without an override.
  void TearDown() override { Update::overrideHome(std::nullopt); }

  // Creates missing parent folders, then writes the text in binary mode so its bytes and line
  // breaks reach the file unchanged.
  void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

// The status file sits in a fixed folder under the home, and folder() is exactly that file's
// parent.
TEST_F(UpdateHome, PlacesTheStatusFileUnderTheHome) {
  EXPECT_EQ(Update::home(), home.path());
  EXPECT_EQ(Update::statusFile(),
            home / "Library/Application Support/Brelvo for Final Cut Pro/update.json");
  EXPECT_EQ(Update::folder(), Update::statusFile().parent_path());
}

// With the override cleared, home must still give a non-empty absolute path.
TEST(UpdateRealHome, IsTheUserDatabaseHomeWithoutAnOverride) {
  Update::overrideHome(std::nullopt);
  EXPECT_FALSE(Update::home().empty());
  EXPECT_TRUE(Update::home().is_absolute());
}

// team is checked here as well, because signatureOK below looks for it in the package check's
// output.
TEST(BuiltInFeed, IsAWebAddressOfTheFeedDocument) {
  const std::string feed(Update::feed);
  EXPECT_TRUE(feed.starts_with("https://")) << feed;
  EXPECT_TRUE(feed.ends_with("/finalcut-app/mac/latest.json")) << feed;
  EXPECT_FALSE(Update::team.empty());
}

// The run id goes in unchanged as the value of the run query item.
TEST(TriggerURL, CarriesTheRunId) {
  EXPECT_EQ(Update::triggerURL("0F3C2A1B-0000-4000-8000-00000000ABCD"),
            "brelvo-finalcut://update?run=0F3C2A1B-0000-4000-8000-00000000ABCD");
}

// ---- Feed address

struct FeedCase {
  const char* name;
  std::optional<std::string> plist;  // the preferences file's text; none: no file
  // The address feedURL must return.
  std::string want;
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

// Wraps body in an XML property-list header and root element, so each row gives only the top-level
// value.
std::string xmlPlist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" + body + "</plist>";
}

// The fallback feedURL returns whenever the preference is missing or unusable.
const std::string kBuiltIn(Update::feed);

// feedURL takes the BVUpdateFeed string when it looks like an address, with any scheme including
// file:. It falls back to kBuiltIn when the file is missing, empty, broken, not a property list,
// not topped by a dictionary, lacking the key, holding a non-string or non-address value, or
// padded past 1<<20 bytes.
const FeedCase kFeedCases[] = {
    {"no preferences file", std::nullopt, kBuiltIn},
    {"https address", xmlPlist("<dict><key>BVUpdateFeed</key><string>https://example.com/f.json</string></dict>"),
     "https://example.com/f.json"},
    {"file address, scheme not tested",
     xmlPlist("<dict><key>BVUpdateFeed</key><string>file:///tmp/feed.json</string></dict>"),
     "file:///tmp/feed.json"},
    {"empty string", xmlPlist("<dict><key>BVUpdateFeed</key><string></string></dict>"), kBuiltIn},
    {"not an address", xmlPlist("<dict><key>BVUpdateFeed</key><string>no address</string></dict>"),
     kBuiltIn},
    {"not a string", xmlPlist("<dict><key>BVUpdateFeed</key><integer>3</integer></dict>"), kBuiltIn},
    {"other key only", xmlPlist("<dict><key>Other</key><string>https://e.com/f</string></dict>"),
     kBuiltIn},
    {"top level not a dictionary", xmlPlist("<array><string>https://e.com/f</string></array>"),
     kBuiltIn},
    {"broken", xmlPlist("<dict><key>BVUpdateFeed</key><string>https://e.com/f"), kBuiltIn},
    {"not a property list", "{\"BVUpdateFeed\": \"https://e.com/f\"}", kBuiltIn},
    {"empty file", "", kBuiltIn},
    {"too large", xmlPlist("<dict><key>BVUpdateFeed</key><string>https://e.com/f</string><key>Pad</key><string>" +
                           std::string(1 << 20, 'a') + "</string></dict>"),
     kBuiltIn},
};

// Joins the home fixture to a row, so each row starts from an empty temporary home.
class FeedAddress : public UpdateHome, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(FeedAddress, ComesFromThePreferenceElseTheBuiltInOne) {
  // A row without text writes no file, which covers the missing-file case.
  if (GetParam().plist) writeFile(preferences, *GetParam().plist);
  EXPECT_EQ(Update::feedURL(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Preferences, FeedAddress, ::testing::ValuesIn(kFeedCases),
                         test::rowName<FeedCase>);

// The same key written through test::writeStringPlist with its last argument true, so the binary
// form must be read as well as the XML one.
TEST_F(UpdateHome, FeedAddressReadsABinaryPreferencesFile) {
  test::writeStringPlist(preferences, {{"BVUpdateFeed", "https://example.com/bin.json"}}, true);
  EXPECT_EQ(Update::feedURL(), "https://example.com/bin.json");
}

// A folder at the preferences path must give the fallback rather than an error.
TEST_F(UpdateHome, FeedAddressIsTheBuiltInOneWhenThePreferencesFileIsAFolder) {
  fs::create_directories(preferences);
  EXPECT_EQ(Update::feedURL(), kBuiltIn);
}

// ---- Status records

TEST_F(UpdateHome, WrittenRecordReadsBackWithItsTime) {
  // Seconds since the epoch, taken before the write, as the lower bound for the time the record
  // gets.
  double before = std::chrono::duration<double>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  // The caller's at is replaced by writeStatus's own time, as the float check below shows.
  Update::writeStatus({{"run", "R1"}, {"state", "downloading"}, {"version", "1.3"},
                       {"received", 10}, {"total", -1}, {"at", "caller's"}});

  auto status = Update::readStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["run"], "R1");
  EXPECT_EQ((*status)["state"], "downloading");
  EXPECT_EQ((*status)["received"], 10);
  EXPECT_EQ((*status)["total"], -1);
  ASSERT_TRUE((*status)["at"].is_number_float());
  EXPECT_GE((*status)["at"].get<double>(), before);
  // One compact line, and nothing left beside the file.
  std::ifstream in(Update::statusFile());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(Update::folder()), {}), 1);
}

TEST_F(UpdateHome, EachRecordReplacesTheLastWhole) {
  Update::writeStatus({{"run", "R1"}, {"state", "failed"}, {"stage", "feed"}, {"error", "x"}});
  Update::writeStatus({{"run", "R2"}, {"state", "checking"}});
  auto status = Update::readStatus();
  ASSERT_TRUE(status.has_value());
  // The whole object is compared, so nothing of the first record, such as stage or error, may
  // survive. at is copied from the result because its value is not known beforehand.
  EXPECT_EQ(*status, (json{{"run", "R2"}, {"state", "checking"}, {"at", (*status)["at"]}}));
}

TEST_F(UpdateHome, RecordThatHasNoJsonFormIsNotWritten) {
  Update::writeStatus({{"run", "R1"}, {"state", "checking"}});
  // nlohmann::json cannot dump these bytes as UTF-8 text, so this record is dropped and the first
  // one must stay in place.
  Update::writeStatus({{"run", "R2"}, {"state", "failed"}, {"error", "\xFF\xFE not UTF-8"}});
  auto status = Update::readStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["run"], "R1");
  // No partial or temporary file is left beside the status file.
  EXPECT_EQ(std::distance(fs::directory_iterator(Update::folder()), {}), 1);
}

TEST_F(UpdateHome, AFailedWriteIsSilentAndLeavesNothing) {
  // A file where the folder should be: nothing can be written, and nothing is thrown.
  writeFile(Update::folder(), "in the way");
  Update::writeStatus({{"run", "R1"}, {"state", "checking"}});
  // The status folder is a file, so there is nothing to read either.
  EXPECT_EQ(Update::readStatus(), std::nullopt);
  // Only the blocking file remains in the parent, so the failed write left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Update::folder().parent_path()), {}), 1);
}

struct StatusCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  // The object readStatus must return, or nullopt when it must report nothing.
  std::optional<json> want;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// readStatus returns any JSON object as read, keys and types unchecked, and adds no at of its own.
// It gives nothing for a missing file, a non-object, a cut-off or empty file, text that is not
// JSON, 5000 levels of nesting, or a file past 1<<20 bytes.
const StatusCase kStatusCases[] = {
    {"no file", std::nullopt, std::nullopt},
    {"object", R"({"run":"R","state":"ready","version":"1.3","at":1.5})",
     json{{"run", "R"}, {"state", "ready"}, {"version", "1.3"}, {"at", 1.5}}},
    {"other keys kept as read", R"({"run":7,"extra":[1]})", json{{"run", 7}, {"extra", {1}}}},
    {"array", R"([{"run":"R","state":"ready"}])", std::nullopt},
    {"string", R"("ready")", std::nullopt},
    {"half written", R"({"run":"R","state":"downl)", std::nullopt},
    {"empty", "", std::nullopt},
    {"not JSON", "state=ready", std::nullopt},
    {"nested too deep", "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
     std::nullopt},
    {"too large", "{\"run\":\"" + std::string(1 << 20, 'R') + "\"}", std::nullopt},
};

class StatusRead : public UpdateHome, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusRead, IsLenient) {
  if (GetParam().file) writeFile(Update::statusFile(), *GetParam().file);
  EXPECT_EQ(Update::readStatus(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Records, StatusRead, ::testing::ValuesIn(kStatusCases),
                         test::rowName<StatusCase>);

// A folder at the status path must read as absent rather than throw.
TEST_F(UpdateHome, StatusFileThatIsAFolderReadsAsAbsent) {
  fs::create_directories(Update::statusFile());
  EXPECT_EQ(Update::readStatus(), std::nullopt);
}

// A pipe in place of the status file would hold the reader until some writer came and went; the
// poll reads on the main thread, so only a regular file is read. A writer here hands over a
// valid record, which must still not be taken.
TEST_F(UpdateHome, StatusFileThatIsAPipeReadsAsAbsent) {
  fs::create_directories(Update::folder());
  const fs::path pipe = Update::statusFile();
  // A named pipe, readable and writable only by its owner, takes the status file's place.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::thread writer([&] {
    // A reader that has already gone makes the write fail, not end the test.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Blocks SIGPIPE for this thread only, so a write after the reader has gone returns an error
    // instead of raising the signal.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    int fd = open(pipe.c_str(), O_WRONLY);  // until a reader opens it
    if (fd < 0) return;
    const std::string record = R"({"run":"R","state":"ready","version":"1.3"})";
    // The result is ignored because the write may fail when no reader is left.
    [[maybe_unused]] auto written = write(fd, record.data(), record.size());
    close(fd);
  });

  // This must return without waiting for the writer; if it waited on the pipe, the test would hang
  // here.
  auto status = Update::readStatus();
  // Lets the writer through whether or not the read above opened the pipe.
  int drain = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  // Joined only after drain is open, since until a reader opens the pipe the writer stays blocked
  // in open.
  writer.join();
  // Closed after the join, so the writer finds a reader when it writes.
  close(drain);
  EXPECT_EQ(status, std::nullopt);
}

// ---- Tool output

const std::string kExtension = "/Applications/Brelvo.app/Contents/PlugIns/Brelvo.appex/Contents/MacOS/BrelvoExtension";

struct ListingCase {
  const char* name;
  // The tool's status number and printed text, given as the pair in each row.
  Update::ToolOutput listing;
  // Whether panelRunning must report the panel as running.
  bool running;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// A line counts only when, once spaces and tabs around it are trimmed, it equals kExtension
// exactly, letter case included. Any nonzero status (1, 2 or -1 here) answers true whatever was
// printed, so a listing that could not be had is treated as the panel running.
const ListingCase kListingCases[] = {
    {"extension after two spaces", {0, "/sbin/launchd\n  " + kExtension + "\n/bin/ps\n"}, true},
    {"extension on the last line without a break", {0, "/bin/zsh\n" + kExtension}, true},
    {"extension with a trailing tab", {0, kExtension + "\t\n"}, true},
    {"one character more", {0, kExtension + "x\n"}, false},
    {"other letter case", {0, "/Applications/Brelvo.app/Contents/PlugIns/Brelvo.appex/Contents/MacOS/brelvoextension\n"}, false},
    {"host application only", {0, "/Applications/Brelvo.app/Contents/MacOS/Brelvo\n"}, false},
    {"empty listing", {0, ""}, false},
    {"blank lines only", {0, "\n\n  \n"}, false},
    {"listing failed", {1, "ps: illegal option\n"}, true},
    {"listing could not start", {-1, "No such file or directory"}, true},
    {"listing failed though it printed nothing of ours", {2, "/bin/zsh\n"}, true},
};

class PanelRunning : public ::testing::TestWithParam<ListingCase> {};

TEST_P(PanelRunning, JudgesTheProcessListing) {
  EXPECT_EQ(Update::panelRunning(GetParam().listing), GetParam().running);
}

INSTANTIATE_TEST_SUITE_P(Listings, PanelRunning, ::testing::ValuesIn(kListingCases),
                         test::rowName<ListingCase>);

const std::string kSigned =
    "Status: signed by a developer certificate issued by Apple for distribution";
const std::string kNotarized = "Notarization: trusted by the Apple notary service";
// The signer text signatureOK requires, taken from Update::team.
const std::string kTeam(Update::team);

struct SignatureCase {
  const char* name;
  Update::ToolOutput check;
  // Whether signatureOK must accept the package.
  bool ok;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

// signatureOK needs the signed line, the notarization line and the team text all present, in any
// order and with matching letter case, and a zero status. A nonzero status, or a check that could
// not start, fails even when all three are printed.
const SignatureCase kSignatureCases[] = {
    {"all three", {0, "Package \"x.pkg\":\n   " + kSigned + "\n   " + kNotarized + "\n   1. " + kTeam + "\n"}, true},
    {"any order", {0, "1. " + kTeam + "\n" + kNotarized + "\n" + kSigned}, true},
    {"notarization missing", {0, kSigned + "\n1. " + kTeam}, false},
    {"certificate line missing", {0, kNotarized + "\n1. " + kTeam}, false},
    {"another signer", {0, kSigned + "\n" + kNotarized + "\n1. Developer ID Installer: Someone Else (AAAAAAAAAA)"}, false},
    {"other letter case", {0, kSigned + "\nnotarization: trusted by the apple notary service\n" + kTeam}, false},
    {"all three but the check failed", {1, kSigned + "\n" + kNotarized + "\n" + kTeam}, false},
    {"check could not start", {-1, "No such file or directory"}, false},
};

class SignatureOK : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureOK, JudgesThePackageCheck) {
  EXPECT_EQ(Update::signatureOK(GetParam().check), GetParam().ok);
}

INSTANTIATE_TEST_SUITE_P(Checks, SignatureOK, ::testing::ValuesIn(kSignatureCases),
                         test::rowName<SignatureCase>);

}  // namespace
}  // namespace bv
