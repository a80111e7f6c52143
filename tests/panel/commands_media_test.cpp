// The media commands through a real bridge without a web view: the mixdown of real FFmpeg-made
// tones with its progress events and cancellation, and the probe, resolve and vend lookups.
#include "panel/commands_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "finalcut/files.h"
#include "media/media_access.h"
#include "media/media_fixtures.h"
#include "panel/commands_captions.h"
#include "support/table/row_name.h"
#include "command_panel_support.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

using test::answered;
using test::refused;

class MediaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files' roots move into the test folder, so temporary files land under folder/tmp; TearDown
    // removes the override again.
    Files::overrideRoots(Files::Roots{folder / "tmp", folder / "home"});
    // Both command areas share the one panel, through a pointer that does not own it; the fixture
    // keeps it alive.
    registerMediaCommands(*calls.bridge, test::unowned(panel));
    registerCaptionCommands(*calls.bridge, test::unowned(panel));
  }
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  // A piece of the page's project: a second of tone at t0 on the timeline.
  json tonePiece(const std::string& name, double t0) {
    // The tone for a name is made once and reused by later pieces and calls.
    fs::path file = folder / (name + ".wav");
    if (!fs::exists(file)) test::makeTone(file, test::Tone{});
    // One second of media, from 0 to 1, placed at t0 to t0 + 1 on the timeline.
    return {{"t0", t0}, {"t1", t0 + 1}, {"mediaIn", 0}, {"mediaOut", 1},
            {"src", "file://" + file.string()}};
  }

  test::TempFolder folder;
  test::PageCalls calls;
  // The panel's job runner shares calls' bridge, so its progress events land in the scripts calls
  // records.
  std::shared_ptr<test::StandalonePanel> panel =
      std::make_shared<test::StandalonePanel>(calls.bridge, "https://127.0.0.1:9/");
};

TEST_F(MediaCommands, MixesThePiecesIntoANewFileWithProgress) {
  json args = {{"jobId", "mix-1"},
               {"pieces", {tonePiece("a", 0), tonePiece("b", 1.5)}},
               {"duration", 3}};
  json reply = calls.call("media:mixAudio", args);
  ASSERT_EQ(reply["ok"], true) << reply;
  fs::path file = reply["data"]["file"].get<std::string>();
  // The mix is written in Files::temp() under a name of brelvo-audio- and eight upper-case hex
  // digits.
  EXPECT_TRUE(Files::inside(Files::temp(), file)) << file;
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex("brelvo-audio-[0-9A-F]{8}\\.m4a")));
  // The reported byte count matches the file on disk.
  EXPECT_EQ(reply["data"]["bytes"], fs::file_size(file));
  EXPECT_DOUBLE_EQ(reply["data"]["seconds"].get<double>(), 3);

  // The condition is never true, so this always waits the full 50 ms, letting progress scripts
  // queued behind the reply arrive.
  pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  std::vector<json> events = calls.events("progress");
  ASSERT_GE(events.size(), 3u);
  // The first event reports 0 of 0; every later one reports out of 100, each done higher than the
  // one before, and the last is 100.
  EXPECT_EQ(events[0], json({{"cmd", "export_audio"}, {"id", "mix-1"}, {"done", 0}, {"total", 0}}));
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["cmd"], "export_audio");
    EXPECT_EQ(events[i]["id"], "mix-1");
    EXPECT_EQ(events[i]["total"], 100);
    if (i > 1) {
      EXPECT_GT(events[i]["done"], events[i - 1]["done"]) << "each percentage once";
    }
  }
  EXPECT_EQ(events.back()["done"], 100);
}

TEST_F(MediaCommands, EventsOfAMixWithoutAJobIdNameTheExport) {
  // The duration is given as the text "1", which the command accepts.
  json reply = calls.call("media:mixAudio", {{"pieces", {tonePiece("a", 0)}}, {"duration", "1"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  // With no jobId, every progress event carries the id "export-audio".
  for (const json& event : calls.events("progress")) EXPECT_EQ(event["id"], "export-audio");
  EXPECT_FALSE(calls.events("progress").empty());
}

TEST_F(MediaCommands, TwoMixdownsNeverShareAFile) {
  json args = {{"pieces", {tonePiece("a", 0)}}, {"duration", 1}};
  json first = calls.call("media:mixAudio", args);
  json second = calls.call("media:mixAudio", args);
  ASSERT_EQ(first["ok"], true) << first;
  ASSERT_EQ(second["ok"], true) << second;
  EXPECT_NE(first["data"]["file"], second["data"]["file"]);
}

struct Refusal {
  const char* name;
  json args;  // "{tone}" in a piece's src is the tone's URL
  const char* code;
  std::string message;

  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

const std::string kNoLength = "The project has no length.";

// A duration that is absent, zero, negative, not a number or "nan" is refused with kNoLength,
// while "inf" is refused as out of range. Missing media is reported before the missing duration; a
// valid duration with no pieces answers NO_AUDIO.
const Refusal kRefusals[] = {
    {"no duration", {{"pieces", json::array()}}, "BAD_ARGS", kNoLength},
    {"zero duration as text", {{"duration", "0"}}, "BAD_ARGS", kNoLength},
    {"negative duration", {{"duration", -2}}, "BAD_ARGS", kNoLength},
    {"duration not a number", {{"duration", "long"}}, "BAD_ARGS", kNoLength},
    {"not a number as text", {{"duration", "nan"}}, "BAD_ARGS", kNoLength},
    {"infinite duration left to the mixer", {{"duration", "inf"}}, "BAD_ARGS",
     "The project's length is out of range."},
    {"missing media before a missing duration",
     {{"pieces", {{{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1},
                   {"src", "file:///nonexistent/gone.wav"}}}}},
     "NO_MEDIA", MediaAccess::problem("file:///nonexistent/gone.wav")},
    {"no pieces", {{"duration", 2}}, "NO_AUDIO", ""},
};

class MixRefusals : public MediaCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MixRefusals, AnswerTheirError) {
  const Refusal& r = GetParam();
  json reply = calls.call("media:mixAudio", r.args);
  EXPECT_EQ(reply["ok"], false) << reply;
  EXPECT_EQ(reply["code"], r.code) << reply;
  // An empty message means only the row's code is checked.
  if (!r.message.empty()) {
    EXPECT_EQ(reply["message"], r.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MixRefusals, testing::ValuesIn(kRefusals), test::rowName<Refusal>);

TEST_F(MediaCommands, ACancelledMixAnswersCancelledAndLeavesNoJob) {
  // An hour of project keeps the mixer busy long enough to be cancelled while it works.
  json args = {{"jobId", "long"}, {"pieces", {tonePiece("a", 0)}}, {"duration", 3600}};
  int64_t id = calls.post("media:mixAudio", args);
  // Waits for the 0-of-0 event and at least one percentage, so the mixer is already working when
  // cancelled.
  ASSERT_TRUE(pumpUntil([&] { return calls.events("progress").size() >= 2; }));
  // captions:cancel stops the media job by its id, since both command areas use the panel's one
  // job runner.
  EXPECT_EQ(calls.call("captions:cancel", {{"jobId", "long"}}), answered(true));
  EXPECT_EQ(calls.replyTo(id), refused("CANCELLED", "Cancelled."));
  EXPECT_FALSE(panel->jobs().running("long"));
  // A second cancel answers false because the job is gone.
  EXPECT_EQ(calls.call("captions:cancel", {{"jobId", "long"}}), answered(false));
}

// Every path under root, so a test can see that nothing was added.
std::vector<fs::path> entriesUnder(const fs::path& root) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path());
  // Sorted, so that two listings compare equal whatever order the directory gives.
  std::sort(entries.begin(), entries.end());
  return entries;
}

struct Unwritable {
  const char* name;
  const char* blocked;  // a file where the folder of that path would go, under the test folder
  friend void PrintTo(const Unwritable& u, std::ostream* os) { *os << u.name; }
};

// The first row blocks the whole temporary root, the second only the Brelvo folder inside it.
const Unwritable kUnwritable[] = {
    {"temporary directory is a file", "tmp"},
    {"temporary folder is a file", "tmp/Brelvo"},
};

class UnwritableTemporaryFolder : public MediaCommands,
                                  public ::testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableTemporaryFolder, FailsTheMixClearlyAndLeavesNothing) {
  fs::path blocked = folder / GetParam().blocked;
  // For "tmp" the parent is the test folder itself.
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "not a folder";
  json args = {{"jobId", "mix"}, {"pieces", {tonePiece("a", 0)}}, {"duration", 1}};
  // Listed after tonePiece made a.wav, so only what the failed mix left behind could differ.
  std::vector<fs::path> before = entriesUnder(folder.path());
  json reply = calls.call("media:mixAudio", args);
  EXPECT_EQ(reply["ok"], false) << reply;
  EXPECT_EQ(reply["code"], "INTERNAL") << reply;
  std::string message = reply.value("message", "");
  // The message names the path it could not create under folder/tmp/Brelvo, followed by the
  // system's reason.
  EXPECT_TRUE(message.starts_with("Cannot create " + (folder / "tmp" / "Brelvo").string() + "/"))
      << message;
  EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
  EXPECT_EQ(entriesUnder(folder.path()), before);
  EXPECT_FALSE(panel->jobs().running("mix"));
}

INSTANTIATE_TEST_SUITE_P(Rows, UnwritableTemporaryFolder, testing::ValuesIn(kUnwritable),
                         test::rowName<Unwritable>);

TEST_F(MediaCommands, AGonePanelAnswersNullAndMixesNothing) {
  // A gone panel answers success with null data, sends no progress and writes nothing into the
  // temporary folder.
  panel->gone = true;
  EXPECT_EQ(calls.call("media:mixAudio", {{"pieces", {tonePiece("a", 0)}}, {"duration", 1}}),
            answered(nullptr));
  EXPECT_TRUE(calls.events("progress").empty());
  EXPECT_TRUE(fs::is_empty(Files::temp()));
}

TEST_F(MediaCommands, ProbeDescribesTheFile) {
  fs::path tone = folder / "tone.wav";
  test::makeTone(tone, test::Tone{});
  // The default Tone lasts about a second and has two channels.
  json reply = calls.call("media:probe", {{"path", tone.string()}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_NEAR(reply["data"]["duration"].get<double>(), 1, 0.01);
  EXPECT_EQ(reply["data"]["audio"]["channels"], 2);
  // Without a path, probe refuses with BAD_ARGS.
  EXPECT_EQ(calls.call("media:probe"), refused("BAD_ARGS", "Missing path."));
}

TEST_F(MediaCommands, ResolveFindsTheFileOfAUrl) {
  fs::path tone = folder / "my tone.wav";
  test::makeTone(tone, test::Tone{});
  EXPECT_EQ(calls.call("media:resolve", {{"src", "file://" + folder.path().string() + "/my%20tone.wav"}}),
            answered({{"path", tone.string()}}));
  EXPECT_EQ(calls.call("media:resolve", {{"src", tone.string()}}),
            refused("NO_MEDIA", MediaAccess::problem(tone.string())));
  EXPECT_EQ(calls.call("media:resolve"), refused("NO_MEDIA", MediaAccess::problem(std::nullopt)));
}

TEST_F(MediaCommands, VendHandsOutAUrlForAReadableFile) {
  fs::path file = folder / "clip one.mov";
  std::ofstream(file) << "bytes";
  json reply = calls.call("media:vend", {{"path", file.string()}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_TRUE(std::regex_match(reply["data"]["url"].get<std::string>(),
                               std::regex("bvpanel://local/[0-9a-f-]{36}/clip%20one\\.mov")))
      << reply;
  EXPECT_EQ(calls.call("media:vend", {{"path", (folder / "gone.mov").string()}}),
            refused("NO_MEDIA", "That file isn't there any more."));
  EXPECT_EQ(calls.call("media:vend"), refused("BAD_ARGS", "Missing path."));
  panel->gone = true;
  // Once the panel is gone, vend answers success with an empty url.
  EXPECT_EQ(calls.call("media:vend", {{"path", file.string()}}), answered({{"url", ""}}));
}

}  // namespace
}  // namespace bv
