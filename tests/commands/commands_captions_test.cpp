// The caption and silence-detection commands through a real bridge without a web view, against
// the service on a loopback HTTPS server: the request as the service parses it, the single repeat,
// each answer's mapping, cancellation mid-upload, and the SRT and discard file rules.
#include "commands/commands_captions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "commands/command_panel_support.h"
#include "commands/commands_media.h"
#include "commands/commands_tools.h"
#include "commands/multipart_form.h"
#include "finalcut/files.h"
#include "media/media_fixtures.h"
#include "support/scoped_environment.h"
#include "support/table/row_name.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

using test::answered;
using test::refused;
using test::hangs;
using test::Reply;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The text every AUTH refusal carries, whether the token was missing or the service answered 401.
const std::string kExpired = "Your session has expired. Please log in again.";

std::string readFile(const fs::path& path) {
  // Read in binary, so NUL and CRLF bytes come back unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A path that reads as lying inside the temporary folder, while the system, which stops a path at
// its first NUL, would open the file before it.
std::string smuggled(const fs::path& file) {
  // For a file folder/outside.m4a, ".." after the NUL climbs back to `folder`, and the rest names
  // the mixdown in the temporary folder. A check that reads the whole string sees the mixdown,
  // while the system opens the outside file.
  return file.string() + std::string(1, '\0') + "/../tmp/Brelvo/brelvo-audio-0A1B2C3D.m4a";
}

// Fixture for the service-backed commands: file roots go into the test folder, and the caption and
// tool commands are registered on a standalone panel whose service address is this test's own
// prefix. A mixdown holding `audio` is written in the temporary folder for each test.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Files::overrideRoots(Files::Roots{folder / "tmp", folder / "home"});
    registerCaptionCommands(*calls.bridge, test::unowned(panel));
    registerToolCommands(*calls.bridge, test::unowned(panel));
    mixdown = Files::temp() / "brelvo-audio-0A1B2C3D.m4a";
    std::ofstream(mixdown, std::ios::binary) << audio;
  }
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  // Each test has its own address on the one service.
  static std::string base() {
    // Parameterized suite and test names contain '/' (for example "Rows/Checks" and
    // "RefuseBeforeAnyRequest/3"). They become '-', so the prefix stays a single path segment:
    // "/Rows-Checks-RefuseBeforeAnyRequest-3/".
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    return "/" + name + "/";
  }
  std::string path(const std::string& endpoint) const { return prefix + endpoint; }
  std::vector<test::RecordedRequest> requests(const std::string& endpoint) const {
    return test::service().requests(path(endpoint));
  }

  test::TempFolder folder;
  test::PageCalls calls;
  // Must be declared before `panel`, whose initializer reads it.
  std::string prefix = base();
  std::shared_ptr<test::StandalonePanel> panel =
      std::make_shared<test::StandalonePanel>(calls.bridge, test::service().url(prefix));
  // The length of 33 is given because the literal starts with NUL, and a plain C-string
  // constructor would stop at it. CRLF and a leading "--" inside the bytes make the upload carry
  // them unchanged without ending the multipart part early.
  std::string audio = std::string("\0\1mixdown bytes\r\n--not a boundary", 33);
  fs::path mixdown;
};

// ---- transcription ----

TEST_F(ServiceCommands, TranscriptionSendsTheFormAndAnswersTheTranscriptUnchanged) {
  json transcript = {{"words", {{{"w", "hello"}, {"s", 0.5}}}}, {"language", "en"}};
  test::service().route(path("transcribe-v2"), Reply::text(200, transcript.dump()));
  json reply = calls.call("captions:transcribe",
                          {{"file", mixdown.string()}, {"token", "tok-1"}, {"jobId", "t1"}});
  EXPECT_EQ(reply, answered(transcript));

  auto sent = requests("transcribe-v2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  std::vector<test::FormPart> parts = test::formParts(sent[0]);
  // Five text fields followed by the audio part last.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(test::formFields(sent[0]), (Fields{{"granularity", "word"},
                                               {"languageHint", "auto"},
                                               {"source", "finalcut-editable"},
                                               {"removeFillers", "false"},
                                               {"client", "finalcut"}}));
  EXPECT_EQ(parts[5].name, "audio");
  // The part takes the mixdown's file name, and .m4a audio is labelled audio/mp4.
  EXPECT_EQ(parts[5].fileName, "brelvo-audio-0A1B2C3D.m4a");
  EXPECT_EQ(parts[5].contentType, "audio/mp4");
  EXPECT_EQ(parts[5].body, audio);

  // The condition is never true, so this just runs the main loop for 50 ms to let late progress
  // events arrive.
  pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  std::vector<json> events = calls.events("progress");
  ASSERT_FALSE(events.empty());
  for (const json& event : events) {
    EXPECT_EQ(event["stage"], "upload");
    EXPECT_EQ(event["jobId"], "t1");
    EXPECT_GE(event["pct"], 0);
    EXPECT_LE(event["pct"], 100);
  }
  EXPECT_EQ(events.back()["pct"], 100);
}

struct FormCase {
  const char* name;
  json args;
  Fields want;

  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

// removeFillers is "true" only for JSON true; the string "true" stays "false". hasTranscriptReview
// is added after client only when truthy (1 counts), and false leaves it out. An empty
// languageHint is sent empty rather than "auto", and numbers are sent as their text.
const FormCase kForms[] = {
    {"page's choices and both flags",
     {{"granularity", "segment"}, {"languageHint", "de"}, {"source", "s"}, {"client", "c"},
      {"removeFillers", true}, {"hasTranscriptReview", 1}},
     {{"granularity", "segment"}, {"languageHint", "de"}, {"source", "s"},
      {"removeFillers", "true"}, {"client", "c"}, {"hasTranscriptReview", "true"}}},
    {"empty hint sent empty, flags as text stay false",
     {{"languageHint", ""}, {"removeFillers", "true"}, {"hasTranscriptReview", false}},
     {{"granularity", "word"}, {"languageHint", ""}, {"source", "finalcut-editable"},
      {"removeFillers", "false"}, {"client", "finalcut"}}},
    {"numbers as their text", {{"granularity", 2}, {"client", 1.5}},
     {{"granularity", "2"}, {"languageHint", "auto"}, {"source", "finalcut-editable"},
      {"removeFillers", "false"}, {"client", "1.5"}}},
};

class TranscriptionForms : public ServiceCommands,
                           public ::testing::WithParamInterface<FormCase> {};

TEST_P(TranscriptionForms, CarryTheFieldsInOrder) {
  test::service().route(path("transcribe-v2"), Reply::text(200, "{}"));
  json args = GetParam().args;
  args["file"] = mixdown.string();
  args["token"] = "tok";
  ASSERT_EQ(calls.call("captions:transcribe", args), answered(json::object()));
  auto sent = requests("transcribe-v2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(test::formFields(sent[0]), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Rows, TranscriptionForms, testing::ValuesIn(kForms),
                         test::rowName<FormCase>);

// The replies are used in order for successive requests. `uploads` is how many requests the
// service must have recorded.
struct Answer {
  const char* name;
  std::vector<Reply> replies;
  json want;  // the whole reply
  size_t uploads;

  friend void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }
};

Reply jsonReply(int status, const json& body) { return Reply::text(status, body.dump()); }

// Only 504 and 502 are repeated, and only once. 401 and 413 are final. The error text comes from a
// string "error", else "message", else "Transcription failed (N).". A 200 whose body is not a JSON
// object counts as failed. The third row lists a single reply yet expects two uploads, so both
// attempts get that reply.
const Answer kTranscriptionAnswers[] = {
    {"504 then a transcript", {Reply::text(504, ""), jsonReply(200, {{"text", "hi"}})},
     answered({{"text", "hi"}}), 2},
    {"502 twice with the service's error",
     {jsonReply(502, {{"error", "Busy"}}), jsonReply(502, {{"error", "Still busy"}})},
     refused("HTTP", "Still busy"), 2},
    {"502 twice without a text", {Reply::text(502, "bad gateway")},
     refused("HTTP", "Transcription failed (502)."), 2},
    {"502 then 401", {Reply::text(502, ""), Reply::text(401, "")}, refused("AUTH", kExpired), 2},
    {"401 is not repeated", {Reply::text(401, ""), jsonReply(200, json::object())},
     refused("AUTH", kExpired), 1},
    {"413", {jsonReply(413, {{"error", "big"}})},
     refused("HTTP", "This project's audio is too large to upload."), 1},
    {"200 with an array", {jsonReply(200, json::array({1}))},
     refused("HTTP", "Transcription failed (200)."), 1},
    {"200 not json", {Reply::text(200, "<html>")}, refused("HTTP", "Transcription failed (200)."),
     1},
    {"500 with a number error and a message",
     {jsonReply(500, {{"error", 7}, {"message", "Model down"}})}, refused("HTTP", "Model down"), 1},
    {"500 without a text", {Reply::text(500, "")}, refused("HTTP", "Transcription failed (500)."),
     1},
};

class TranscriptionAnswers : public ServiceCommands,
                             public ::testing::WithParamInterface<Answer> {};

TEST_P(TranscriptionAnswers, MapToTheReply) {
  test::service().route(path("transcribe-v2"), GetParam().replies);
  json reply =
      calls.call("captions:transcribe", {{"file", mixdown.string()}, {"token", "tok"}});
  EXPECT_EQ(reply, GetParam().want);
  // Counts attempts, which shows whether the single repeat happened.
  EXPECT_EQ(requests("transcribe-v2").size(), GetParam().uploads);
}

INSTANTIATE_TEST_SUITE_P(Rows, TranscriptionAnswers, testing::ValuesIn(kTranscriptionAnswers),
                         test::rowName<Answer>);

TEST_F(ServiceCommands, ARepeatedUploadReportsItsProgressAfresh) {
  test::service().route(path("transcribe-v2"),
                        std::vector<Reply>{Reply::text(504, ""), jsonReply(200, json::object())});
  ASSERT_EQ(calls.call("captions:transcribe", {{"file", mixdown.string()}, {"token", "tok"}}),
            answered(json::object()));
  pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  std::vector<json> events = calls.events("progress");
  int finished = 0;
  for (const json& event : events) {
    // No jobId was given, so every event carries null for it.
    EXPECT_EQ(event["jobId"], nullptr);
    if (event["pct"] == 100) ++finished;
  }
  // At least two events at 100 shows that the repeat after the 504 reports its progress from the
  // start.
  EXPECT_GE(finished, 2) << "both uploads reported";
}

struct Check {
  const char* name;
  const char* command;
  // "{missing}", "{escape}" and "{smuggled}" are replaced as well; filled() shows each one.
  json args;  // "{mixdown}" and "{outside}" stand for those files
  json want;

  friend void PrintTo(const Check& c, std::ostream* os) { *os << c.name; }
};

// The file checks come before the token check: an outside file with no token is refused as
// BAD_ARGS, not AUTH. An empty token is treated like a missing one.
const Check kChecks[] = {
    {"transcribe without a file", "captions:transcribe", {{"token", "t"}},
     refused("BAD_ARGS", "Missing file.")},
    {"transcribe outside the folder before the token", "captions:transcribe",
     {{"file", "{outside}"}}, refused("BAD_ARGS", "Brelvo can't find the audio to transcribe.")},
    {"transcribe a missing mixdown", "captions:transcribe",
     {{"file", "{missing}"}, {"token", "t"}},
     refused("BAD_ARGS", "Brelvo can't find the audio to transcribe.")},
    {"transcribe out through dot segments", "captions:transcribe",
     {{"file", "{escape}"}, {"token", "t"}},
     refused("BAD_ARGS", "Brelvo can't find the audio to transcribe.")},
    {"transcribe a file named before a NUL", "captions:transcribe",
     {{"file", "{smuggled}"}, {"token", "t"}},
     refused("BAD_ARGS", "Brelvo can't find the audio to transcribe.")},
    {"transcribe without a token", "captions:transcribe", {{"file", "{mixdown}"}},
     refused("AUTH", kExpired)},
    {"transcribe with an empty token", "captions:transcribe",
     {{"file", "{mixdown}"}, {"token", ""}}, refused("AUTH", kExpired)},
    {"detect without audio", "tools:detectSilence", {{"token", "t"}},
     refused("BAD_ARGS", "Missing audio.")},
    {"detect outside the folder", "tools:detectSilence", {{"audio", "{outside}"}},
     refused("BAD_ARGS", "That audio file is not one Brelvo made.")},
    {"detect without a token", "tools:detectSilence", {{"audio", "{mixdown}"}},
     refused("AUTH", kExpired)},
    {"detect a file named before a NUL", "tools:detectSilence",
     {{"audio", "{smuggled}"}, {"token", "t"}},
     refused("BAD_ARGS", "That audio file is not one Brelvo made.")},
    {"mp3 without a file", "captions:mp3", json::object(), refused("BAD_ARGS", "Missing file.")},
    {"mp3 outside the folder", "captions:mp3", {{"file", "{outside}"}},
     refused("BAD_ARGS", "Brelvo can't find the mixed audio.")},
    {"mp3 of a missing file", "captions:mp3", {{"file", "{missing}"}},
     refused("BAD_ARGS", "Brelvo can't find the mixed audio.")},
    {"mp3 of a file named before a NUL", "captions:mp3", {{"file", "{smuggled}"}},
     refused("BAD_ARGS", "Brelvo can't find the mixed audio.")},
    {"saveSrt of strings only", "captions:saveSrt", {{"captions", {"a", 1}}},
     refused("BAD_ARGS", "There are no captions to save.")},
    {"saveSrt without captions", "captions:saveSrt", {{"name", "x"}},
     refused("BAD_ARGS", "There are no captions to save.")},
};

class Checks : public ServiceCommands, public ::testing::WithParamInterface<Check> {
 protected:
  json filled(json args) {
    // The outside file is written in the test folder, beside the temporary folder rather than
    // inside it. The "{escape}" path climbs two levels from the temporary folder and so names this
    // same file.
    fs::path outside = folder / "outside.m4a";
    std::ofstream(outside) << audio;
    for (auto& [key, value] : args.items()) {
      if (value == "{mixdown}") value = mixdown.string();
      if (value == "{outside}") value = outside.string();
      if (value == "{missing}") value = (Files::temp() / "gone.m4a").string();
      if (value == "{escape}") value = (Files::temp() / ".." / ".." / "outside.m4a").string();
      if (value == "{smuggled}") value = smuggled(outside);
    }
    return args;
  }
};

TEST_P(Checks, RefuseBeforeAnyRequest) {
  // Both routes answer 200, so any request that did go out would be recorded. Finding both lists
  // empty proves the refusal came first.
  test::service().route(path("transcribe-v2"), Reply::text(200, "{}"));
  test::service().route(path("detect-silence"), Reply::text(200, "{}"));
  EXPECT_EQ(calls.call(GetParam().command, filled(GetParam().args)), GetParam().want);
  EXPECT_TRUE(requests("transcribe-v2").empty());
  EXPECT_TRUE(requests("detect-silence").empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, Checks, testing::ValuesIn(kChecks), test::rowName<Check>);

TEST_F(ServiceCommands, AGonePanelAnswersNullWithoutARequest) {
  // With the panel gone, both service commands answer null and send nothing, and either cancel
  // answers false.
  panel->gone = true;
  test::service().route(path("transcribe-v2"), Reply::text(200, "{}"));
  EXPECT_EQ(calls.call("captions:transcribe", {{"file", mixdown.string()}, {"token", "t"}}),
            answered(nullptr));
  EXPECT_EQ(calls.call("tools:detectSilence", {{"audio", mixdown.string()}, {"token", "t"}}),
            answered(nullptr));
  EXPECT_EQ(calls.call("captions:cancel"), answered(false));
  EXPECT_EQ(calls.call("tools:cancel"), answered(false));
  EXPECT_TRUE(requests("transcribe-v2").empty());
}

// The spooled body lies in the private temporary directory ($TMPDIR) while the upload runs.
class SpoolFolder {
 public:
  // The folder is made readable by its owner only (0700). TMPDIR points at it for the object's
  // lifetime, through ScopedEnvironment.
  explicit SpoolFolder(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    environment_.set("TMPDIR", folder_.c_str());
  }
  bool empty() const { return fs::is_empty(folder_); }

 private:
  fs::path folder_;
  test::ScopedEnvironment environment_;
};

struct Cancel {
  const char* name;
  const char* command;
  const char* endpoint;
  const char* cancel;
  json cancelArgs;

  friend void PrintTo(const Cancel& c, std::ostream* os) { *os << c.name; }
};

// The second row ends a transcription with tools:cancel given no id, which shows that a cancel
// without an id reaches jobs of another command group.
const Cancel kCancels[] = {
    {"transcription by id", "captions:transcribe", "transcribe-v2", "captions:cancel",
     {{"jobId", "job-7"}}},
    {"transcription with every job", "captions:transcribe", "transcribe-v2", "tools:cancel",
     json::object()},
    {"detection by id", "tools:detectSilence", "detect-silence", "tools:cancel",
     {{"jobId", "job-7"}}},
};

class Cancels : public ServiceCommands, public ::testing::WithParamInterface<Cancel> {};

TEST_P(Cancels, EndMidUploadWithCancelledAndNoBodyLeft) {
  const Cancel& c = GetParam();
  SpoolFolder spool(folder / "spool");
  test::service().route(path(c.endpoint), hangs());
  // The args hold both "file" and "audio", so the same set suits either command.
  json args = {{"file", mixdown.string()}, {"audio", mixdown.string()}, {"token", "t"},
               {"jobId", "job-7"}};
  int64_t id = calls.post(c.command, args);
  ASSERT_TRUE(pumpUntil([&] { return !requests(c.endpoint).empty(); }));
  // The spooled body exists while the upload hangs, and after cancelling it must be gone.
  EXPECT_FALSE(spool.empty());
  EXPECT_EQ(calls.call(c.cancel, c.cancelArgs), answered(true));
  EXPECT_EQ(calls.replyTo(id), refused("CANCELLED", "Cancelled."));
  EXPECT_TRUE(spool.empty());
  EXPECT_FALSE(panel->jobs().running("job-7"));
}

INSTANTIATE_TEST_SUITE_P(Rows, Cancels, testing::ValuesIn(kCancels), test::rowName<Cancel>);

struct EveryJob {
  const char* name;
  // Cancels every running job, as the page does without an id or the panel does when it stops.
  void (*cancel)(test::PageCalls& calls, test::StandalonePanel& panel);

  friend void PrintTo(const EveryJob& e, std::ostream* os) { *os << e.name; }
};

const EveryJob kEveryJob[] = {
    {"captions:cancel without an id",
     [](test::PageCalls& calls, test::StandalonePanel&) {
       EXPECT_EQ(calls.call("captions:cancel"), answered(true));
     }},
    {"tools:cancel without an id",
     [](test::PageCalls& calls, test::StandalonePanel&) {
       EXPECT_EQ(calls.call("tools:cancel"), answered(true));
     }},
    {"the panel stopping",
     [](test::PageCalls&, test::StandalonePanel& panel) { panel.jobs().cancelAll(); }},
};

class EveryJobCancelled : public ServiceCommands, public ::testing::WithParamInterface<EveryJob> {
 protected:
  // An hour of project keeps the mixer busy until it is cancelled.
  json longMix() {
    fs::path tone = folder / "tone.wav";
    test::makeTone(tone, test::Tone{});
    json piece = {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1},
                  {"src", "file://" + tone.string()}};
    // A single one-second piece in an hour-long project, so the mix is still running when it is
    // cancelled.
    return {{"jobId", "mix"}, {"pieces", {piece}}, {"duration", 3600}};
  }
  // Counts only the mixer's progress events, leaving out upload ones.
  size_t mixEvents() const {
    std::vector<json> events = calls.events("progress");
    return std::count_if(events.begin(), events.end(),
                         [](const json& event) { return event.value("cmd", "") == "export_audio"; });
  }
};

TEST_P(EveryJobCancelled, EndsATranscriptionAndAMixdownEachWithOneAnswer) {
  registerMediaCommands(*calls.bridge, test::unowned(panel));
  SpoolFolder spool(folder / "spool");
  test::service().route(path("transcribe-v2"), hangs());
  int64_t mix = calls.post("media:mixAudio", longMix());
  int64_t words = calls.post("captions:transcribe",
                             {{"file", mixdown.string()}, {"token", "t"}, {"jobId", "words"}});
  // Both jobs must be mid-work, with the upload received and at least two mix events, before
  // everything is cancelled.
  ASSERT_TRUE(
      pumpUntil([&] { return !requests("transcribe-v2").empty() && mixEvents() >= 2; }));

  GetParam().cancel(calls, *panel);
  EXPECT_EQ(calls.replyTo(mix), refused("CANCELLED", "Cancelled."));
  EXPECT_EQ(calls.replyTo(words), refused("CANCELLED", "Cancelled."));
  // Pumps a further 100 ms, so a late second answer to either call would show in the counts below.
  pumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(calls.replyCount(mix), 1u);
  EXPECT_EQ(calls.replyCount(words), 1u);
  EXPECT_FALSE(panel->jobs().running("mix"));
  EXPECT_FALSE(panel->jobs().running("words"));
  EXPECT_TRUE(spool.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, EveryJobCancelled, testing::ValuesIn(kEveryJob),
                         test::rowName<EveryJob>);

TEST_F(ServiceCommands, CancelOfNothingAnswersFalse) {
  EXPECT_EQ(calls.call("captions:cancel", {{"jobId", "none"}}), answered(false));
  EXPECT_EQ(calls.call("tools:cancel", {{"jobId", "none"}}), answered(false));
}

// ---- silence detection ----

TEST_F(ServiceCommands, DetectionSendsItsFormAndAnswersTheCutPlan) {
  json plan = {{{"start", 1.5}, {"end", 2}}};
  test::service().route(path("detect-silence"), jsonReply(200, {{"cutPlan", plan}}));
  json reply = calls.call("tools:detectSilence", {{"audio", mixdown.string()},
                                                  {"token", "tok-2"},
                                                  {"fps", 30},
                                                  {"padding", "0.2"},
                                                  {"minCutDuration", "5"},
                                                  {"jobId", "d1"}});
  // The cut plan is answered as sent, and a missing summary becomes an empty object.
  EXPECT_EQ(reply, answered({{"cutPlan", plan}, {"summary", json::object()}}));
  auto sent = requests("detect-silence");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-2");
  // The number 30 is sent as "30" and the text padding unchanged. Fields the page left out are
  // sent empty, and minCutDuration goes out as "0.1" here even though "5" was given.
  EXPECT_EQ(test::formFields(sent[0]), (Fields{{"fps", "30"},
                                               {"sensitivity", ""},
                                               {"minSilenceDuration", ""},
                                               {"padding", "0.2"},
                                               {"minSpeechFrames", ""},
                                               {"minCutDuration", "0.1"}}));
  std::vector<test::FormPart> parts = test::formParts(sent[0]);
  // Six text fields followed by the audio part at index 6.
  ASSERT_EQ(parts.size(), 7u);
  EXPECT_EQ(parts[6].name, "audio");
  EXPECT_EQ(parts[6].contentType, "audio/mp4");
  EXPECT_EQ(parts[6].body, audio);
  pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  // Detection reports no progress events, unlike transcription.
  EXPECT_TRUE(calls.events("progress").empty());
}

TEST_F(ServiceCommands, DetectionDefaultsEveryField) {
  test::service().route(path("detect-silence"),
                        jsonReply(200, {{"cutPlan", json::array()}, {"summary", {{"cuts", 0}}}}));
  EXPECT_EQ(calls.call("tools:detectSilence", {{"audio", mixdown.string()}, {"token", "t"}}),
            answered({{"cutPlan", json::array()}, {"summary", {{"cuts", 0}}}}));
  auto sent = requests("detect-silence");
  ASSERT_EQ(sent.size(), 1u);
  // With nothing given, fps is 25, minCutDuration "0.1", and the rest are sent empty.
  EXPECT_EQ(test::formFields(sent[0]),
            (Fields{{"fps", "25"}, {"sensitivity", ""}, {"minSilenceDuration", ""}, {"padding", ""},
                    {"minSpeechFrames", ""}, {"minCutDuration", "0.1"}}));
}

// Detection never repeats, not even on 502. A failure reads "Server error N" unless the body
// carries a string "error", which is preferred over "message". A cut plan that isn't an array, or
// is missing, counts as a failure.
const Answer kDetectionAnswers[] = {
    {"401", {Reply::text(401, "")}, refused("AUTH", kExpired), 1},
    {"502 is not repeated", {Reply::text(502, ""), jsonReply(200, {{"cutPlan", json::array()}})},
     refused("HTTP", "Server error 502"), 1},
    {"413 as any failure", {Reply::text(413, "")}, refused("HTTP", "Server error 413"), 1},
    {"cut plan not an array", {jsonReply(200, {{"cutPlan", json::object()}})},
     refused("HTTP", "Server error 200"), 1},
    {"cut plan missing with a message", {jsonReply(200, {{"message", "No speech"}})},
     refused("HTTP", "No speech"), 1},
    {"500 with an error", {jsonReply(500, {{"error", "Down"}, {"message", "m"}})},
     refused("HTTP", "Down"), 1},
};

class DetectionAnswers : public ServiceCommands, public ::testing::WithParamInterface<Answer> {};

TEST_P(DetectionAnswers, MapToTheReply) {
  test::service().route(path("detect-silence"), GetParam().replies);
  json reply = calls.call("tools:detectSilence", {{"audio", mixdown.string()}, {"token", "t"}});
  EXPECT_EQ(reply, GetParam().want);
  EXPECT_EQ(requests("detect-silence").size(), GetParam().uploads);
}

INSTANTIATE_TEST_SUITE_P(Rows, DetectionAnswers, testing::ValuesIn(kDetectionAnswers),
                         test::rowName<Answer>);

// ---- files ----

TEST_F(ServiceCommands, Mp3VendsAMixdownOfMoreThanFourBytes) {
  fs::path four = Files::temp() / "four.m4a";
  fs::path five = Files::temp() / "five.m4a";
  // Four bytes is refused and five is accepted, which sets the limit at more than four.
  std::ofstream(four) << "1234";
  std::ofstream(five) << "12345";
  EXPECT_EQ(calls.call("captions:mp3", {{"file", four.string()}}),
            refused("RENDER_FAILED", "Invalid audio file size"));
  json reply = calls.call("captions:mp3", {{"file", five.string()}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["data"]["file"], five.string());
  EXPECT_EQ(reply["data"]["bytes"], 5);
  EXPECT_TRUE(reply["data"]["url"].get<std::string>().starts_with("bvpanel://local/"));
  panel->gone = true;
  // With the panel gone, the file is still answered but its url is empty.
  EXPECT_EQ(calls.call("captions:mp3", {{"file", five.string()}})["data"]["url"], "");
}

TEST_F(ServiceCommands, SaveSrtWritesANewFileInTheKeptFolderEachTime) {
  // The "1.5" end given as text is read as a number, and the bare string entry is skipped. The SRT
  // therefore holds two captions.
  json captions = {{{"start", 0}, {"end", "1.5"}, {"text", "Hello"}}, "skipped",
                   {{"start", 2}, {"end", 3}, {"text", "World"}}};
  json first = calls.call("captions:saveSrt", {{"captions", captions}, {"name", "Talk: one"}});
  json second = calls.call("captions:saveSrt", {{"captions", captions}, {"name", "Talk: one"}});
  ASSERT_EQ(first["ok"], true) << first;
  ASSERT_EQ(second["ok"], true) << second;
  fs::path kept = Files::kept();
  std::string base = Files::safeName("Talk: one");
  EXPECT_EQ(first["data"]["file"], (kept / (base + ".srt")).string());
  // The same name a second time gets " 2" before the extension rather than overwriting the first
  // file.
  EXPECT_EQ(second["data"]["file"], (kept / (base + " 2.srt")).string());
  std::string want = Files::srt({{0, 1.5, "Hello"}, {2, 3, "World"}});
  EXPECT_EQ(readFile(kept / (base + ".srt")), want);
  EXPECT_EQ(readFile(kept / (base + " 2.srt")), want);
  // Exactly two entries, so no intermediate file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 2)
      << "no aside file left";

  json unnamed = calls.call("captions:saveSrt", {{"captions", {{{"text", "x"}}}}});
  // Without a name, the default file name is used.
  EXPECT_EQ(unnamed, answered({{"file", (kept / "Brelvo captions.srt").string()}}));
}

// 80 family emoji are 80 characters but 1,440 bytes, past the file system's 255-byte names.
TEST_F(ServiceCommands, SaveSrtKeepsALongNameWithinTheNameLimitInWholeCharacters) {
  // Man, ZWJ, woman, ZWJ, girl: 4+3+4+3+4 = 18 bytes, so 80 of them make 1,440. Thirteen make 234
  // bytes, which leaves room for ".srt" (238) and " 2.srt" (240). Fourteen would reach 252 plus 6,
  // past 255. The name is cut at whole families.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string name;
  for (int i = 0; i < 80; ++i) name += family;
  json captions = {{{"start", 0}, {"end", 1}, {"text", "Hello"}}};
  json first = calls.call("captions:saveSrt", {{"captions", captions}, {"name", name}});
  json second = calls.call("captions:saveSrt", {{"captions", captions}, {"name", name}});
  ASSERT_EQ(first["ok"], true) << first;
  ASSERT_EQ(second["ok"], true) << second;
  std::string thirteen;
  for (int i = 0; i < 13; ++i) thirteen += family;
  EXPECT_EQ(first["data"]["file"], (Files::kept() / (thirteen + ".srt")).string());
  EXPECT_EQ(second["data"]["file"], (Files::kept() / (thirteen + " 2.srt")).string());
  EXPECT_EQ(readFile(Files::kept() / (thirteen + " 2.srt")), Files::srt({{0, 1, "Hello"}}));
}

TEST_F(ServiceCommands, SaveSrtWhereNoFolderCanBeFailsAndWritesNothing) {
  fs::path movies = folder / "home" / "Movies";
  fs::create_directories(movies);
  // A plain file sits where the kept folder must be created, so saving has nowhere to write.
  std::ofstream(movies / "Brelvo") << "a file where the kept folder goes";
  json reply = calls.call("captions:saveSrt", {{"captions", {{{"text", "x"}}}}});
  EXPECT_EQ(reply["ok"], false) << reply;
  EXPECT_EQ(reply["code"], "INTERNAL") << reply;
  // Movies still holds only that file, so nothing was written beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(movies), fs::directory_iterator()), 1);
}

TEST_F(ServiceCommands, DiscardRemovesOnlyInsideTheTemporaryFolder) {
  fs::path outside = folder / "outside.m4a";
  std::ofstream(outside) << "keep";
  // Of six entries, only the mixdown is removed. The outside file is outside the temporary folder,
  // 3 is not text, gone.m4a doesn't exist, the dot-segment path resolves outside, and the smuggled
  // path opens the outside file. That gives a count of 1.
  json files = {mixdown.string(), outside.string(), 3, (Files::temp() / "gone.m4a").string(),
                (Files::temp() / ".." / ".." / "outside.m4a").string(), smuggled(outside)};
  EXPECT_EQ(calls.call("captions:discard", {{"files", files}}), answered(1));
  EXPECT_FALSE(fs::exists(mixdown));
  EXPECT_EQ(readFile(outside), "keep");
  // No list at all answers 0.
  EXPECT_EQ(calls.call("captions:discard"), answered(0));
}

}  // namespace
}  // namespace bv
