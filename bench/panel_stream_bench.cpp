// How quickly the bridge answers while the panel's page streams a large vended file: a page of
// its own in the panel's real web view pings the bridge with "app:front" every few milliseconds,
// first idle, then while it reads a file of a few hundred megabytes through "media:vend" and
// fetch(). Prints the round trips idle and while streaming, the stream's rate, and last the
// ratio of the streaming p95 to the idle p95.
// With --load the page streams the file once more while clip renders and mixdowns run (two and
// one unless given), each from media made by the ffmpeg command line and long enough to outlast
// a stream at its idle rate; it prints that stream's rate and round trips too, and last the
// ratio of its rate to the idle stream's.
// Usage (under a display, e.g. xvfb-run -a):
//   panel_stream_bench [--load[=RENDERS,MIXDOWNS]] [MEBIBYTES]   (default 384)
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/background_pool.h"
#include "base/main_queue.h"
#include "bench_support.h"
#include "commands/command_table.h"
#include "finalcut/files.h"
#include "media/audio_mixer.h"
#include "media/clip_render.h"
#include "panel/panel_controller.h"
#include "support/temp_folder.h"
#include "support/webkit/webkit_harness.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
constexpr int kIdleMilliseconds = 3000;

// The page's side: its own small bridge client (the sample page is not involved), a pinger that
// keeps every round trip, a watch on its own event loop, and the stream read to its end. The file
// holds writePatternFile's pattern, so each piece's first byte is checked against it.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
'use strict';
const pending = new Map();
let nextId = 1;
window.__bvReply = (id, reply) => {
  const resolve = pending.get(id);
  if (!resolve) return;
  pending.delete(id);
  resolve(reply);
};
function call(name, args) {
  return new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    window.webkit.messageHandlers.bv.postMessage({id, name, args});
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function pinger(period) {
  const trips = [];
  const waiting = new Set();
  const timer = setInterval(() => {
    const begun = performance.now();
    waiting.add(begun);
    call('app:front', {}).then(() => {
      waiting.delete(begun);
      trips.push(performance.now() - begun);
    });
  }, period);
  return {
    trips,
    stop() { clearInterval(timer); },
    get outstanding() { return waiting.size; },
    // Pings still unanswered after the wait count with the time they have waited so far.
    async settle(limit) {
      const until = performance.now() + limit;
      while (waiting.size && performance.now() < until) await sleep(20);
      const unanswered = waiting.size;
      for (const begun of waiting) trips.push(performance.now() - begun);
      waiting.clear();
      return unanswered;
    },
  };
}

function lagWatch(period) {
  let last = performance.now();
  let max = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    max = Math.max(max, now - last - period);
    last = now;
  }, period);
  return () => { clearInterval(timer); return max; };
}

async function idle(ms) {
  const pings = pinger(20);
  await sleep(ms);
  pings.stop();
  const unanswered = await pings.settle(60000);
  return {trips: pings.trips, unanswered};
}

async function stream(path) {
  const vended = await call('media:vend', {path});
  if (!vended || !vended.ok) return {error: JSON.stringify(vended)};
  const pings = pinger(20);
  const stopLagWatch = lagWatch(10);
  const begun = performance.now();
  const response = await fetch(vended.data.url);
  const reader = response.body.getReader();
  let bytes = 0;
  let wrong = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    if (value.length && value[0] !== ((bytes % 1048576) * 131) % 251) ++wrong;
    bytes += value.length;
  }
  const seconds = (performance.now() - begun) / 1000;
  pings.stop();
  const maxLag = stopLagWatch();
  const lateAtEnd = pings.outstanding;
  const unanswered = await pings.settle(60000);
  return {status: response.status, bytes, wrong, seconds, maxLag, lateAtEnd, unanswered,
          trips: pings.trips};
}

const phases = {idle, stream};
window.runPhase = (name, arg) => {
  window.benchResult = undefined;
  phases[name](arg).then((result) => { window.benchResult = result; })
      .catch((e) => { window.benchResult = {error: String(e)}; });
  return true;
};
</script></body></html>
)";

struct Spread {
  double p50 = 0, p95 = 0, max = 0;
};

// Nearest-rank percentiles.
Spread spreadOf(std::vector<double> trips) {
  if (trips.empty()) return {};
  std::sort(trips.begin(), trips.end());
  auto at = [&](double q) {
    size_t rank = static_cast<size_t>(q * static_cast<double>(trips.size()) + 0.999999);
    return trips[std::clamp<size_t>(rank, 1, trips.size()) - 1];
  };
  return {at(0.50), at(0.95), trips.back()};
}

void printTrips(const char* label, const json& phase) {
  auto trips = phase["trips"].get<std::vector<double>>();
  Spread s = spreadOf(trips);
  std::printf("%-10s %5zu pings   p50 %8.1f ms   p95 %8.1f ms   max %8.1f ms   unanswered %d\n",
              label, trips.size(), s.p50, s.p95, s.max, phase["unanswered"].get<int>());
}

// Pumps the main loop and looks at the page now and then: each look is a script evaluation,
// which travels the same way as the bridge's replies, so looks are kept rare.
std::optional<json> awaitResult(bv::test::WebViewHarness& page, std::chrono::minutes limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bv::pumpFor(std::chrono::milliseconds(500));
    auto ready = page.eval("window.benchResult !== undefined", std::chrono::minutes(5));
    if (ready && *ready == json(true)) return page.eval("window.benchResult");
  }
  return std::nullopt;
}

// Runs one of the page's phases ("idle" or "stream") to its end; nothing when it failed.
std::optional<json> runPhase(bv::test::WebViewHarness& page, const std::string& name, const json& arg) {
  page.eval("runPhase(" + json(name).dump() + ", " + arg.dump() + ")");
  auto result = awaitResult(page, std::chrono::minutes(20));
  if (!result || result->contains("error")) {
    std::fprintf(stderr, "the %s phase failed: %s\n", name.c_str(), result ? result->dump().c_str() : "no result");
    return std::nullopt;
  }
  return result;
}

// The long media jobs run while the page streams under load: renders of a 720p clip and
// mixdowns of its sound laid end to end, each long enough to outlast a stream at its idle rate.
// Main thread.
class Load {
 public:
  Load(const fs::path& folder, int renders, int mixdowns)
      : folder_(folder), renders_(renders), mixdowns_(mixdowns) {}

  bool makeSource() {
    const std::string length = std::to_string(kSourceSeconds);
    return bv::bench::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=1280x720:rate=30:duration=" + length, "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100:duration=" + length, "-c:v", "libx264",
                                  "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                  source().string()})
        .ok;
  }

  void start() {
    for (int i = 0; i < renders_; ++i) {
      auto handle = bv::start(bv::Media::render(source(), 0, kUsedSeconds, folder_ / (std::to_string(i) + ".mp4"),
                                                bv::Media::kHdPlan, progressOf(i)));
      jobs_.push_back({[handle] { return handle.done(); }, [handle] { handle.cancel(); }});
    }
    for (int i = 0; i < mixdowns_; ++i) {
      std::vector<bv::AudioMixer::Piece> pieces;
      for (int n = 0; n < kMixdownSeconds / kUsedSeconds; ++n) {
        double at = n * kUsedSeconds;
        pieces.push_back({at, at + kUsedSeconds, 0, kUsedSeconds, source(), 0});
      }
      auto handle = bv::start(bv::AudioMixer::mix(std::move(pieces), kMixdownSeconds,
                                                  folder_ / (std::to_string(i) + ".m4a"), progressOf(renders_ + i)));
      jobs_.push_back({[handle] { return handle.done(); }, [handle] { handle.cancel(); }});
    }
  }

  // As many jobs as may run at once have reported progress, so all of those are at work; the
  // others wait their turn.
  bool begun() const {
    auto count = [this](int from, int to) {
      auto on = [](const auto& flag) { return flag->load(); };
      return static_cast<int>(std::count_if(begun_.begin() + from, begun_.begin() + to, on));
    };
    int renders = std::min<int>(renders_, bv::LongJobs::renders().limit());
    int mixdowns = std::min<int>(mixdowns_, bv::LongJobs::shared().limit());
    return count(0, renders_) >= renders && count(renders_, total()) >= mixdowns;
  }

  int running() const {
    return static_cast<int>(std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return !job.done(); }));
  }
  int total() const { return renders_ + mixdowns_; }

  // Cancels the jobs still running and waits until every one has ended.
  void stop() {
    for (const Job& job : jobs_) job.cancel();
    bv::pumpUntil([this] { return running() == 0; }, std::chrono::minutes(2));
  }

 private:
  static constexpr int kSourceSeconds = 60;
  static constexpr int kUsedSeconds = kSourceSeconds - 1;  // of the source, clear of its ends
  static constexpr int kMixdownSeconds = 3600;

  struct Job {
    std::function<bool()> done;
    std::function<void()> cancel;
  };

  fs::path source() const { return folder_ / "source.mp4"; }

  std::function<void(double)> progressOf(int job) {
    while (static_cast<int>(begun_.size()) <= job) begun_.push_back(std::make_shared<std::atomic<bool>>(false));
    return [flag = begun_[job]](double) { *flag = true; };
  }

  fs::path folder_;
  int renders_;
  int mixdowns_;
  std::vector<std::shared_ptr<std::atomic<bool>>> begun_;
  std::vector<Job> jobs_;
};

struct Options {
  int64_t mebibytes = 384;
  int renders = 0;
  int mixdowns = 0;
};

std::optional<Options> optionsOf(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--load") {
      options.renders = 2;
      options.mixdowns = 1;
    } else if (arg.rfind("--load=", 0) == 0) {
      if (std::sscanf(arg.c_str(), "--load=%d,%d", &options.renders, &options.mixdowns) != 2) return std::nullopt;
    } else {
      options.mebibytes = std::atoll(arg.c_str());
    }
  }
  if (options.mebibytes <= 0 || options.renders < 0 || options.mixdowns < 0) return std::nullopt;
  return options;
}

struct StreamFigures {
  bool whole = false;
  double megabytesPerSecond = 0;
  double p95 = 0;
};

StreamFigures printStream(const char* label, const json& stream, int64_t size) {
  const bool whole = stream["bytes"].get<int64_t>() == size && stream["wrong"].get<int>() == 0;
  const double seconds = stream["seconds"].get<double>();
  const double rate = static_cast<double>(size) / seconds / 1e6;
  printTrips(label, stream);
  std::printf("%-10s status %d, %lld bytes in %.2f s: %.1f MB/s, bytes %s\n", label, stream["status"].get<int>(),
              static_cast<long long>(stream["bytes"].get<int64_t>()), seconds, rate, whole ? "correct" : "WRONG");
  std::printf("%-10s page event loop max lag %.1f ms; pings unanswered at the end %d\n", label,
              stream["maxLag"].get<double>(), stream["lateAtEnd"].get<int>());
  return {whole, rate, spreadOf(stream["trips"].get<std::vector<double>>()).p95};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = optionsOf(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: panel_stream_bench [--load[=RENDERS,MIXDOWNS]] [MEBIBYTES]\n");
    return 2;
  }
  // What the display tests run with under Xvfb; a caller's own settings win.
  setenv("GSK_RENDERER", "cairo", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("GTK_A11Y", "none", 0);
  if (!bv::test::displayReady()) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 2;
  }

  bv::test::TempFolder folder;
  fs::create_directories(folder / "panel");
  std::ofstream(folder / "panel" / "index.html") << kPage;
  const auto file = folder / "stream.mov";
  const int64_t size = options->mebibytes << 20;
  bv::bench::writePatternFile(file, size);
  fs::create_directories(folder / "load");
  Load load(folder / "load", options->renders, options->mixdowns);
  if (load.total() > 0 && !load.makeSource()) {
    std::fprintf(stderr, "ffmpeg could not make the load's source\n");
    return 1;
  }
  setenv("BV_PANEL_DIR", (folder / "panel").c_str(), 1);
  bv::Files::overrideRoots(bv::Files::Roots{folder / "tmp", folder / "home"});

  auto controller = bv::createPanel(GdkRectangle{0, 0, 460, 820});
  std::optional<json> idle, busy, loaded;
  int runningAtTheEnd = 0;
  {
    bv::test::WebViewHarness page(controller->webView().webView());
    if (!page.loadBy([&] { controller->start(); })) {
      std::fprintf(stderr, "the page did not load\n");
      return 1;
    }
    idle = runPhase(page, "idle", kIdleMilliseconds);
    if (idle) busy = runPhase(page, "stream", file.string());
    if (busy && load.total() > 0) {
      load.start();
      if (bv::pumpUntil([&] { return load.begun(); }, std::chrono::minutes(2))) {
        loaded = runPhase(page, "stream", file.string());
        runningAtTheEnd = load.running();
      } else {
        std::fprintf(stderr, "the load did not begin\n");
      }
      load.stop();
    }
  }
  controller->stop();
  if (!idle || !busy || (load.total() > 0 && !loaded)) return 1;

  std::printf("file: %lld bytes, vended and fetched by the page\n", static_cast<long long>(size));
  std::printf("background pool: %u threads\n", bv::BackgroundPool::shared().threads());
  printTrips("idle", *idle);
  StreamFigures streaming = printStream("streaming", *busy, size);
  const double idleP95 = spreadOf((*idle)["trips"].get<std::vector<double>>()).p95;
  std::printf("ratio streaming p95 / idle p95: %.2f\n", idleP95 > 0 ? streaming.p95 / idleP95 : 0.0);
  if (!loaded) return streaming.whole ? 0 : 1;

  std::printf("load: %d renders and %d mixdowns, %d of them still running when the stream ended\n",
              options->renders, options->mixdowns, runningAtTheEnd);
  StreamFigures underLoad = printStream("load", *loaded, size);
  std::printf("round trips p95 streaming under load / streaming idle: %.2f\n",
              streaming.p95 > 0 ? underLoad.p95 / streaming.p95 : 0.0);
  std::printf("ratio stream rate under load / idle: %.2f\n",
              streaming.megabytesPerSecond > 0 ? underLoad.megabytesPerSecond / streaming.megabytesPerSecond : 0.0);
  return streaming.whole && underLoad.whole ? 0 : 1;
}
