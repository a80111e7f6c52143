// A large loopback download through Net against `curl -o` of the same URL in the same run,
// plus a PUT of the same file, with the process's peak memory growth for each.
// Usage: net_download_bench [MiB, default 1024] [folder, default the system's temp folder]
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
using bv::bench::Run;
using bv::bench::secondsSince;

}  // namespace

int main(int argc, char** argv) {
  // MiB are shifted left by 20 into bytes, so the default 1024 gives one GiB.
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib << 20;
  fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  folder /= "bv-net-bench-" + std::to_string(getpid());
  fs::create_directories(folder);
  fs::path source = folder / "source.bin";
  bv::bench::writePatternFile(source, size);

  bv::test::LoopbackServer server;
  bv::test::Reply file;
  file.bodyFile = source;
  server.route("/big", file);
  bv::test::Reply sink = bv::test::Reply::text(200, "stored");
  sink.keepBody = false;
  server.route("/sink", sink);
  bv::Net net;

  const std::string url = server.url("/big");
  // Both best times start at 1e9 so that the first round always replaces them.
  double best[2] = {1e9, 1e9};
  long netPeak = 0;
  for (int round = 0; round < 2; ++round) {
    Run viaNet = measure([&] {
      bv::runUntilDone(net.download(url, folder / "net.bin"), std::chrono::minutes(10));
    });
    // Memory keeps the larger growth of the two rounds, while the times below keep the faster.
    netPeak = std::max(netPeak, viaNet.peakGrowthKiB);
    if (fs::file_size(folder / "net.bin") != static_cast<uintmax_t>(size)) {
      std::fprintf(stderr, "Net's download is incomplete\n");
      return 1;
    }
    // Each downloaded copy is removed before the next transfer, so the folder never holds more
    // than the source and one copy.
    fs::remove(folder / "net.bin");
    // curl is timed from outside, so its figure includes starting the process.
    auto begun = Clock::now();
    if (!bv::bench::curlDownload(url, folder / "curl.bin")) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    double viaCurl = secondsSince(begun);
    fs::remove(folder / "curl.bin");
    best[0] = std::min(best[0], viaNet.seconds);
    best[1] = std::min(best[1], viaCurl);
  }
  // The upload is measured once, sending the same source file.
  Run put = measure([&] {
    bv::runUntilDone(net.put(server.url("/sink"), source, {}), std::chrono::minutes(10));
  });
  fs::remove_all(folder);

  const double mibs = static_cast<double>(mib);
  std::printf("download %lld MiB over loopback, best of 2\n", static_cast<long long>(mib));
  std::printf("  Net:     %8.1f MiB/s, peak memory growth %ld KiB\n", mibs / best[0], netPeak);
  std::printf("  curl -o: %8.1f MiB/s\n", mibs / best[1]);
  // Curl's best time over Net's best equals Net's rate over curl's, e.g. 1.8 s against 2.0 s gives
  // 0.90.
  std::printf("  throughput ratio Net/curl: %.2f (aim: at least 0.90)\n", best[1] / best[0]);
  std::printf("PUT %lld MiB: %8.1f MiB/s, peak memory growth %ld KiB\n", static_cast<long long>(mib),
              mibs / put.seconds, put.peakGrowthKiB);
  return 0;
}
