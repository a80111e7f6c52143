// What every media step opens: a regular local file, whatever its name looks like to the media
// library, and never a pipe, a device or anything a file's contents name, so no step waits on
// a writer that never comes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "base/run_until_done.h"
#include "media/audio_mixer.h"
#include "media/clip_render.h"
#include "media/media_error.h"
#include "media/media_probe.h"
#include "media/still_frame.h"
#include "media_fixtures.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using test::rowName;

// Long enough for any probe here, short of a probe that waits on a pipe for good.
constexpr std::chrono::seconds kLimit(30);

// The process's working folder, for one test, and put back when it ends. Main thread only.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : was_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(was_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path was_;
};

void tone(const fs::path& to) { test::makeTone(to, test::Tone{.seconds = 0.5}); }

struct InputCase {
  const char* name;
  // Makes the input in the working folder and returns the path a step is given.
  std::function<std::string(const fs::path& folder)> make;
  std::optional<std::string> refusal;  // the probe's error; none: the tone is described

  friend void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }
};

const InputCase kInputs[] = {
    {"absolute path with a colon",
     [](const fs::path& folder) {
       tone(folder / "take:2.wav");
       return (folder / "take:2.wav").string();
     },
     std::nullopt},
    {"relative path that reads like an address",
     [](const fs::path& folder) {
       tone(folder / "clip:1.wav");
       return std::string("clip:1.wav");
     },
     std::nullopt},
    {"relative path in a folder named like a scheme",
     [](const fs::path& folder) {
       fs::create_directory(folder / "http:");
       tone(folder / "http:" / "tone.wav");
       return std::string("http:/tone.wav");
     },
     std::nullopt},
    {"link to a tone",
     [](const fs::path& folder) {
       tone(folder / "tone.wav");
       fs::create_symlink(folder / "tone.wav", folder / "link.wav");
       return (folder / "link.wav").string();
     },
     std::nullopt},
    {"link to a named pipe",
     [](const fs::path& folder) {
       test::makeNamedPipe(folder / "pipe.wav");
       fs::create_symlink(folder / "pipe.wav", folder / "link.wav");
       return (folder / "link.wav").string();
     },
     "Cannot open \"link.wav\": Not a regular file"},
    {"device", [](const fs::path&) { return std::string("/dev/null"); },
     "Cannot open \"null\": Not a regular file"},
};

class MediaInput : public ::testing::TestWithParam<InputCase> {
 protected:
  test::TempFolder folder_;
};

TEST_P(MediaInput, IsReadAsAFileOrRefusedAtOnce) {
  WorkingFolder here(folder_.path());
  std::string path = GetParam().make(folder_.path());
  if (!GetParam().refusal) {
    nlohmann::json facts = runUntilDone(Media::probe(path), kLimit);
    EXPECT_NEAR(facts["duration"].get<double>(), 0.5, 0.01) << facts;
    return;
  }
  try {
    runUntilDone(Media::probe(path), kLimit);
    ADD_FAILURE() << "opened " << path;
  } catch (const MediaError& e) {
    EXPECT_EQ(std::string(e.what()), *GetParam().refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaInput, ::testing::ValuesIn(kInputs), rowName<InputCase>);

// A playlist, a list of files or a subtitle index is a regular file, but what it names is
// opened too: through the opener, which refuses a pipe at once, or by the library in a context
// of its own, where nothing is opened at all.
struct NamingCase {
  const char* name;
  const char* file;  // the input, in the folder
  const char* contents;
  const char* named;  // what it names, beside it
  bool pipe;          // what it names is a named pipe; otherwise a tone

  friend void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }
};

constexpr char kList[] = "ffconcat version 1.0\nfile 'part.wav'\n";

const NamingCase kNamings[] = {
    {"playlist of a named pipe", "list.m3u8",
     "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\npart.ts\n#EXT-X-ENDLIST\n", "part.ts", true},
    {"list of a named pipe", "list.txt", kList, "part.wav", true},
    {"list of a tone", "list.txt", kList, "part.wav", false},
    {"subtitle index beside a named pipe", "subtitles.idx",
     "# VobSub index file, v7 (do not modify this line!)\nsize: 720x480\nid: en, index: 0\n"
     "timestamp: 00:00:01:000, filepos: 000000000\n",
     "subtitles.sub", true},
};

class NamedByAFile : public ::testing::TestWithParam<NamingCase> {
 protected:
  // A probe that wrongly waits on a pipe fails the test rather than holding its thread.
  ~NamedByAFile() override { test::releaseNamedPipes(folder_.path()); }

  test::TempFolder folder_;
};

TEST_P(NamedByAFile, IsRefusedWithoutWaiting) {
  const NamingCase& c = GetParam();
  if (c.pipe) {
    test::makeNamedPipe(folder_ / c.named);
  } else {
    tone(folder_ / c.named);
  }
  std::ofstream(folder_ / c.file) << c.contents;
  try {
    runUntilDone(Media::probe(folder_ / c.file), kLimit);
    ADD_FAILURE() << "read " << c.file;
  } catch (const MediaError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot open \"" + std::string(c.file) + "\": ")) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, NamedByAFile, ::testing::ValuesIn(kNamings), rowName<NamingCase>);

struct StepCase {
  const char* name;
  std::function<void(const fs::path& input, const fs::path& output)> run;

  friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

const StepCase kSteps[] = {
    {"probe", [](const fs::path& input, const fs::path&) { runUntilDone(Media::probe(input), kLimit); }},
    {"still frame", [](const fs::path& input, const fs::path&) { runUntilDone(Media::frame(input, 0, 240), kLimit); }},
    {"render",
     [](const fs::path& input, const fs::path& output) {
       runUntilDone(Media::render(input, 0, 1, output, Media::kHdPlan, {}), kLimit);
     }},
    {"mixdown",
     [](const fs::path& input, const fs::path& output) {
       runUntilDone(AudioMixer::mix({{0, 1, 0, 1, input, 0}}, 1, output, {}), kLimit);
     }},
};

class StepOfANamedPipe : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepOfANamedPipe, FailsAtOnceAsAnUnopenableFile) {
  test::TempFolder folder;
  test::makeNamedPipe(folder / "pipe.mov");
  try {
    GetParam().run(folder / "pipe.mov", folder / "out.mp4");
    ADD_FAILURE() << "the step read the pipe";
  } catch (const MediaError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open \"pipe.mov\": Not a regular file");
  }
  EXPECT_FALSE(fs::exists(folder / "out.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Rows, StepOfANamedPipe, ::testing::ValuesIn(kSteps), rowName<StepCase>);

}  // namespace
}  // namespace bv
