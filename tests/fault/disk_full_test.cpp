// Every file the system writes, written onto a disk that fills up on the way: each gives a clear
// error, leaves no part of the new file under the name a whole one was expected at, and leaves a
// file already there as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/bv_error.h"
#include "base/cancel.h"
#include "base/file_text.h"
#include "base/run_until_done.h"
#include "fault/limited_child.h"
#include "finalcut/files.h"
#include "finalcut/final_cut.h"
#include "finalcut/new_file.h"
#include "loopback_server/loopback_server.h"
#include "media/audio_mixer.h"
#include "media/clip_render.h"
#include "media/clip_fixtures.h"
#include "media/media_fixtures.h"
#include "net/net.h"
#include "net/test_files.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/workspace/fake_workspace.h"
#include "update/update.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Far less than any of the files below needs, more than the writes before them take.
constexpr int64_t kRoom = 4096;

// The child's answer for an error the system recognises: its code and sentence.
std::string failureText(const BVError& e) { return e.code + ": " + e.message; }

// Text well past the room, in lines as captions and projects have them.
std::string longText() {
  std::string text;
  // Grows to 64 KiB, sixteen times kRoom, so writing it must run into the child's file limit;
  // numbering each line keeps the text from repeating.
  for (int i = 0; text.size() < 64 * 1024; ++i) text += "line " + std::to_string(i) + " of the document\n";
  return text;
}

class DiskFull : public ::testing::Test {
 protected:
  // Files' roots go into the temporary folder so kept() and temporary files land there; TearDown
  // clears Update's home too, which only some tests set.
  void SetUp() override { Files::overrideRoots(Files::Roots{folder / "tmp", home}); }
  void TearDown() override {
    Files::overrideRoots(std::nullopt);
    Update::overrideHome(std::nullopt);
  }

  test::TempFolder folder;
  fs::path home = folder / "home";
};

TEST_F(DiskFull, SrtSaveFailsAndKeepsTheFileAlreadySaved) {
  fs::path kept = Files::kept();
  test::writeFile(kept / "Captions.srt", "the earlier save\n");
  // Runs in a forked child whose files are capped at kRoom; only the returned string comes back.
  // The expected "threw:" prefix means writeNew lets a filesystem error escape here rather than a
  // BVError.
  std::string answer = test::inChildWithFileLimit(kRoom, [&] {
    return Files::writeNew(kept, "Captions", "srt", Files::srt({{0, 1, longText()}})).string();
  });
  EXPECT_EQ(answer, "threw: filesystem error: cannot save the file: File too large [" + kept.string() + "]");
  // Only the earlier save remains: no temporary or partial file is left beside it.
  EXPECT_EQ(test::namesIn(kept), std::vector<std::string>{"Captions.srt"});
  EXPECT_EQ(readWholeFile(kept / "Captions.srt"), "the earlier save\n");
}

TEST_F(DiskFull, ProjectSaveFailsWithoutOpeningAnything) {
  fs::path projects = Files::kept() / "Projects";
  fs::create_directories(projects);
  test::writeFile(projects / "Edit.fcpxml", "<fcpxml/>");
  auto workspace = std::make_shared<test::FakeWorkspace>();
  // With a known Final Cut Pro the import would go on to open the project; opens() is read inside
  // the child, because after fork the parent's workspace never sees the child's calls.
  workspace->installed["com.apple.FinalCut"] = folder / "Final Cut Pro.app";
  std::string answer = test::inChildWithFileLimit(kRoom, [&] {
    try {
      return runUntilDone(FinalCut::importProject("<fcpxml>" + longText() + "</fcpxml>", "Edit", workspace))
          .string();
    } catch (const BVError& e) {
      return failureText(e) + (workspace->opens().empty() ? "" : " (and opened a file)");
    }
  });
  // No "(and opened a file)" suffix, so nothing was opened after the failed save.
  EXPECT_EQ(answer, "WRITE_FAILED: Brelvo couldn't save the new project.");
  EXPECT_EQ(test::namesIn(projects), std::vector<std::string>{"Edit.fcpxml"});
  EXPECT_EQ(readWholeFile(projects / "Edit.fcpxml"), "<fcpxml/>");
}

TEST_F(DiskFull, StatusWriteKeepsThePreviousRecord) {
  Update::overrideHome(home);
  // Written in the parent, free of any limit, so a whole record exists before the child's failing
  // write.
  Update::writeStatus({{"state", "downloading"}, {"run", "r1"}});
  json before = Update::readStatus().value_or(json());
  std::string answer = test::inChildWithFileLimit(kRoom, [] {
    Update::writeStatus({{"state", "failed"}, {"run", "r1"}, {"error", longText()}});
    return std::string("written");
  });
  EXPECT_EQ(answer, "written");  // a status write that fails is silent
  // The old record reads back unchanged and update.json is the only entry, so the failed write
  // left no temporary file.
  EXPECT_EQ(Update::readStatus(), before);
  EXPECT_EQ(test::namesIn(Update::folder()), std::vector<std::string>{"update.json"});
}

struct DownloadCase {
  // Lets gtest print the row by its name instead of its bytes.
  friend void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  bool watchesSpeed;
  const char* answer;
};

// The same oversized reply ends as NETWORK for the plain download but as DOWNLOAD_FAILED when a
// Crawl watches the speed.
const DownloadCase kDownloads[] = {
    {"plain", false, "NETWORK: The download didn't arrive."},
    {"speed_watching", true, "DOWNLOAD_FAILED: Brelvo couldn't save the download."},
};

class DiskFullDownload : public DiskFull, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DiskFullDownload, FailsAndKeepsTheFileAlreadyThere) {
  fs::path downloads = folder / "downloads";
  fs::create_directories(downloads);
  test::writeFile(downloads / "package.pkg", "the earlier package");
  std::string answer = test::inChildWithFileLimit(kRoom, [&] {
    // Server and Net are made inside the child, so any threads they start come after the fork and
    // the parent stays without them.
    test::LoopbackServer server;
    // 1 << 20 is 1 MiB, 256 times kRoom.
    server.route("/package.pkg", test::Reply::text(200, std::string(1 << 20, 'p')));
    Net net;
    std::string url = server.url("/package.pkg");
    fs::path to = downloads / "package.pkg";
    try {
      auto response = runUntilDone(GetParam().watchesSpeed ? net.download(url, to, {}, std::nullopt, Crawl{})
                                                            : net.download(url, to));
      return "status " + std::to_string(response.status);
    } catch (const BVError& e) {
      return failureText(e);
    }
  });
  EXPECT_EQ(answer, GetParam().answer);
  EXPECT_EQ(test::namesIn(downloads), std::vector<std::string>{"package.pkg"});
  EXPECT_EQ(readWholeFile(downloads / "package.pkg"), "the earlier package");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiskFullDownload, ::testing::ValuesIn(kDownloads), test::rowName<DownloadCase>);

// Upload bodies are spooled to the private temporary directory, which TMPDIR names.
TEST_F(DiskFull, UploadThatCannotSpoolItsBodyFailsAndLeavesNone) {
  fs::path spool = folder / "spool";
  fs::create_directories(spool);
  test::writeFile(folder / "mix.m4a", std::string(64 * 1024, 'a'));
  std::string answer = test::inChildWithFileLimit(kRoom, [&] {
    // Set in the child only, so the parent's environment is untouched; the parent then checks the
    // spool is empty.
    setenv("TMPDIR", spool.c_str(), 1);
    test::LoopbackServer server;
    server.route("/transcribe", test::Reply::text(200, "{}"));
    Net net;
    Net::Form form{{{"lang", "en"}}, "file", folder / "mix.m4a", "mix.m4a", "audio/mp4"};
    try {
      auto response = runUntilDone(net.upload(server.url("/transcribe"), form));
      return "status " + std::to_string(response.status);
    } catch (const BVError& e) {
      // The suffix shows whether the server got the request; the expected answer has none, so the
      // upload failed before sending.
      return failureText(e) + (server.requests().empty() ? "" : " (after sending it)");
    }
  });
  EXPECT_EQ(answer, "NETWORK: Brelvo couldn't prepare the upload.");
  EXPECT_TRUE(test::namesIn(spool).empty());
}

// A partial mixdown is left behind by design; what matters is that the failure is reported.
TEST_F(DiskFull, MixdownFailsWithTheLibrarysError) {
  fs::path source = folder / "tone.wav";
  test::makeTone(source, {.seconds = 10});
  fs::path out = folder / "mix.m4a";
  std::string answer = test::inChildWithFileLimit(kRoom, [&] {
    CancelToken token;
    // Mixes the whole 10-second tone as one entry; the dump is reached only if mixing succeeds.
    auto result = AudioMixer::mixNow({{0, 10, 0, 10, source, 0}}, 10, out, {}, token);
    return "mixed " + result.dump();
  });
  // Any lowercase phrase from the library may precede the limit's error text.
  EXPECT_THAT(answer, testing::MatchesRegex("threw: Cannot [a-z' ]+: File too large"));
}

TEST_F(DiskFull, ClipRenderFailsAndLeavesNoClip) {
  fs::path clip = folder / "clip.mp4";
  test::makeClip(clip, {.width = 320, .height = 240, .seconds = 2});
  fs::path renders = folder / "renders";
  fs::create_directories(renders);
  std::string answer = test::inChildWithFileLimit(kRoom, [&] {
    try {
      // The expected answer and the empty renders folder together require that no partial clip
      // remains.
      Media::renderNow(clip, 0, 2, renders / "render.mp4", Media::kHdPlan, {}, CancelToken());
      return std::string("rendered");
    } catch (const BVError& e) {
      return failureText(e);
    }
  });
  EXPECT_EQ(answer, "RENDER_FAILED: Brelvo couldn't write the clip.");
  EXPECT_TRUE(test::namesIn(renders).empty());
}

}  // namespace
}  // namespace bv
