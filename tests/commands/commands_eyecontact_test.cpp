// The eye-contact commands through a real bridge without a web view: stills and facts of
// FFmpeg-made clips, renders with their byte budget, the upload by PUT and the download of the
// corrected clip against a loopback HTTPS server, their events, cancellation and bad input.
#include "commands/commands_eyecontact.h"
#include "commands/commands_eyecontact_progress.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "base/background_pool.h"
#include "commands/command_panel_support.h"
#include "commands/eyecontact_clips.h"
#include "finalcut/files.h"
#include "media/clip_fixtures.h"
#include "media/media_fixtures.h"
#include "support/table/row_name.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

using test::answered;
using test::hangs;
using test::refused;
using test::Reply;
using test::readFile;

// Replies are compared whole with answered() and refused(), so these messages must match the
// commands' text exactly; several rows and tests below share them.
const std::string kSourceMissing = "Source file not found on disk.";
const std::string kEmptyRange = "The range to render is empty.";
const std::string kNoUploadAddress = "The upload address is missing.";
const std::string kNoDownloadAddress = "The download address is missing.";
using test::kOneSecondBudget;

// The error_code overload ends the loop instead of throwing when the folder does not exist. A
// folder that was never made therefore lists as empty, which is what the "nothing lands" checks
// rely on.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Samples every 10 ms and asks for the rest once a 100 ms window has passed, whatever the speed.
Crawl eager() {
  // The crawling-download test depends on these short windows: its slow first reply is judged
  // within a fraction of a second instead of being waited out.
  return Crawl{.sampleMs = 10, .windowMs = 100, .peakMs = 50, .share = 0.1, .minLeftSec = 0,
               .floorBps = 1e12, .floorLeftSec = 0, .tries = 3};
}

// Members are built before SetUp runs, so prefix already holds this test's name when the commands
// are registered. Each test gets a fresh folder, bridge and panel, and only the shared loopback
// server lives across tests.
class EyeContactCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The roots are overridden before registration, so Files::temp() and Files::kept() resolve
    // under this test's folder. TearDown clears the override so the next test cannot see stale
    // roots.
    Files::overrideRoots(Files::Roots{folder / "tmp", folder / "home"});
    EyeContactOptions options;
    options.crawl = eager();
    // Each log line lands in logged, so a test can check both the exact text and how many lines
    // were written.
    options.log = [this](std::string_view line) { logged.emplace_back(line); };
    // The fixture keeps its own shared pointer to the panel, so a test can set panel->gone after
    // registration and the commands see it.
    registerEyeContactCommands(*calls.bridge, test::unowned(panel), options);
  }
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  // A second of 64 by 48 pictures with sound, made once per test.
  fs::path clip(const std::string& name = "clip.mov", test::ClipSpec spec = {}) {
    // An existing file is reused, so calling clip() twice with one name gives the same file. A
    // spec passed on a later call is then ignored. FrameIsAJpegDataUrl relies on this to frame one
    // clip twice.
    fs::path file = folder / name;
    if (!fs::exists(file)) test::makeClip(file, spec);
    return file;
  }

  // Each test has its own addresses on the one server.
  std::string url(const std::string& name) const { return test::service().url(prefix + name); }
  // path() gives the route key the server is told about, and url() gives the full address that the
  // commands are sent to.
  std::string path(const std::string& name) const { return prefix + name; }
  // Parameterised names hold slashes, so every '/' becomes '-' to keep the name one path segment.
  // For example, suite "Rows/Refusals" with test "AnswerTheirError/x" gives
  // "/eyecontact-Rows-Refusals-AnswerTheirError-x/".
  static std::string base() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    return "/eyecontact-" + name + "/";
  }

  std::vector<json> events() {
    // Events queued before the reply have reached the page once the queue has run.
    pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    // The predicate never holds, so the loop always runs the full 50 ms before the events are
    // read.
    return calls.events("eyecontact");
  }
  // events() already pumps, so the filter sees everything queued up to now.
  std::vector<json> eventsOf(const std::string& kind) {
    std::vector<json> found;
    for (const json& event : events()) {
      if (event["kind"] == kind) found.push_back(event);
    }
    return found;
  }

  // Declaration order matters: calls must come before panel, whose initializer reads calls.bridge.
  // It also means the panel is destroyed before the bridge it holds.
  test::TempFolder folder;
  test::PageCalls calls;
  std::string prefix = base();
  std::shared_ptr<test::StandalonePanel> panel =
      std::make_shared<test::StandalonePanel>(calls.bridge, test::service().url("/"));
  std::vector<std::string> logged;
};

// ---- stills and facts ----

TEST_F(EyeContactCommands, FrameIsAJpegDataUrl) {
  // The frame is taken half a second in and at size 32. The data URL must carry a JPEG header.
  json reply = calls.call("eyecontact:frame", {{"path", clip().string()}, {"at", 0.5}, {"size", 32}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_TRUE(reply["data"]["dataUrl"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  // With no "at" or "size", some default must differ from 0.5 or 32, because the two pictures are
  // expected to differ.
  json byDefault = calls.call("eyecontact:frame", {{"path", clip().string()}});
  ASSERT_EQ(byDefault["ok"], true) << byDefault;
  EXPECT_NE(byDefault["data"]["dataUrl"], reply["data"]["dataUrl"]);
}

TEST_F(EyeContactCommands, ProbeDescribesTheClip) {
  // The one-second, 64 by 48 default clip must probe to within 50 ms of one second at the size it
  // was made at.
  json reply = calls.call("eyecontact:probe", {{"path", clip().string()}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_NEAR(reply["data"]["duration"].get<double>(), 1, 0.05);
  EXPECT_EQ(reply["data"]["video"]["width"], 64);
  EXPECT_EQ(reply["data"]["video"]["height"], 48);
}

TEST_F(EyeContactCommands, StatTellsWhetherAndHowLarge) {
  // The file is written with exactly 1234 bytes. A missing file is answered rather than refused,
  // with exists false and size 0.
  fs::path file = folder / "some.bin";
  std::ofstream(file, std::ios::binary) << std::string(1234, 'x');
  EXPECT_EQ(calls.call("eyecontact:stat", {{"path", file.string()}}),
            answered({{"exists", true}, {"size", 1234}}));
  EXPECT_EQ(calls.call("eyecontact:stat", {{"path", (folder / "gone.bin").string()}}),
            answered({{"exists", false}, {"size", 0}}));
}

// ---- render ----

TEST_F(EyeContactCommands, RendersTheStretchIntoTheTemporaryFolderWithProgress) {
  // The name has two dots, so the render keeps "clip.final" and drops only the last extension. It
  // adds "_bvtrim_", thirteen digits and .mp4 whatever the source container was.
  fs::path source = clip("clip.final.mov");
  json reply = calls.call("eyecontact:render",
                          {{"path", source.string()}, {"start", 0.2}, {"end", 0.8}, {"op", "r1"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  fs::path file = reply["data"]["file"].get<std::string>();
  EXPECT_EQ(file.parent_path(), Files::temp());
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex("clip\\.final_bvtrim_[0-9]{13}\\.mp4")))
      << file;
  // The reported size is the size of the file on disk, and a render of the default small size is
  // not UHD.
  EXPECT_EQ(reply["data"]["size"], fs::file_size(file));
  EXPECT_EQ(reply["data"]["uhd"], false);
  test::RenderedClip rendered = test::readClip(file);
  // The rendered video must last end minus start, that is 0.8 - 0.2 = 0.6 s, to within 10 ms.
  EXPECT_NEAR(rendered.videoSeconds, 0.6, 0.01);

  // Only this render runs, so every event is its own. Each event must hold exactly op, kind and
  // pct, with pct never falling, starting at 0 and ending at 100.
  std::vector<json> seen = events();
  ASSERT_GE(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], (json{{"op", "r1"}, {"kind", "render"}, {"pct", seen[i]["pct"]}}));
    if (i > 0) {
      EXPECT_GE(seen[i]["pct"], seen[i - 1]["pct"]);
    }
  }
  EXPECT_EQ(seen.front()["pct"], 0);
  EXPECT_EQ(seen.back()["pct"], 100);
}

// A clip's name may take the whole 255-byte name limit; its render's name gives way in whole
// characters to the suffix and time stamp that follow it.
TEST_F(EyeContactCommands, RendersAClipOfTheLongestNameUnderANameWithinTheLimit) {
  // Each "é" is two UTF-8 bytes, so the stem is 250 bytes and "….mov" is 254, just inside the
  // limit. The render adds 25 bytes ("_bvtrim_", thirteen digits, ".mp4"), so the stem must shrink
  // to at most 230 bytes (115 characters). Cutting inside a character would fail the UTF-8 check.
  std::string stem;
  for (int i = 0; i < 125; ++i) stem += "\u00e9";
  fs::path source = clip(stem + ".mov");
  json reply = calls.call("eyecontact:render", {{"path", source.string()}, {"end", 0.4}});
  ASSERT_EQ(reply["ok"], true) << reply;
  std::string name = fs::path(reply["data"]["file"].get<std::string>()).filename().string();
  EXPECT_LE(name.size(), 255u) << name;
  EXPECT_TRUE(g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) << name;
  // The regex also checks that only whole "é" characters remain before the suffix.
  EXPECT_TRUE(std::regex_match(name, std::regex("(\u00e9)+_bvtrim_[0-9]{13}\\.mp4"))) << name;
}

// noise chooses the noise clip instead of the plain one. In the rows, only the noisy UHD render
// with a budget goes over it.
struct Budget {
  const char* name;
  bool noise;
  int64_t width;
  int64_t height;
  int64_t maxBytes;
  bool uhd;      // of the answer
  int renders;   // each ends with an event at 100

  // GoogleTest prints the row by this name in failure messages, so it need not print the raw
  // fields.
  friend void PrintTo(const Budget& b, std::ostream* os) { *os << b.name; }
};

// A maxBytes of 0 means no budget, and even a 3840 by 2160 request is then rendered as HD. Only a
// UHD render over its budget is repeated; an HD one over 1,000,000 bytes is kept as it is.
const Budget kBudgets[] = {
    {"uhd over the budget is rendered again at hd", true, 3840, 2160, kOneSecondBudget, false, 2},
    {"uhd within the budget", false, 3840, 2160, kOneSecondBudget, true, 1},
    {"without a budget always hd", true, 3840, 2160, 0, false, 1},
    {"hd over the budget stays", true, 1920, 1080, 1'000'000, false, 1},
};

class RenderBudgets : public EyeContactCommands, public ::testing::WithParamInterface<Budget> {};

// Every row writes source.mp4 fresh in its own folder, so a noisy source never carries over
// between rows.
TEST_P(RenderBudgets, DecideTheRepeat) {
  const Budget& b = GetParam();
  fs::path source = folder / "source.mp4";
  if (b.noise) {
    test::makeNoiseClip(source);
  } else {
    test::makeClip(source, test::ClipSpec{});
  }
  json reply = calls.call("eyecontact:render", {{"path", source.string()},
                                                {"end", 1},
                                                {"width", b.width},
                                                {"height", b.height},
                                                {"maxBytes", b.maxBytes}});
  ASSERT_EQ(reply["ok"], true) << reply;
  fs::path file = reply["data"]["file"].get<std::string>();
  EXPECT_EQ(reply["data"]["uhd"], b.uhd);
  EXPECT_EQ(reply["data"]["size"], fs::file_size(file)) << "the size of the file that stays";
  // The final file must fit the budget only when the render was repeated. The HD row keeps a file
  // larger than its budget.
  if (b.renders == 2) {
    EXPECT_LE(fs::file_size(file), static_cast<uintmax_t>(b.maxBytes));
  }
  // The repeat replaces the first output under the same name, so the temporary folder holds one
  // file, not the discarded UHD try as well.
  EXPECT_EQ(namesIn(Files::temp()).size(), 1u) << "the repeat writes the same file";

  int finished = 0;
  int started = 0;
  // No op was sent, so every event has a null op. In the first row there must be two events at 100
  // and at least two at 0, one for each pass.
  for (const json& event : events()) {
    EXPECT_EQ(event["op"], nullptr);
    if (event["pct"] == 100) ++finished;
    if (event["pct"] == 0) ++started;
  }
  EXPECT_EQ(finished, b.renders);
  EXPECT_GE(started, b.renders) << "a repeated render counts from 0 again";
}

INSTANTIATE_TEST_SUITE_P(Rows, RenderBudgets, testing::ValuesIn(kBudgets), test::rowName<Budget>);

// ---- many renders at once ----

int rendersAtOnce() { return static_cast<int>(LongJobs::renders().limit()); }

// How many renders the page saw under way at once: from each op's first event to its event at 100.
// A render's events are queued in its order, and a render that waits starts once one has ended.
int mostUnderWay(const std::vector<json>& events) {
  // An op counts as under way from its first event until its event at 100, and the peak is taken
  // before the op is removed. Trace: r0 0, r1 0, r0 100, r2 0 gives sizes 1, 2, 2, 2, so the
  // answer is 2. The op is read as a string, so every render must have been given one.
  std::set<std::string> underWay;
  std::set<std::string> seen;
  size_t most = 0;
  for (const json& event : events) {
    const std::string op = event["op"];
    if (seen.insert(op).second) underWay.insert(op);
    most = std::max(most, underWay.size());
    if (event["pct"] == 100) underWay.erase(op);
  }
  return static_cast<int>(most);
}

TEST_F(EyeContactCommands, RendersAskedAllAtOnceRunNoMoreAtOnceThanTheirBoundAndAllFinish) {
  // At least twice the bound, so some renders must wait. A bound of 4 gives 24 renders and a bound
  // of 16 gives 32.
  const int bound = rendersAtOnce();
  const int renders = std::max(24, 2 * bound);
  fs::path source = clip("source.mov", test::ClipSpec{.width = 320, .height = 240, .seconds = 2});
  std::vector<int64_t> ids;
  for (int i = 0; i < renders; ++i) {
    // A clip each: renders of one clip asked in the same millisecond would share their output's name.
    fs::path copy = folder / ("clip" + std::to_string(i) + ".mov");
    fs::copy_file(source, copy);
    // post() returns at once with the call's id, so all renders are asked before any reply is
    // read. Each reply is then awaited for up to 300 s.
    ids.push_back(calls.post("eyecontact:render",
                             {{"path", copy.string()}, {"end", 2}, {"op", "r" + std::to_string(i)}}));
  }
  for (int64_t id : ids) {
    std::optional<json> reply = calls.replyTo(id, std::chrono::seconds(300));
    ASSERT_TRUE(reply) << "render " << id << " did not end";
    EXPECT_EQ((*reply)["ok"], true) << *reply;
    if ((*reply)["ok"] == true) {
      EXPECT_TRUE(fs::exists((*reply)["data"]["file"].get<std::string>()));
    }
  }
  std::vector<json> seen = eventsOf("render");
  // Every render must reach 100 exactly once: none is dropped and none is reported twice.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const json& e) { return e["pct"] == 100; }), renders);
  EXPECT_LE(mostUnderWay(seen), bound) << "of " << renders << " asked at once";
}

// ---- upload ----

TEST_F(EyeContactCommands, UploadPutsTheFileUnchangedWithThePageHeaders) {
  // The server answers 201 with an empty body, and the reply passes that status through to the
  // page.
  test::service().route(path("put"), Reply::text(201, ""));
  fs::path file = clip();
  // Of the page's headers, the string value is forwarded and X-Ignored, whose value is the number
  // 5, must not be sent.
  json reply = calls.call("eyecontact:upload",
                          {{"url", url("put")},
                           {"file", file.string()},
                           {"op", "u1"},
                           {"headers", {{"X-Upload-Token", "t-1"}, {"X-Ignored", 5}}}});
  EXPECT_EQ(reply, answered({{"status", 201}}));

  auto sent = test::service().requests(path("put"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  // The body must match the file's bytes exactly, with nothing recoded.
  EXPECT_TRUE(sent[0].body == readFile(file)) << "the bytes differ from the file's";
  // With no type from the page, the upload is labelled video/mp4.
  EXPECT_EQ(sent[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(sent[0].header("X-Upload-Token"), "t-1");
  EXPECT_FALSE(sent[0].header("X-Ignored"));

  std::vector<json> seen = events();
  ASSERT_FALSE(seen.empty());
  // Upload events carry only op, kind and pct, and the last one is at 100.
  for (const json& event : seen) {
    EXPECT_EQ(event, (json{{"op", "u1"}, {"kind", "upload"}, {"pct", event["pct"]}}));
  }
  EXPECT_EQ(seen.back()["pct"], 100);
}

TEST_F(EyeContactCommands, UploadKeepsThePageContentTypeInAnyCase) {
  // The page gives the type in lower case, and it must replace the default rather than travel
  // beside it.
  test::service().route(path("put"), Reply::text(200, ""));
  json reply = calls.call("eyecontact:upload",
                          {{"url", url("put")},
                           {"file", clip().string()},
                           {"headers", {{"content-type", "application/x-clip"}}}});
  EXPECT_EQ(reply, answered({{"status", 200}}));
  auto sent = test::service().requests(path("put"));
  ASSERT_EQ(sent.size(), 1u);
  // Both spellings are counted, because a header sent twice under different cases would pass a
  // single case-insensitive lookup.
  int types = 0;
  for (const auto& [name, value] : sent[0].headers) {
    if (name == "content-type" || name == "Content-Type") ++types;
  }
  EXPECT_EQ(types, 1);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-clip");
}

TEST_F(EyeContactCommands, ARefusedUploadIsLoggedOnceWithTheStartOfTheBody) {
  // The refused body is 450 "é", that is 900 bytes. The log must keep only the first 400
  // characters (800 bytes) and write a single line after the fixed prefix, while the page gets a
  // generic message without the body.
  std::string body;
  for (int i = 0; i < 450; ++i) body += "é";
  test::service().route(path("put"), Reply::text(403, body));
  json reply = calls.call("eyecontact:upload", {{"url", url("put")}, {"file", clip().string()}});
  EXPECT_EQ(reply, refused("UPLOAD_REJECTED",
                           "The upload was refused (403). Try again; if it keeps happening, "
                           "contact support."));
  std::string start;
  for (int i = 0; i < 400; ++i) start += "é";
  EXPECT_EQ(logged, std::vector<std::string>{"Brelvo: Eye Contact upload refused (403): " + start});
}

// make builds something at the path that is not a regular file. The test closes any descriptor it
// returns after the call.
struct NotAFile {
  const char* name;
  // Makes the item at the path; returns a descriptor to close afterwards, or -1.
  int (*make)(const fs::path&);

  friend void PrintTo(const NotAFile& n, std::ostream* os) { *os << n.name; }
};

// A folder needs nothing held open, so the test gets -1 and closes nothing.
int makeFolder(const fs::path& at) {
  fs::create_directory(at);
  return -1;
}

// Its writing end stays open, so that an upload that opened the pipe would not wait for a
// writer but send what it read: the test then fails instead of hanging.
int makePipe(const fs::path& at) {
  // On Linux, opening a FIFO read-write with O_NONBLOCK returns at once and holds a writer end. If
  // mkfifo fails, -1 comes back and the call meets a missing item instead.
  if (mkfifo(at.c_str(), 0600) != 0) return -1;
  return open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

int linkToDevice(const fs::path& at) {
  // The item is a symbolic link whose target is the null device.
  fs::create_symlink("/dev/null", at);
  return -1;
}

const NotAFile kNotFiles[] = {
    {"a folder", makeFolder},
    {"a named pipe", makePipe},
    {"a device", linkToDevice},
};

class UploadOfWhatIsNotAFile : public EyeContactCommands,
                               public ::testing::WithParamInterface<NotAFile> {};

// A route is set so that any request would be recorded. An empty record then shows the refusal
// came before any connection.
TEST_P(UploadOfWhatIsNotAFile, IsRefusedAsAMissingFileBeforeAnyRequest) {
  test::service().route(path("put"), Reply::text(200, ""));
  fs::path item = folder / "item";
  int held = GetParam().make(item);
  json reply = calls.call("eyecontact:upload", {{"url", url("put")}, {"file", item.string()}});
  // The descriptor is closed only after the call, so the pipe keeps its writer for as long as the
  // upload might read it.
  if (held >= 0) close(held);
  EXPECT_EQ(reply, refused("SOURCE_MISSING", kSourceMissing));
  EXPECT_TRUE(test::service().requests(path("put")).empty());
  EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, UploadOfWhatIsNotAFile, testing::ValuesIn(kNotFiles),
                         test::rowName<NotAFile>);

// ---- download ----

TEST_F(EyeContactCommands, ACrawlingDownloadLandsInTheKeptFolderAndReportsItsRestarts) {
  // Ten seconds at 320 by 240 must pass 60,000 bytes. After a fast first 20,000 bytes, the rest of
  // the first reply would crawl at 2000 bytes a second for well over 20 s.
  std::string served = readFile(clip("served.mp4", test::ClipSpec{.width = 320, .height = 240, .seconds = 10}));
  ASSERT_GT(served.size(), 60000u);
  Reply first = Reply::text(200, served);
  first.fastFirst = 20000;
  first.bytesPerSecond = 2000;
  // The second reply accepts ranges. The answer must report one try and one switch, and the file
  // must still equal what was served.
  Reply trial = Reply::text(200, served);
  trial.ranges = true;
  test::service().route(path("clip"), std::vector<Reply>{first, trial});

  json reply = calls.call("eyecontact:download",
                          {{"url", url("clip")}, {"source", "/clips/Take: 2.mov"}, {"op", "d1"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  const json& data = reply["data"];
  fs::path file = data["file"].get<std::string>();
  EXPECT_EQ(file.parent_path(), Files::kept());
  // The source's folder and extension are dropped, and the stem goes through Files::safeName, so
  // the test does not hard-code how ":" is replaced.
  std::string prefix = "Brelvo_EyeCorrect_" + Files::safeName("Take: 2") + "_";
  EXPECT_TRUE(file.filename().string().starts_with(prefix)) << file;
  EXPECT_TRUE(std::regex_match(file.filename().string().substr(prefix.size()),
                               std::regex("[0-9]{13}\\.mp4")))
      << file;
  EXPECT_TRUE(readFile(file) == served) << "the file differs from what was served";
  // The kept folder must hold only the finished clip, with no part file left from the restart.
  EXPECT_EQ(namesIn(Files::kept()), std::vector<std::string>{file.filename().string()});
  EXPECT_EQ(data["bytes"], served.size());
  EXPECT_EQ(data["folder"], Files::kept().string());
  EXPECT_EQ(data["fallback"], false);
  ASSERT_TRUE(data["restarts"].is_object()) << data;
  EXPECT_EQ(data["restarts"]["tries"], 1);
  EXPECT_EQ(data["restarts"]["switches"], 1);

  std::vector<json> seen = events();
  ASSERT_FALSE(seen.empty());
  // Each download event must carry "left", even when it is null, and pct must never fall.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["op"], "d1");
    EXPECT_EQ(seen[i]["kind"], "download");
    EXPECT_TRUE(seen[i].contains("left"));
    if (i > 0) {
      EXPECT_GE(seen[i]["pct"], seen[i - 1]["pct"]);
    }
  }
  EXPECT_EQ(seen.back()["pct"], 100);
}

// 80 family emoji are 80 characters but 1,440 bytes, past the file system's 255-byte names.
TEST_F(EyeContactCommands, ADownloadNamedAfterALongSourceKeepsWithinTheNameLimit) {
  // Each family is man, ZWJ, woman, ZWJ, girl: 4+3+4+3+4 = 18 bytes. Twelve of them make 216
  // bytes, and with the 18-byte prefix, "_", thirteen digits and ".mp4" the name is 252 bytes,
  // while a thirteenth family would pass 255.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string source = "/clips/";
  for (int i = 0; i < 80; ++i) source += family;
  test::service().route(path("clip"), Reply::text(200, "corrected"));
  json reply =
      calls.call("eyecontact:download", {{"url", url("clip")}, {"source", source + ".mov"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  fs::path file = reply["data"]["file"].get<std::string>();
  std::string name = file.filename().string();
  EXPECT_LE(name.size(), 255u) << name;
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += family;
  // The last 17 bytes are the thirteen digits and ".mp4", so what is left must be the prefix,
  // twelve whole families and "_".
  EXPECT_EQ(name.substr(0, name.size() - 17), "Brelvo_EyeCorrect_" + twelve + "_") << name;
  EXPECT_EQ(readFile(file), "corrected");
}

// A fast nine-byte reply has no restarts to report, and with no source the name uses "clip".
TEST_F(EyeContactCommands, ADownloadWithoutASourceIsNamedClipAndHasNoRestarts) {
  test::service().route(path("clip"), Reply::text(200, "corrected"));
  json reply = calls.call("eyecontact:download", {{"url", url("clip")}});
  ASSERT_EQ(reply["ok"], true) << reply;
  fs::path file = reply["data"]["file"].get<std::string>();
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex("Brelvo_EyeCorrect_clip_[0-9]{13}\\.mp4")))
      << file;
  EXPECT_EQ(reply["data"]["restarts"], nullptr);
  EXPECT_EQ(reply["data"]["bytes"], 9);
  // The last event has no op, since none was sent, and no time left, at 100.
  EXPECT_EQ(eventsOf("download").back(),
            (json{{"op", nullptr}, {"kind", "download"}, {"pct", 100}, {"left", nullptr}}));
}

// Each row pairs what the server answers with the whole refusal the page should get.
struct DownloadAnswer {
  const char* name;
  Reply reply;
  json want;

  friend void PrintTo(const DownloadAnswer& a, std::ostream* os) { *os << a.name; }
};

const DownloadAnswer kDownloadAnswers[] = {
    {"not found", Reply::text(404, "no such clip"), refused("HTTP", "Download failed (404).")},
    {"server error", Reply::text(500, ""), refused("HTTP", "Download failed (500).")},
    {"empty", Reply::text(200, ""),
     refused("DOWNLOAD_FAILED", "Downloaded file is missing after write")},
    {"cut short", [] {
       // cutAfter must be set on a built Reply, so a lambda builds the row's value inside the
       // array's initializer. The refusal must name 400 of 1000 bytes.
       Reply cut = Reply::text(200, std::string(1000, 'c'));
       cut.cutAfter = 400;
       return cut;
     }(),
     refused("NETWORK", "The download was cut short (400 of 1000 bytes).")},
};

class DownloadAnswers : public EyeContactCommands,
                        public ::testing::WithParamInterface<DownloadAnswer> {};

TEST_P(DownloadAnswers, MapToTheReply) {
  test::service().route(path("clip"), GetParam().reply);
  EXPECT_EQ(calls.call("eyecontact:download", {{"url", url("clip")}}), GetParam().want);
  // On every failure the kept folder must stay empty: the part file is removed as well as any
  // finished clip.
  EXPECT_TRUE(namesIn(Files::kept()).empty()) << "neither the clip nor its part file";
}

INSTANTIATE_TEST_SUITE_P(Rows, DownloadAnswers, testing::ValuesIn(kDownloadAnswers),
                         test::rowName<DownloadAnswer>);

// ---- bad input ----

struct Refusal {
  // Rows are sent through the real bridge, and each must answer its refusal and send no event.
  const char* name;
  const char* command;
  json args;  // "{clip}" stands for a readable clip, "{gone}" for a missing file, "{pipe}" for a named pipe
  json want;

  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

// The rows also fix the order of checks. A missing file is refused before its range is read, and a
// missing file before the upload address is reached. A web address given to probe is treated as a
// local name. Only the exact schemes are accepted, so "httpx" and "httpsx" are refused. An empty
// stat path counts as missing.
const Refusal kRefusals[] = {
    {"frame without a path", "eyecontact:frame", json::object(),
     refused("BAD_ARGS", "Missing path.")},
    {"frame of a missing file", "eyecontact:frame", {{"path", "{gone}"}},
     refused("SOURCE_MISSING", kSourceMissing)},
    {"frame of a named pipe", "eyecontact:frame", {{"path", "{pipe}"}},
     refused("SOURCE_MISSING", kSourceMissing)},
    {"frame of a device", "eyecontact:frame", {{"path", "/dev/zero"}},
     refused("SOURCE_MISSING", kSourceMissing)},
    {"probe without a path", "eyecontact:probe", json::object(),
     refused("BAD_ARGS", "Missing path.")},
    {"probe of a named pipe", "eyecontact:probe", {{"path", "{pipe}"}},
     refused("INTERNAL", "Cannot open \"pipe.mov\": Not a regular file")},
    {"probe of a web address", "eyecontact:probe", {{"path", "http://127.0.0.1:9/clip.mov"}},
     refused("INTERNAL", "Cannot open \"clip.mov\": No such file or directory")},
    {"stat without a path", "eyecontact:stat", {{"path", ""}}, refused("BAD_ARGS", "Missing path.")},
    {"render without a path", "eyecontact:render", {{"end", 1}},
     refused("BAD_ARGS", "Missing path.")},
    {"render of a missing file before its range", "eyecontact:render", {{"path", "{gone}"}},
     refused("SOURCE_MISSING", kSourceMissing)},
    {"render of a named pipe", "eyecontact:render", {{"path", "{pipe}"}, {"end", 1}},
     refused("SOURCE_MISSING", kSourceMissing)},
    {"render without an end", "eyecontact:render", {{"path", "{clip}"}},
     refused("BAD_ARGS", kEmptyRange)},
    {"render of an empty range", "eyecontact:render", {{"path", "{clip}"}, {"start", 2}, {"end", 2}},
     refused("BAD_ARGS", kEmptyRange)},
    {"render of a backward range", "eyecontact:render",
     {{"path", "{clip}"}, {"start", 0.8}, {"end", "0.2"}}, refused("BAD_ARGS", kEmptyRange)},
    {"render of a range past the clip", "eyecontact:render",
     {{"path", "{clip}"}, {"start", 5}, {"end", 6}},
     refused("RENDER_FAILED", "There are no frames in that part of the clip.")},
    {"upload without an address", "eyecontact:upload", {{"file", "{clip}"}},
     refused("BAD_ARGS", kNoUploadAddress)},
    {"upload to a scheme that only starts like http", "eyecontact:upload",
     {{"url", "httpx://127.0.0.1/put"}, {"file", "{clip}"}}, refused("BAD_ARGS", kNoUploadAddress)},
    {"upload to another scheme", "eyecontact:upload",
     {{"url", "ftp://127.0.0.1/put"}, {"file", "{clip}"}}, refused("BAD_ARGS", kNoUploadAddress)},
    {"upload to text that is no address", "eyecontact:upload",
     {{"url", "not an address"}, {"file", "{clip}"}}, refused("BAD_ARGS", kNoUploadAddress)},
    {"upload without a file", "eyecontact:upload", {{"url", "https://127.0.0.1:9/put"}},
     refused("BAD_ARGS", "Missing file.")},
    {"upload of a missing file", "eyecontact:upload",
     {{"url", "https://127.0.0.1:9/put"}, {"file", "{gone}"}},
     refused("SOURCE_MISSING", kSourceMissing)},
    {"download without an address", "eyecontact:download", json::object(),
     refused("BAD_ARGS", kNoDownloadAddress)},
    {"download from a scheme that only starts like http", "eyecontact:download",
     {{"url", "httpsx://127.0.0.1/clip"}}, refused("BAD_ARGS", kNoDownloadAddress)},
    {"discard without a file", "eyecontact:discard", json::object(),
     refused("BAD_ARGS", "Missing file.")},
};

class Refusals : public EyeContactCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AnswerTheirError) {
  // args is a copy, and items() gives references into it, so the placeholders are replaced in
  // place. Values that are not strings never equal a placeholder. The named pipe is made only for
  // rows that use one.
  json args = GetParam().args;
  for (auto& [key, value] : args.items()) {
    if (value == "{clip}") value = clip().string();
    if (value == "{gone}") value = (folder / "gone.mov").string();
    if (value == "{pipe}") {
      test::makeNamedPipe(folder / "pipe.mov");
      value = (folder / "pipe.mov").string();
    }
  }
  // No refusal may send an event, so nothing is left half started.
  EXPECT_EQ(calls.call(GetParam().command, args), GetParam().want);
  EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, Refusals, testing::ValuesIn(kRefusals), test::rowName<Refusal>);

// ---- discard ----

TEST_F(EyeContactCommands, DiscardRemovesOnlyTheSystemsOwnTemporaryFiles) {
  // A path from the commands' own render is removed once: the first discard answers true and the
  // second false.
  json rendered = calls.call("eyecontact:render", {{"path", clip().string()}, {"end", 0.4}});
  ASSERT_EQ(rendered["ok"], true) << rendered;
  std::string file = rendered["data"]["file"];
  EXPECT_EQ(calls.call("eyecontact:discard", {{"file", file}}), answered(true));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(calls.call("eyecontact:discard", {{"file", file}}), answered(false));

  fs::path outside = clip();
  EXPECT_EQ(calls.call("eyecontact:discard", {{"file", outside.string()}}), answered(false));
  EXPECT_TRUE(fs::exists(outside));
  // The path starts under the temporary folder but climbs out with "..". A real file is placed
  // where it leads, and it must survive, so the check is not fooled by the text prefix.
  std::string climbing = (Files::temp() / ".." / "clip.mov").string();
  fs::copy_file(outside, Files::temp().parent_path() / "clip.mov");
  EXPECT_EQ(calls.call("eyecontact:discard", {{"file", climbing}}), answered(false));
  EXPECT_TRUE(fs::exists(climbing));
}

// ---- cancellation ----

TEST_F(EyeContactCommands, CancelByOpEndsARenderAndLeavesNoFile) {
  // Sixty seconds at 320 by 240 keeps the render busy long enough to be cancelled mid-way. The
  // first event shows it has started.
  fs::path source = clip("long.mov", test::ClipSpec{.width = 320, .height = 240, .seconds = 60});
  int64_t id = calls.post("eyecontact:render", {{"path", source.string()}, {"end", 60}, {"op", "r"}});
  ASSERT_TRUE(pumpUntil([&] { return !calls.events("eyecontact").empty(); }));
  EXPECT_EQ(calls.call("eyecontact:cancel", {{"op", "r"}}), answered(true));
  EXPECT_EQ(calls.replyTo(id), refused("CANCELLED", "Cancelled."));
  // Cancelling removes the partial output, and the op is then forgotten, so a second cancel
  // answers false.
  EXPECT_TRUE(namesIn(Files::temp()).empty());
  EXPECT_EQ(calls.call("eyecontact:cancel", {{"op", "r"}}), answered(false));
}

TEST_F(EyeContactCommands, CancelByOpEndsARenderWaitingItsTurnBeforeItStarts) {
  // bound renders fill every slot. The test waits, up to 60 s, until each has reported, so the
  // next render has to wait its turn.
  fs::path source = clip("long.mov", test::ClipSpec{.width = 320, .height = 240, .seconds = 60});
  const int bound = rendersAtOnce();
  std::vector<int64_t> running;
  std::set<std::string> ops;
  for (int i = 0; i < bound; ++i) {
    ops.insert("r" + std::to_string(i));
    running.push_back(calls.post("eyecontact:render", {{"path", source.string()}, {"end", 60}, {"op", "r" + std::to_string(i)}}));
  }
  auto opsSeen = [&] {
    std::set<std::string> seen;
    for (const json& event : calls.events("eyecontact")) seen.insert(event["op"].get<std::string>());
    return seen;
  };
  ASSERT_TRUE(pumpUntil([&] { return opsSeen() == ops; }, std::chrono::seconds(60)));

  // A copy under another name avoids sharing an output name with the renders already running.
  fs::path other = folder / "other.mov";
  fs::copy_file(source, other);
  int64_t waiting = calls.post("eyecontact:render", {{"path", other.string()}, {"end", 60}, {"op", "w"}});
  // Time for it to report, were it running.
  pumpUntil([&] { return opsSeen().contains("w"); }, std::chrono::seconds(1));
  EXPECT_EQ(calls.call("eyecontact:cancel", {{"op", "w"}}), answered(true));
  EXPECT_EQ(calls.replyTo(waiting), refused("CANCELLED", "Cancelled."));
  // The cancelled render must never have sent an event, so it ended while still waiting.
  EXPECT_FALSE(opsSeen().contains("w")) << "the cancelled render ran";

  // A cancel with no op ends the renders holding the slots, and their partial files go with them.
  EXPECT_EQ(calls.call("eyecontact:cancel"), answered(true));
  for (int64_t id : running) EXPECT_EQ(calls.replyTo(id), refused("CANCELLED", "Cancelled."));
  EXPECT_TRUE(namesIn(Files::temp()).empty());
}

TEST_F(EyeContactCommands, CancelByOpEndsAnUpload) {
  // The request hangs, so the cancel reaches an upload still in flight once the server has seen
  // it. A cancelled upload is not logged as a refusal.
  test::service().route(path("put"), hangs());
  int64_t id = calls.post("eyecontact:upload",
                          {{"url", url("put")}, {"file", clip().string()}, {"op", "u"}});
  ASSERT_TRUE(pumpUntil([&] { return test::service().requests(path("put")).size() == 1; }));
  EXPECT_EQ(calls.call("eyecontact:cancel", {{"op", "u"}}), answered(true));
  EXPECT_EQ(calls.replyTo(id), refused("CANCELLED", "Cancelled."));
  EXPECT_TRUE(logged.empty());
}

TEST_F(EyeContactCommands, CancelByOpEndsADownloadAndNothingLands) {
  // The server stalls after 1000 of 100,000 bytes, so the first event arrives while the rest never
  // does.
  Reply stalling = Reply::text(200, std::string(100000, 'c'));
  stalling.stallAfter = 1000;
  test::service().route(path("clip"), stalling);
  int64_t id = calls.post("eyecontact:download", {{"url", url("clip")}, {"op", "d"}});
  ASSERT_TRUE(pumpUntil([&] { return !calls.events("eyecontact").empty(); }));
  EXPECT_EQ(calls.call("eyecontact:cancel", {{"op", "d"}}), answered(true));
  EXPECT_EQ(calls.replyTo(id), refused("CANCELLED", "Cancelled."));
  EXPECT_TRUE(namesIn(Files::kept()).empty()) << "neither the clip nor its part file";
}

TEST_F(EyeContactCommands, CancelWithoutOpEndsEveryJob) {
  // One render and one hung upload are both under way before the cancel, which has no op and must
  // end both.
  test::service().route(path("put"), hangs());
  fs::path source = clip("long.mov", test::ClipSpec{.width = 320, .height = 240, .seconds = 60});
  int64_t rendering = calls.post("eyecontact:render", {{"path", source.string()}, {"end", 60}});
  int64_t uploading =
      calls.post("eyecontact:upload", {{"url", url("put")}, {"file", clip().string()}});
  ASSERT_TRUE(pumpUntil([&] {
    return !calls.events("eyecontact").empty() &&
           test::service().requests(path("put")).size() == 1;
  }));
  EXPECT_EQ(calls.call("eyecontact:cancel"), answered(true));
  EXPECT_EQ(calls.replyTo(rendering), refused("CANCELLED", "Cancelled."));
  EXPECT_EQ(calls.replyTo(uploading), refused("CANCELLED", "Cancelled."));
  EXPECT_TRUE(namesIn(Files::temp()).empty());
}

TEST_F(EyeContactCommands, AGonePanelAnswersNullAndStartsNothing) {
  test::service().route(path("any"), Reply::text(200, "x"));
  // With the panel gone, each job answers null and does nothing: no request, no file and no event.
  // Cancel then has nothing to end and answers false.
  panel->gone = true;
  fs::path source = clip();
  EXPECT_EQ(calls.call("eyecontact:render", {{"path", source.string()}, {"end", 1}}),
            answered(nullptr));
  EXPECT_EQ(calls.call("eyecontact:upload", {{"url", url("any")}, {"file", source.string()}}),
            answered(nullptr));
  EXPECT_EQ(calls.call("eyecontact:download", {{"url", url("any")}}), answered(nullptr));
  EXPECT_EQ(calls.call("eyecontact:cancel"), answered(false));
  EXPECT_TRUE(test::service().requests(path("any")).empty());
  EXPECT_TRUE(namesIn(Files::temp()).empty());
  EXPECT_TRUE(namesIn(Files::kept()).empty());
  EXPECT_TRUE(events().empty());
}

// ---- the download's change rule ----

struct Step {
  // expected is the total, and 0 or -1 means none is known. left is the time left, and want is the
  // report expected, or none when nothing should be emitted.
  double atSeconds;  // since the first callback
  int64_t received;
  int64_t expected;
  std::optional<int64_t> left;
  std::optional<DownloadProgressRule::Report> want;
};

struct RuleCase {
  const char* name;
  std::vector<Step> steps;

  friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
};

using Report = DownloadProgressRule::Report;

// Worked values: 999 of 1000 truncates to 99, and 105 of 100 is capped at 100. 11 of 100 is a new
// percentage, so it goes at 0.1 s. 119 of 1000 truncates to 11, again with 8 left, so nothing
// goes. A time left of 8 at 0.5 s waits, and 7 at 1.2 s goes.
const RuleCase kRules[] = {
    {"the first report with a total always goes",
     {{0, 0, 1, std::nullopt, Report{0, std::nullopt}}}},
    {"no total, nothing",
     {{0, 10, 0, 5, std::nullopt}, {0, 10, -1, 5, std::nullopt}, {0, 10, 100, 5, Report{10, 5}}}},
    {"same percentage and time left, nothing",
     {{0, 10, 100, 5, Report{10, 5}}, {2, 10, 100, 5, std::nullopt},
      {3, 10, 100, std::nullopt, Report{10, std::nullopt}}}},
    {"a new time left waits a second after the last event",
     {{0, 10, 100, 9, Report{10, 9}}, {0.5, 10, 100, 8, std::nullopt},
      {1.2, 10, 100, 7, Report{10, 7}}}},
    {"a new percentage goes at once with the time left as it is",
     {{0, 10, 100, 9, Report{10, 9}}, {0.1, 11, 100, 8, Report{11, 8}},
      {0.2, 119, 1000, 8, std::nullopt}}},
    {"past the total is 100", {{0, 105, 100, std::nullopt, Report{100, std::nullopt}}}},
    {"percentages are truncated", {{0, 999, 1000, 1, Report{99, 1}}}},
};

class DownloadRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DownloadRule, EmitsWhatThePageIsToldOf) {
  // The rule reads time only through the lambda, which reads now by reference. Each step sets now
  // to start plus its offset, so the gaps are exact whatever the real clock does.
  const auto start = DownloadProgressRule::Clock::time_point() + std::chrono::hours(1);
  auto now = start;
  DownloadProgressRule rule([&] { return now; });
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    // The double seconds are cast to the clock's own tick, so 0.5 becomes 500 ms in that clock's
    // unit.
    now = start + std::chrono::duration_cast<DownloadProgressRule::Clock::duration>(
                      std::chrono::duration<double>(step.atSeconds));
    auto got = rule.next(step.received, step.expected, step.left);
    // The rule keeps state between calls, so a row stops at its first mismatch in presence rather
    // than judging later steps against a different history.
    ASSERT_EQ(got.has_value(), step.want.has_value()) << "step " << i;
    if (got) {
      EXPECT_EQ(got->pct, step.want->pct) << "step " << i;
      EXPECT_EQ(got->left, step.want->left) << "step " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DownloadRule, testing::ValuesIn(kRules), test::rowName<RuleCase>);

}  // namespace
}  // namespace bv
