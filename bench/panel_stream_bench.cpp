// How quickly the bridge answers while the panel's page streams a large vended file: a page of
// its own in the panel's real web view pings the bridge with "app:front" every few milliseconds,
// first idle, then while it reads a file of a few hundred megabytes through "media:vend" and
// fetch(). Prints the round trips idle and while streaming, the stream's rate, and last the
// ratio of the streaming p95 to the idle p95.
// Usage (under a display, e.g. xvfb-run -a): panel_stream_bench [MEBIBYTES]   (default 384)
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "bench_support.h"
#include "commands/command_table.h"
#include "finalcut/files.h"
#include "panel/panel_controller.h"
#include "support/temp_folder.h"
#include "support/webkit/webkit_harness.h"

namespace {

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

window.runBench = (idleMs, path) => {
  (async () => {
    const quiet = await idle(idleMs);
    const busy = await stream(path);
    window.benchResult = {idle: quiet, streaming: busy};
  })().catch((e) => { window.benchResult = {error: String(e)}; });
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

}  // namespace

int main(int argc, char** argv) {
  const int64_t mebibytes = argc > 1 ? std::atoll(argv[1]) : 384;
  if (mebibytes <= 0) {
    std::fprintf(stderr, "usage: panel_stream_bench [MEBIBYTES]\n");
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
  std::filesystem::create_directories(folder / "panel");
  std::ofstream(folder / "panel" / "index.html") << kPage;
  const auto file = folder / "stream.mov";
  bv::bench::writePatternFile(file, mebibytes << 20);
  setenv("BV_PANEL_DIR", (folder / "panel").c_str(), 1);
  bv::Files::overrideRoots(bv::Files::Roots{folder / "tmp", folder / "home"});

  auto controller = bv::createPanel(GdkRectangle{0, 0, 460, 820});
  std::optional<json> result;
  {
    bv::test::WebViewHarness page(controller->webView().webView());
    if (!page.loadBy([&] { controller->start(); })) {
      std::fprintf(stderr, "the page did not load\n");
      return 1;
    }
    page.eval("runBench(" + std::to_string(kIdleMilliseconds) + ", " + json(file.string()).dump() +
              ")");
    result = awaitResult(page, std::chrono::minutes(20));
  }
  controller->stop();

  if (!result || result->contains("error") || (*result)["streaming"].contains("error")) {
    std::fprintf(stderr, "the bench failed: %s\n", result ? result->dump().c_str() : "no result");
    return 1;
  }
  const json& idle = (*result)["idle"];
  const json& busy = (*result)["streaming"];
  const auto size = mebibytes << 20;
  const bool whole = busy["bytes"].get<int64_t>() == size && busy["wrong"].get<int>() == 0;
  const double seconds = busy["seconds"].get<double>();

  std::printf("file: %lld bytes, vended and fetched by the page\n", static_cast<long long>(size));
  printTrips("idle", idle);
  printTrips("streaming", busy);
  std::printf("stream     status %d, %lld bytes in %.2f s: %.1f MB/s, bytes %s\n",
              busy["status"].get<int>(), static_cast<long long>(busy["bytes"].get<int64_t>()),
              seconds, static_cast<double>(size) / seconds / 1e6, whole ? "correct" : "WRONG");
  std::printf("page event loop max lag while streaming %.1f ms; pings unanswered at the end %d\n",
              busy["maxLag"].get<double>(), busy["lateAtEnd"].get<int>());
  double idleP95 = spreadOf(idle["trips"].get<std::vector<double>>()).p95;
  double busyP95 = spreadOf(busy["trips"].get<std::vector<double>>()).p95;
  std::printf("ratio streaming p95 / idle p95: %.2f\n", idleP95 > 0 ? busyP95 / idleP95 : 0.0);
  return whole ? 0 : 1;
}
