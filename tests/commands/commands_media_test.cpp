// The media commands through a real bridge without a web view: the mixdown of real FFmpeg-made
// tones with its progress events and cancellation, and the probe, resolve and vend lookups; and
// names of things that are no file (addresses, pipes, devices), which no command may read.
#include "commands/commands_media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "commands/command_panel_support.h"
#include "commands/commands_captions.h"
#include "finalcut/files.h"
#include "media/media_access.h"
#include "media/media_fixtures.h"
#include "support/table/row_name.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

using test::answered;
using test::refused;

// Each test gets a fresh folder that holds its temporary and home roots, and one bridge that
// carries both the media and the caption commands over a standalone panel. The caption commands
// are there because a running mixdown is cancelled through "captions:cancel".
class MediaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files::temp() now lies under the test folder, so the tests can list it for leftovers and
    // block it with a plain file.
    Files::overrideRoots(Files::Roots{folder / "tmp", folder / "home"});
    registerMediaCommands(*calls.bridge, test::unowned(panel));
    registerCaptionCommands(*calls.bridge, test::unowned(panel));
  }
  // The roots go back to the system's own, so a later fixture never points at this test's deleted
  // folder.
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  // A piece of the page's project: a second of tone at t0 on the timeline.
  json tonePiece(const std::string& name, double t0) {
    // A tone is made once per name: a second piece from "a" reuses the same file.
    fs::path file = folder / (name + ".wav");
    if (!fs::exists(file)) test::makeTone(file, test::Tone{});
    // For example, tonePiece("b", 1.5) maps the tone's first second (media 0 to 1) onto the
    // timeline from 1.5 to 2.5.
    return {{"t0", t0}, {"t1", t0 + 1}, {"mediaIn", 0}, {"mediaOut", 1},
            {"src", "file://" + file.string()}};
  }

  test::TempFolder folder;
  test::PageCalls calls;
  std::shared_ptr<test::StandalonePanel> panel =
      std::make_shared<test::StandalonePanel>(calls.bridge, "https://127.0.0.1:9/");
};

TEST_F(MediaCommands, MixesThePiecesIntoANewFileWithProgress) {
  // Pieces at 0 to 1 and 1.5 to 2.5 in a three-second project, so the mix has a gap from 1 to 1.5
  // and a tail after 2.5.
  json args = {{"jobId", "mix-1"},
               {"pieces", {tonePiece("a", 0), tonePiece("b", 1.5)}},
               {"duration", 3}};
  json reply = calls.call("media:mixAudio", args);
  ASSERT_EQ(reply["ok"], true) << reply;
  fs::path file = reply["data"]["file"].get<std::string>();
  // The output is placed in the temporary root and named with eight uppercase hexadecimal digits.
  EXPECT_TRUE(Files::inside(Files::temp(), file)) << file;
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex("brelvo-audio-[0-9A-F]{8}\\.m4a")));
  EXPECT_EQ(reply["data"]["bytes"], fs::file_size(file));
  EXPECT_DOUBLE_EQ(reply["data"]["seconds"].get<double>(), 3);

  // The predicate is never true, so the loop runs the whole 50 ms and lets the progress events
  // posted during the mix arrive before they are read.
  pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  std::vector<json> events = calls.events("progress");
  ASSERT_GE(events.size(), 3u);
  // The first event is a start marker with total 0; every event after it counts in percent, with
  // total 100.
  EXPECT_EQ(events[0], json({{"cmd", "export_audio"}, {"id", "mix-1"}, {"done", 0}, {"total", 0}}));
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["cmd"], "export_audio");
    EXPECT_EQ(events[i]["id"], "mix-1");
    EXPECT_EQ(events[i]["total"], 100);
    // Event 0 is left out of the comparison because its total is 0. From event 2 on, done must
    // rise strictly, so no percentage is sent twice.
    if (i > 1) {
      EXPECT_GT(events[i]["done"], events[i - 1]["done"]) << "each percentage once";
    }
  }
  EXPECT_EQ(events.back()["done"], 100);
}

TEST_F(MediaCommands, EventsOfAMixWithoutAJobIdNameTheExport) {
  // The duration is given as the text "1" and is taken like the number 1. With no jobId, every
  // event carries the id "export-audio".
  json reply = calls.call("media:mixAudio", {{"pieces", {tonePiece("a", 0)}}, {"duration", "1"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  for (const json& event : calls.events("progress")) EXPECT_EQ(event["id"], "export-audio");
  // The loop above passes when there are no events at all, so this line checks that some were
  // sent.
  EXPECT_FALSE(calls.events("progress").empty());
}

// Both calls get the same arguments, so the second file's name cannot come from the pieces alone.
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
  // An empty message means that the row checks only the code. A std::string can hold what
  // MediaAccess::problem returns.
  std::string message;

  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

const std::string kNoLength = "The project has no length.";

// These rows show the order of the checks. A missing media file is reported before a missing
// duration, and a bad duration before an empty list of pieces. The texts "0" and "nan", a negative
// number and a word all get the no-length message, while "inf" gets the out-of-range one.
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
  if (!r.message.empty()) {
    EXPECT_EQ(reply["message"], r.message);
  }
}

// rowName names each instance after its row's name.
INSTANTIATE_TEST_SUITE_P(Rows, MixRefusals, testing::ValuesIn(kRefusals), test::rowName<Refusal>);

TEST_F(MediaCommands, ACancelledMixAnswersCancelledAndLeavesNoJob) {
  // An hour of project keeps the mixer busy long enough to be cancelled while it works.
  json args = {{"jobId", "long"}, {"pieces", {tonePiece("a", 0)}}, {"duration", 3600}};
  // post sends the call without waiting; its id is used later to read the answer with replyTo.
  int64_t id = calls.post("media:mixAudio", args);
  // Two events mean the start marker and at least one percentage, so the mixer is working when the
  // cancel arrives.
  ASSERT_TRUE(pumpUntil([&] { return calls.events("progress").size() >= 2; }));
  // The cancel answers true while the job runs. The same cancel at the end answers false, because
  // the job is gone.
  EXPECT_EQ(calls.call("captions:cancel", {{"jobId", "long"}}), answered(true));
  // The posted mixdown itself answers CANCELLED.
  EXPECT_EQ(calls.replyTo(id), refused("CANCELLED", "Cancelled."));
  EXPECT_FALSE(panel->jobs().running("long"));
  EXPECT_EQ(calls.call("captions:cancel", {{"jobId", "long"}}), answered(false));
}

// Every path under root, so a test can see that nothing was added.
std::vector<fs::path> entriesUnder(const fs::path& root) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path());
  // The listing is sorted so that two listings of the same tree compare equal whatever order the
  // directory walk gives.
  std::sort(entries.begin(), entries.end());
  return entries;
}

struct Unwritable {
  const char* name;
  const char* blocked;  // a file where the folder of that path would go, under the test folder
  friend void PrintTo(const Unwritable& u, std::ostream* os) { *os << u.name; }
};

// Either the temporary root itself is a file, or the Brelvo folder inside it is. In both cases,
// making anything under tmp/Brelvo fails with "Not a directory".
const Unwritable kUnwritable[] = {
    {"temporary directory is a file", "tmp"},
    {"temporary folder is a file", "tmp/Brelvo"},
};

class UnwritableTemporaryFolder : public MediaCommands,
                                  public ::testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableTemporaryFolder, FailsTheMixClearlyAndLeavesNothing) {
  fs::path blocked = folder / GetParam().blocked;
  // The parent is made so that the blocking file can be written; for "tmp" it is the test folder
  // itself.
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "not a folder";
  json args = {{"jobId", "mix"}, {"pieces", {tonePiece("a", 0)}}, {"duration", 1}};
  // The listing is taken after tonePiece has made a.wav, so the tone does not count as something
  // the mixdown added.
  std::vector<fs::path> before = entriesUnder(folder.path());
  json reply = calls.call("media:mixAudio", args);
  EXPECT_EQ(reply["ok"], false) << reply;
  EXPECT_EQ(reply["code"], "INTERNAL") << reply;
  std::string message = reply.value("message", "");
  // The message names a path under tmp/Brelvo/ and carries the system's reason.
  EXPECT_TRUE(message.starts_with("Cannot create " + (folder / "tmp" / "Brelvo").string() + "/"))
      << message;
  EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
  EXPECT_EQ(entriesUnder(folder.path()), before);
  // A mixdown that failed leaves no job registered under its id.
  EXPECT_FALSE(panel->jobs().running("mix"));
}

INSTANTIATE_TEST_SUITE_P(Rows, UnwritableTemporaryFolder, testing::ValuesIn(kUnwritable),
                         test::rowName<Unwritable>);

TEST_F(MediaCommands, AGonePanelAnswersNullAndMixesNothing) {
  // With the panel gone, the mixdown answers null, sends no events and writes nothing into the
  // temporary root.
  panel->gone = true;
  EXPECT_EQ(calls.call("media:mixAudio", {{"pieces", {tonePiece("a", 0)}}, {"duration", 1}}),
            answered(nullptr));
  EXPECT_TRUE(calls.events("progress").empty());
  EXPECT_TRUE(fs::is_empty(Files::temp()));
}

TEST_F(MediaCommands, ProbeDescribesTheFile) {
  fs::path tone = folder / "tone.wav";
  test::makeTone(tone, test::Tone{});
  json reply = calls.call("media:probe", {{"path", tone.string()}});
  ASSERT_EQ(reply["ok"], true) << reply;
  // The default tone is one second of stereo; 0.01 is the tolerance on the reported length.
  EXPECT_NEAR(reply["data"]["duration"].get<double>(), 1, 0.01);
  EXPECT_EQ(reply["data"]["audio"]["channels"], 2);
  // Without a path the probe refuses with BAD_ARGS instead of opening anything.
  EXPECT_EQ(calls.call("media:probe"), refused("BAD_ARGS", "Missing path."));
}

// The colon makes the name look like one of the library's protocol prefixes, as "pipe:" and
// "concat:" below are, yet the probe must open it as a plain file.
TEST_F(MediaCommands, ProbeReadsAPathWithAColonAsAFile) {
  fs::path tone = folder / "take:2.wav";
  test::makeTone(tone, test::Tone{});
  json reply = calls.call("media:probe", {{"path", tone.string()}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_NEAR(reply["data"]["duration"].get<double>(), 1, 0.01);
}

TEST_F(MediaCommands, ResolveFindsTheFileOfAUrl) {
  fs::path tone = folder / "my tone.wav";
  test::makeTone(tone, test::Tone{});
  // The %20 in the address is decoded to the space in the file's name.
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
  // The 36 hexadecimal digits and dashes before the name vary from URL to URL, and the file's name
  // follows them percent-encoded.
  EXPECT_TRUE(std::regex_match(reply["data"]["url"].get<std::string>(),
                               std::regex("bvpanel://local/[0-9a-f-]{36}/clip%20one\\.mov")))
      << reply;
  EXPECT_EQ(calls.call("media:vend", {{"path", (folder / "gone.mov").string()}}),
            refused("NO_MEDIA", "That file isn't there any more."));
  EXPECT_EQ(calls.call("media:vend"), refused("BAD_ARGS", "Missing path."));
  panel->gone = true;
  // A gone panel still answers ok, with an empty URL, rather than refusing.
  EXPECT_EQ(calls.call("media:vend", {{"path", file.string()}}), answered({{"url", ""}}));
}

// ---- names of what is no file ----

// Names a page may send that lead to something other than a regular local file, each made when
// asked for. Whatever the media library would read there (a tone each time) stays unread.
class NotFiles {
 public:
  explicit NotFiles(fs::path folder) : folder_(std::move(folder)) {
    // A tenth of a second, 8000 Hz and mono keep the tone small enough to fit into a pipe's buffer
    // whole.
    test::makeTone(tone(), test::Tone{.seconds = 0.1, .rate = 8000, .channels = 1});
    test::Reply served;
    served.bodyFile = tone();
    web_.route("/tone.wav", served);
  }
  ~NotFiles() {
    // The read ends are closed and the named pipes released, so that nothing is left open or
    // waiting once the test ends.
    for (auto [descriptor, size] : pipes_) close(descriptor);
    test::releaseNamedPipes(folder_);
  }
  NotFiles(const NotFiles&) = delete;
  NotFiles& operator=(const NotFiles&) = delete;

  // The tone on a plain HTTP server on loopback.
  std::string webAddress() { return web_.url("/tone.wav"); }
  // A port on loopback that nothing sends to.
  std::string datagramAddress() { return "udp://127.0.0.1:" + std::to_string(47100 + made_++); }
  // One of this process's own descriptors, a pipe that holds the whole tone.
  std::string descriptor() {
    int ends[2];
    // O_CLOEXEC keeps the pipe out of any child process. The test hands over only its number in
    // "pipe:<fd>".
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    std::ifstream in(tone(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool whole = write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // With the write end closed, a reader would see the whole tone followed by end of file, never
    // a pipe that blocks.
    close(ends[1]);
    // The pipe is recorded before a short write throws, so the destructor still closes it.
    pipes_.emplace_back(ends[0], static_cast<int>(bytes.size()));
    if (!whole) throw std::runtime_error("the tone does not fit the pipe");
    return "pipe:" + std::to_string(ends[0]);
  }
  std::string namedPipe() {
    // made_ is shared with the datagram ports and the lists, so each name and port is new within
    // one NotFiles.
    fs::path pipe = folder_ / ("pipe" + std::to_string(made_++) + ".wav");
    test::makeNamedPipe(pipe);
    return pipe.string();
  }
  // A list of files for the library to join, a regular file whose one entry is a named pipe.
  std::string listOfANamedPipe() {
    std::string pipe = namedPipe();
    fs::path list = folder_ / ("list" + std::to_string(made_++) + ".txt");
    // The entry names the pipe by its bare file name, so the library would look for it next to the
    // list.
    std::ofstream(list) << "ffconcat version 1.0\nfile '" << fs::path(pipe).filename().string() << "'\n";
    return list.string();
  }
  std::string device() { return "/dev/zero"; }
  std::string folder() { return folder_.string(); }
  std::string concatenation() { return "concat:" + tone().string() + "|" + tone().string(); }
  std::string fileScheme() { return "file:" + tone().string(); }

  // Nothing was fetched from the server or read from a pipe.
  bool untouched() const {
    for (auto [descriptor, size] : pipes_) {
      int waiting = 0;
      // FIONREAD gives the bytes still unread in the pipe. If that count differs from the bytes
      // written, or the call fails, something read from it.
      if (ioctl(descriptor, FIONREAD, &waiting) != 0 || waiting != size) return false;
    }
    // The loopback server saw no request at all.
    return web_.requests().empty();
  }

 private:
  fs::path tone() const { return folder_ / "served.wav"; }

  fs::path folder_;
  test::LoopbackServer web_{test::LoopbackServer::Scheme::kHttp};
  std::vector<std::pair<int, int>> pipes_;  // read end, bytes written
  int made_ = 0;
};

const char kNoSuchFile[] = "No such file or directory";
const char kNotRegular[] = "Not a regular file";

struct NotAFile {
  const char* name;
  std::string (NotFiles::*path)();
  const char* why;  // the probe's reason, after "Cannot open \"<name>\": "

  friend void PrintTo(const NotAFile& n, std::ostream* os) { *os << n.name; }
};

// The protocol-like names are taken as paths that do not exist. The named pipe and the device are
// not regular files, and the folder is a directory. The list is itself a regular file, yet it
// answers "Invalid argument".
const NotAFile kNotFiles[] = {
    {"web address", &NotFiles::webAddress, kNoSuchFile},
    {"datagram address", &NotFiles::datagramAddress, kNoSuchFile},
    {"descriptor of the process", &NotFiles::descriptor, kNoSuchFile},
    {"files joined by the library", &NotFiles::concatenation, kNoSuchFile},
    {"path in the library's file scheme", &NotFiles::fileScheme, kNoSuchFile},
    {"named pipe", &NotFiles::namedPipe, kNotRegular},
    {"list of a named pipe", &NotFiles::listOfANamedPipe, "Invalid argument"},
    {"device", &NotFiles::device, kNotRegular},
    {"folder", &NotFiles::folder, "Is a directory"},
};

class ProbeOfNotAFile : public MediaCommands, public ::testing::WithParamInterface<NotAFile> {};

// As a missing file is: the library's error, at once, with nothing read.
TEST_P(ProbeOfNotAFile, IsRefusedAtOnceAndReadsNothing) {
  NotFiles inputs(folder.path());
  // The row's member function pointer makes the input on this NotFiles.
  std::string path = (inputs.*GetParam().path)();
  std::string name = fs::path(path).filename().string();
  EXPECT_EQ(calls.call("media:probe", {{"path", path}}),
            refused("INTERNAL", "Cannot open \"" + name + "\": " + GetParam().why));
  EXPECT_TRUE(inputs.untouched());
}

INSTANTIATE_TEST_SUITE_P(Rows, ProbeOfNotAFile, testing::ValuesIn(kNotFiles), test::rowName<NotAFile>);

struct Flood {
  const char* name;
  std::vector<std::string (NotFiles::*)()> paths;  // taken in turn

  friend void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }
};

const Flood kFloods[] = {
    {"pipes and addresses", {&NotFiles::datagramAddress, &NotFiles::namedPipe}},
    {"lists of named pipes", {&NotFiles::listOfANamedPipe}},
};

class ProbesOfNotFiles : public MediaCommands, public ::testing::WithParamInterface<Flood> {};

TEST_P(ProbesOfNotFiles, LeaveNoBackgroundThreadWaiting) {
  NotFiles inputs(folder.path());
  const auto& paths = GetParam().paths;
  // More than the background pool has threads: each probe that waited would hold one for good.
  const unsigned count = 2 * std::max(4u, std::thread::hardware_concurrency()) + 2;
  std::vector<int64_t> waiting;
  for (unsigned i = 0; i < count; ++i) {
    // The row's makers are taken in turn: i % size alternates between them when a row has two.
    std::string path = (inputs.*paths[i % paths.size()])();
    waiting.push_back(calls.post("media:probe", {{"path", path}}));
  }
  fs::path tone = folder / "tone.wav";
  test::makeTone(tone, test::Tone{});
  // A real probe after the flood still finds a thread and answers ok.
  json reply = calls.call("media:probe", {{"path", tone.string()}});
  EXPECT_EQ(reply["ok"], true) << reply;
  // Every probe of the flood has answered, each with INTERNAL, so none is still holding a thread.
  for (int64_t id : waiting) {
    std::optional<json> refusal = calls.replyTo(id);
    ASSERT_TRUE(refusal) << "probe " << id << " is still waiting";
    EXPECT_EQ((*refusal)["code"], "INTERNAL") << *refusal;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProbesOfNotFiles, testing::ValuesIn(kFloods), test::rowName<Flood>);

struct NotASource {
  const char* name;
  std::string (NotFiles::*path)();

  friend void PrintTo(const NotASource& n, std::ostream* os) { *os << n.name; }
};

const NotASource kNotSources[] = {
    {"named pipe", &NotFiles::namedPipe},
    {"device", &NotFiles::device},
    {"folder", &NotFiles::folder},
};

class MixOfNotAFile : public MediaCommands, public ::testing::WithParamInterface<NotASource> {};

// As an unreadable file is: the piece's media cannot be read, and the mixdown never starts.
TEST_P(MixOfNotAFile, IsNoMedia) {
  NotFiles inputs(folder.path());
  std::string src = "file://" + (inputs.*GetParam().path)();
  json piece = {{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", src}};
  json reply = calls.call("media:mixAudio", {{"jobId", "mix"}, {"pieces", {piece}}, {"duration", 1}});
  EXPECT_EQ(reply["code"], "NO_MEDIA") << reply;
  EXPECT_EQ(reply["message"], MediaAccess::problem(src)) << reply;
  // No progress event was sent, so the mixdown never started.
  EXPECT_TRUE(calls.events("progress").empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, MixOfNotAFile, testing::ValuesIn(kNotSources), test::rowName<NotASource>);

}  // namespace
}  // namespace bv
