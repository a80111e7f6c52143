// The captioning road from the sample page in a real WebKitGTK view, through BV.call: the
// project's tones mixed with progress, uploaded to the service on a loopback HTTPS server, the
// transcript back unchanged and saved as SRT in the kept folder, silences detected, an expired
// session, and a transcription cancelled mid-upload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/command_panel_support.h"
#include "media/media_fixtures.h"
#include "panel/panel_page_support.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

using test::hangs;
using test::Reply;

// Fixture for the whole captioning path in a live page: each test points the controller at the
// service's /road/ prefix, writes two tone files into the test folder, opens the page, and records
// every 'progress' event on the page side so assertions can read them after the calls finish.
class CaptioningRoad : public test::PanelPage {
 protected:
  void SetUp() override {
    // The controller reads the service's address once, on its first use.
    setenv("BV_API_BASE", test::service().url("/road/").c_str(), 1);
    for (const char* name : {"a.wav", "b.wav"}) test::makeTone(folder / name, test::Tone{});
    ASSERT_NO_FATAL_FAILURE(open());
    // The listener is installed before any call, so the mixer's first event lands at index 0. The
    // trailing `true` gives eval a plain value to return instead of the handler registration.
    page->eval("window.__bvProgress = []; BV.on('progress', (e) => __bvProgress.push(e)); true");
  }

  // Two one-second pieces from separate tone files, placed at 0–1 s and 1.5–2.5 s on the timeline.
  // This leaves a half-second gap between them, matching the single cut that the silence route
  // answers. They are returned as JSON text so they can be spliced into script source.
  std::string pieces() const {
    json list = {{{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1},
                  {"src", "file://" + (folder / "a.wav").string()}},
                 {{"t0", 1.5}, {"t1", 2.5}, {"mediaIn", 0}, {"mediaOut", 1},
                  {"src", "file://" + (folder / "b.wav").string()}}};
    return list.dump();
  }
};

TEST_F(CaptioningRoad, MixTranscribeSaveAndDetectFromThePage) {
  json transcript = {{"captions", {{{"start", 0}, {"end", 1}, {"text", "Hello"}},
                                   {{"start", 1.5}, {"end", 2.5}, {"text", "there"}}}},
                     {"language", "en"}};
  json plan = {{{"start", 1}, {"end", 1.5}}};
  // The replies are used in order. The 504 makes the first transcription repeat once and receive
  // the 200 transcript. The later, second transcription gets the 401. That is why three requests
  // are recorded.
  test::service().route("/road/transcribe-v2",
                        std::vector<Reply>{Reply::text(504, ""), Reply::text(200, transcript.dump()),
                                           Reply::text(401, "")});
  test::service().route("/road/detect-silence",
                        Reply::text(200, json({{"cutPlan", plan}, {"summary", {{"cuts", 1}}}}).dump()));

  // Five calls run one after another in a single page script. Only the last transcription is
  // expected to reject, and its code and message are caught into `expired` so the whole result
  // comes back as one object.
  json road = run("const mix = await BV.call('media:mixAudio', {jobId: 'mix', duration: 3, pieces: " +
                  pieces() +
                  "});"
                  "const words = await BV.call('captions:transcribe',"
                  "  {file: mix.file, token: 'tok', jobId: 'words'});"
                  "const saved = await BV.call('captions:saveSrt', {captions: words.captions, name: 'Road'});"
                  "const cuts = await BV.call('tools:detectSilence', {audio: mix.file, token: 'tok'});"
                  "let expired;"
                  "try { await BV.call('captions:transcribe', {file: mix.file, token: 'tok'}); }"
                  "catch (e) { expired = {code: e.code, message: e.message}; }"
                  "return {mix, words, saved, cuts, expired};");
  ASSERT_TRUE(road.contains("mix")) << road;
  fs::path mixdown = road["mix"]["file"].get<std::string>();
  EXPECT_TRUE(Files::inside(Files::temp(), mixdown)) << mixdown;
  EXPECT_DOUBLE_EQ(road["mix"]["seconds"].get<double>(), 3);
  EXPECT_EQ(road["words"], transcript);
  fs::path srt = road["saved"]["file"].get<std::string>();
  EXPECT_EQ(srt, Files::kept() / "Road.srt");
  std::ifstream in(srt);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), Files::srt({{0, 1, "Hello"}, {1.5, 2.5, "there"}}));
  EXPECT_EQ(road["cuts"], json({{"cutPlan", plan}, {"summary", {{"cuts", 1}}}}));
  EXPECT_EQ(road["expired"],
            json({{"code", "AUTH"}, {"message", "Your session has expired. Please log in again."}}));

  auto sent = test::service().requests("/road/transcribe-v2");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok");
  // The request body is larger than the mixdown because the multipart form wraps the audio in text
  // fields and boundaries.
  EXPECT_EQ(sent[1].bodySize > static_cast<int64_t>(fs::file_size(mixdown)), true);

  // Waits until the page has recorded a finished upload before the event list is read.
  ASSERT_TRUE(page->waitFor("__bvProgress.some((e) => e.stage === 'upload' && e.pct === 100)"));
  json events = page->eval("__bvProgress").value_or(json());
  EXPECT_EQ(events[0], json({{"cmd", "export_audio"}, {"id", "mix"}, {"done", 0}, {"total", 0}}));
  EXPECT_EQ(events[1]["cmd"], "export_audio");
  int uploadsFinished = 0;
  for (const json& event : events) {
    // The 504 attempt and its repeat each reach 100 under job "words", which gives two. The third
    // transcription has no jobId, so its events don't match.
    if (event.contains("stage") && event["pct"] == 100 && event["jobId"] == "words") {
      ++uploadsFinished;
    }
  }
  EXPECT_EQ(uploadsFinished, 2) << "the repeated upload reports afresh";
}

TEST_F(CaptioningRoad, CancelMidUploadEndsWithCancelled) {
  test::service().route("/road/transcribe-v2", hangs());
  // The service is shared by the whole process, so requests on this path from earlier tests are
  // counted first. The wait below then looks only for a new one.
  size_t before = test::service().requests("/road/transcribe-v2").size();
  json mix = run("return await BV.call('media:mixAudio', {duration: 2, pieces: " + pieces() + "});");
  ASSERT_TRUE(mix.contains("file")) << mix;
  // The promise is stored and not awaited, so cancellation can happen while the upload is still
  // hanging. It settles to 'answered' or to the rejection's code.
  page->eval("window.__bvPending = BV.call('captions:transcribe', {file: " + mix["file"].dump() +
             ", token: 'tok', jobId: 'slow'}).then(() => 'answered', (e) => e.code); true");
  // Pumps the main loop for up to 20 seconds until the server has received this test's upload.
  // This ensures the cancel lands mid-upload rather than before the request starts.
  ASSERT_TRUE(pumpUntil(
      [&] { return test::service().requests("/road/transcribe-v2").size() > before; },
      std::chrono::seconds(20)));
  EXPECT_EQ(call("captions:cancel", {{"jobId", "slow"}}), json({{"ok", true}, {"data", true}}));
  EXPECT_EQ(run("return await window.__bvPending;"), json("CANCELLED"));
}

}  // namespace
}  // namespace bv
