// The eye-contact road from the sample page in a real WebKitGTK view, through BV.call: a clip
// probed and shown as a still, a stretch rendered and rendered again at HD over the page's
// budget, the render uploaded by PUT and the corrected clip downloaded into the kept folder from
// a loopback HTTPS server, with the "eyecontact" events in order; and each job cancelled.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_panel_support.h"
#include "commands/eyecontact_clips.h"
#include "finalcut/files.h"
#include "media/clip_fixtures.h"
#include "panel/panel_page_support.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

using test::hangs;
using test::Reply;
using test::readFile;

// Opens the sample page after the shared loopback service is set up, and collects every
// "eyecontact" event in window.__bvEye.
class EyeContactRoad : public test::PanelPage {
 protected:
  void SetUp() override {
    // The shared client trusts the loopback server before the controller first uses it.
    test::service();
    ASSERT_NO_FATAL_FAILURE(open());
    page->eval("window.__bvEye = []; BV.on('eyecontact', (e) => __bvEye.push(e)); true");
  }

  // Starts the command in the page; its outcome ends up in window.__bvPending[key].
  void start(const std::string& key, const std::string& command, const json& args) {
    // The key is JSON-quoted into the script. The entry becomes 'answered' on success, or the
    // error's code on failure.
    page->eval("window.__bvPending = window.__bvPending || {}; __bvPending[" + json(key).dump() +
               "] = 'running'; BV.call(" + json(command).dump() + ", " + args.dump() +
               ").then(() => { __bvPending[" + json(key).dump() + "] = 'answered'; }, (e) => {"
               " __bvPending[" + json(key).dump() + "] = e.code; }); true");
  }
  json pending(const std::string& key) {
    // If waitFor gives up, the value read back may still be 'running'.
    page->waitFor("window.__bvPending[" + json(key).dump() + "] !== 'running'");
    return page->eval("__bvPending[" + json(key).dump() + "]").value_or(json());
  }
};

TEST_F(EyeContactRoad, ProbeStillRenderUploadAndDownloadFromThePage) {
  fs::path source = folder / "take.mp4";
  test::makeNoiseClip(source);
  // The server hands back the source's own bytes as the corrected clip, so the kept file can be
  // compared byte for byte.
  std::string corrected = readFile(source);
  test::service().route("/eye-road/put", Reply::text(200, ""));
  test::service().route("/eye-road/corrected", Reply::text(200, corrected));

  // UHD size with the one-second budget: per the clip helper, the UHD render overshoots it, so the
  // command must render again at HD and fit.
  json args = {{"path", source.string()},
               {"end", 1},
               {"width", 3840},
               {"height", 2160},
               {"maxBytes", test::kOneSecondBudget},
               {"op", "r"}};
  // Runs the whole road in one page script, each step feeding the next; render.file is both
  // uploaded and discarded.
  json road = run(
      "const facts = await BV.call('eyecontact:probe', {path: " + json(source.string()).dump() +
      "});"
      "const still = await BV.call('eyecontact:frame', {path: " + json(source.string()).dump() +
      ", at: 0.5});"
      "const render = await BV.call('eyecontact:render', " + args.dump() + ");"
      "const sent = await BV.call('eyecontact:upload', {url: " +
      json(test::service().url("/eye-road/put")).dump() +
      ", file: render.file, op: 'u', headers: {'X-Clip': 'take'}});"
      "const kept = await BV.call('eyecontact:download', {url: " +
      json(test::service().url("/eye-road/corrected")).dump() + ", source: " +
      json(source.string()).dump() + ", op: 'd'});"
      "const gone = await BV.call('eyecontact:discard', {file: render.file});"
      "return {facts, still, render, sent, kept, gone};");
  // "kept" is present only if every step resolved.
  ASSERT_TRUE(road.contains("kept")) << road;
  EXPECT_EQ(road["facts"]["video"]["width"], 640);
  EXPECT_TRUE(road["still"]["dataUrl"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(road["render"]["uhd"], false) << "rendered again at HD";
  EXPECT_LE(road["render"]["size"].get<int64_t>(), test::kOneSecondBudget);
  EXPECT_EQ(road["sent"], json({{"status", 200}}));
  fs::path kept = road["kept"]["file"].get<std::string>();
  EXPECT_EQ(kept.parent_path(), Files::kept());
  // The downloaded file lands in the kept folder with a name built from the source's stem "take".
  EXPECT_TRUE(kept.filename().string().starts_with("Brelvo_EyeCorrect_take_")) << kept;
  EXPECT_TRUE(readFile(kept) == corrected);
  EXPECT_EQ(road["gone"], true);
  EXPECT_FALSE(fs::exists(road["render"]["file"].get<std::string>()));

  auto puts = test::service().requests("/eye-road/put");
  // Exactly one PUT whose body is the render's size, sent as video/mp4 with the page's own header
  // passed through.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].bodySize, road["render"]["size"].get<int64_t>());
  EXPECT_EQ(puts[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(puts[0].header("X-Clip"), "take");

  // Waits for the download's final event, which may arrive after the call's answer.
  ASSERT_TRUE(page->waitFor("__bvEye.some((e) => e.kind === 'download' && e.pct === 100)"));
  json events = page->eval("__bvEye").value_or(json());
  std::vector<std::string> stages;
  int rendersFinished = 0;
  for (const json& event : events) {
    std::string kind = event["kind"];
    // Merges runs of one kind into a single stage and checks that each event's op is the first
    // letter of its kind.
    if (stages.empty() || stages.back() != kind) stages.push_back(kind);
    EXPECT_EQ(event["op"], kind.substr(0, 1)) << event;
    if (kind == "render" && event["pct"] == 100) ++rendersFinished;
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"render", "upload", "download"}));
  // Two renders reach 100: the UHD attempt and the HD one.
  EXPECT_EQ(rendersFinished, 2);
}

TEST_F(EyeContactRoad, EachJobIsCancelledFromThePage) {
  fs::path longClip = folder / "long.mp4";
  // A 60-second clip, so the render is still running when it is cancelled.
  test::makeClip(longClip, test::ClipSpec{.width = 320, .height = 240, .seconds = 60});
  test::service().route("/eye-road/slow-put", hangs());
  // 100000 bytes set to stall after the first 1000, so the download starts and reports progress
  // but cannot finish.
  Reply stalling = Reply::text(200, std::string(100000, 'c'));
  stalling.stallAfter = 1000;
  test::service().route("/eye-road/slow-clip", stalling);

  start("render", "eyecontact:render", {{"path", longClip.string()}, {"end", 60}, {"op", "r"}});
  ASSERT_TRUE(page->waitFor("__bvEye.some((e) => e.kind === 'render')"));
  // Cancelling by op answers true, and the pending call then fails with CANCELLED.
  EXPECT_EQ(run("return await BV.call('eyecontact:cancel', {op: 'r'});"), json(true));
  EXPECT_EQ(pending("render"), json("CANCELLED"));

  start("upload", "eyecontact:upload",
        {{"url", test::service().url("/eye-road/slow-put")}, {"file", longClip.string()}, {"op", "u"}});
  // Waits until the upload has reached the server before cancelling it.
  ASSERT_TRUE(pumpUntil([] { return test::service().requests("/eye-road/slow-put").size() == 1; },
                        std::chrono::seconds(20)));
  EXPECT_EQ(run("return await BV.call('eyecontact:cancel', {op: 'u'});"), json(true));
  EXPECT_EQ(pending("upload"), json("CANCELLED"));

  start("download", "eyecontact:download",
        {{"url", test::service().url("/eye-road/slow-clip")}, {"op", "d"}});
  ASSERT_TRUE(page->waitFor("__bvEye.some((e) => e.kind === 'download')"));
  // A cancel with no op still stops the running download.
  EXPECT_EQ(run("return await BV.call('eyecontact:cancel');"), json(true));
  EXPECT_EQ(pending("download"), json("CANCELLED"));

  // After all three cancels, neither the temp folder nor the kept folder holds anything.
  EXPECT_TRUE(fs::is_empty(Files::temp())) << "no partial render";
  EXPECT_TRUE(fs::is_empty(Files::kept())) << "no partial download";
}

}  // namespace
}  // namespace bv
