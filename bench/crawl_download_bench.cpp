// The speed-watching download over loopback: a file whose first half comes fast and whose rest
// crawls below the floor, fetched with trials allowed and with none; then an unthrottled file
// fetched by it against `curl -o` of the same URL in the same run.
// Usage: crawl_download_bench [crawling MiB, default 8] [unthrottled MiB, default 512] [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/run_until_done.h"
#include "bench_support.h"
#include "loopback_server/loopback_server.h"
#include "net/net.h"

namespace {

namespace fs = std::filesystem;
using bv::bench::Clock;
using bv::bench::measure;
using bv::bench::secondsSince;

constexpr int64_t kCrawlBps = 512 << 10;

// A small policy, so that a trial may come after a second rather than the default half minute:
// the floor lies above the crawl and far below what loopback delivers.
bv::Crawl benchPolicy(int64_t tries) {
  return bv::Crawl{.sampleMs = 100, .windowMs = 1000, .peakMs = 500, .share = 0.1,
                   .minLeftSec = 1, .floorBps = 2.0 * kCrawlBps, .floorLeftSec = 1,
                   .tries = tries};
}

// Seconds for the whole download, or a negative number when it did not arrive whole.
double timedDownload(bv::Net& net, const std::string& url, const fs::path& to, bv::Crawl crawl,
                     int64_t size, std::string* restarts = nullptr) {
  bv::NetResponse response;
  auto run = measure([&] {
    response = bv::runUntilDone(net.download(url, to, {}, std::nullopt, crawl, {}),
                                std::chrono::minutes(10));
  });
  bool whole = fs::exists(to) && fs::file_size(to) == static_cast<uintmax_t>(size);
  if (restarts) *restarts = response.restarts ? response.restarts->dump() : "none";
  fs::remove(to);
  return whole ? run.seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t crawlMib = argc > 1 ? std::atoll(argv[1]) : 8;
  const int64_t bigMib = argc > 2 ? std::atoll(argv[2]) : 512;
  fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  folder /= "bv-crawl-bench-" + std::to_string(getpid());
  fs::create_directories(folder);
  const int64_t crawlSize = crawlMib << 20;
  const int64_t bigSize = bigMib << 20;
  bv::bench::writePatternFile(folder / "crawl.bin", crawlSize);
  bv::bench::writePatternFile(folder / "big.bin", bigSize);

  bv::test::LoopbackServer server;
  bv::test::Reply crawling;
  crawling.bodyFile = folder / "crawl.bin";
  crawling.fastFirst = crawlSize / 2;
  crawling.bytesPerSecond = kCrawlBps;
  bv::test::Reply ranged;
  ranged.bodyFile = folder / "crawl.bin";
  ranged.ranges = true;
  server.route("/with-trials", std::vector<bv::test::Reply>{crawling, ranged});
  server.route("/without", crawling);
  bv::test::Reply big;
  big.bodyFile = folder / "big.bin";
  server.route("/big", big);
  bv::Net net;

  std::string restarts;
  double withTrials = timedDownload(net, server.url("/with-trials"), folder / "out.bin",
                                    benchPolicy(3), crawlSize, &restarts);
  double without = timedDownload(net, server.url("/without"), folder / "out.bin", benchPolicy(0),
                                 crawlSize);
  if (withTrials < 0 || without < 0) {
    std::fprintf(stderr, "a crawling download did not arrive whole\n");
    return 1;
  }

  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 2; ++round) {
    double viaCrawl = timedDownload(net, server.url("/big"), folder / "out.bin", bv::Crawl{}, bigSize);
    if (viaCrawl < 0) {
      std::fprintf(stderr, "the unthrottled download did not arrive whole\n");
      return 1;
    }
    auto begun = Clock::now();
    if (!bv::bench::curlDownload(server.url("/big"), folder / "curl.bin")) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    double viaCurl = secondsSince(begun);
    fs::remove(folder / "curl.bin");
    best[0] = std::min(best[0], viaCrawl);
    best[1] = std::min(best[1], viaCurl);
  }
  fs::remove_all(folder);

  std::printf("%lld MiB, the first half fast, the rest at %lld KiB/s\n",
              static_cast<long long>(crawlMib), static_cast<long long>(kCrawlBps >> 10));
  std::printf("  trials allowed: %8.2f s  restarts %s\n", withTrials, restarts.c_str());
  std::printf("  tries 0:        %8.2f s\n", without);
  std::printf("  ratio tries 0 / trials allowed: %.1f (aim: well above 1)\n", without / withTrials);
  const double mibs = static_cast<double>(bigMib);
  std::printf("unthrottled %lld MiB over loopback, best of 2\n", static_cast<long long>(bigMib));
  std::printf("  speed-watching: %8.1f MiB/s\n", mibs / best[0]);
  std::printf("  curl -o:        %8.1f MiB/s\n", mibs / best[1]);
  std::printf("  throughput ratio speed-watching/curl: %.2f (aim: at least 0.90)\n", best[1] / best[0]);
  return 0;
}
