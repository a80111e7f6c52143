// How many renders to run at once: the same renders of a 1080p stretch (HD plan) made 1, 2, the
// renders' bound (LongJobs::renders()) and as many as there are processors at once, each count
// with its wall time, its throughput and its peak memory. Each count runs in a child process of
// its own, since a process's resident high-water mark only grows: the fixed counts run the
// render's own work (Media::renderNow) on that many threads, and one more child asks for every
// render at once through Media::render, whose queue keeps the bound, as the page's renders are.
// The last line gives the ratio of the throughput at the bound, through Media::render, to that
// with as many at once as there are processors.
// Usage: renders_at_once_bench [renders, default as many as the processors and at least 8]
//                              [seconds of each, default 3]
//                              [folder, default the system's temp folder]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/background_pool.h"
#include "base/main_queue.h"
#include "base/task.h"
#include "bench_support.h"
#include "media/clip_render.h"

namespace {

namespace fs = std::filesystem;

// Told to a child by its arguments: what to render, how many at once, where to write its figures.
struct Batch {
  fs::path source;
  fs::path folder;
  int renders = 0;
  double seconds = 0;
  int atOnce = 0;  // 0: all asked at once through Media::render
  fs::path report;

  fs::path output(int number) const { return folder / ("render" + std::to_string(number) + ".mp4"); }
};

// Renders the batch on atOnce threads, each taking the next render when its own ends.
bool renderOnThreads(const Batch& batch) {
  std::atomic<int> next = 0;
  std::atomic<bool> failed = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < batch.atOnce; ++i) {
    threads.emplace_back([&] {
      for (int number = next++; number < batch.renders; number = next++) {
        try {
          bv::Media::renderNow(batch.source, 0, batch.seconds, batch.output(number), bv::Media::kHdPlan, {},
                               bv::CancelToken());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "render %d failed: %s\n", number, e.what());
          failed = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return !failed;
}

// Asks for every render of the batch at once, as the page may, and waits for them all.
bool renderThroughTheQueue(const Batch& batch) {
  std::vector<bv::TaskHandle<void>> running;
  for (int number = 0; number < batch.renders; ++number) {
    running.push_back(bv::start(bv::Media::render(batch.source, 0, batch.seconds, batch.output(number),
                                                  bv::Media::kHdPlan)));
  }
  bool ok = true;
  for (auto& render : running) {
    if (!bv::pumpUntil([&] { return render.done(); }, std::chrono::hours(2))) return false;
    try {
      render.result();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a render failed: %s\n", e.what());
      ok = false;
    }
  }
  return ok;
}

// The child's side: renders its batch and writes its figures to the report.
int runBatch(const Batch& batch) {
  bool ok = false;
  auto run = bv::bench::measure([&] { ok = batch.atOnce > 0 ? renderOnThreads(batch) : renderThroughTheQueue(batch); });
  if (!ok) return 1;
  std::ofstream(batch.report) << run.seconds << ' ' << run.cpuSeconds << ' ' << run.peakGrowthKiB << '\n';
  return 0;
}

struct Figures {
  double seconds = 0;
  double cpuSeconds = 0;
  long peakGrowthKiB = 0;
};

// Runs the batch in a child process of this program; none when the child failed.
std::optional<Figures> runChild(const Batch& batch) {
  fs::remove(batch.report);
  auto child = bv::bench::runProgram({"/proc/self/exe", "--batch", batch.source.string(), batch.folder.string(),
                                      std::to_string(batch.renders), std::to_string(batch.seconds),
                                      std::to_string(batch.atOnce), batch.report.string()});
  Figures figures;
  std::ifstream report(batch.report);
  if (!child.ok || !(report >> figures.seconds >> figures.cpuSeconds >> figures.peakGrowthKiB)) return std::nullopt;
  return figures;
}

double rendersPerMinute(const Batch& batch, const Figures& figures) { return batch.renders * 60 / figures.seconds; }

void printRow(const std::string& name, const Batch& batch, const Figures& figures) {
  std::printf("  %-34s %7.2f s, %6.1f renders/min, %5.2f s of video/s, %4.1f processors busy, "
              "peak memory growth %6ld MiB\n",
              name.c_str(), figures.seconds, rendersPerMinute(batch, figures),
              batch.renders * batch.seconds / figures.seconds, figures.cpuSeconds / figures.seconds,
              figures.peakGrowthKiB / 1024);
}

int fail(const fs::path& folder, const char* why) {
  std::fprintf(stderr, "%s\n", why);
  fs::remove_all(folder);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A child: --batch SOURCE FOLDER RENDERS SECONDS AT_ONCE REPORT.
  if (argc == 8 && std::string(argv[1]) == "--batch") {
    return runBatch({argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]), std::atoi(argv[6]), argv[7]});
  }

  const unsigned detected = std::thread::hardware_concurrency();
  const int processors = static_cast<int>(std::max(detected, 1u));
  const int bound = static_cast<int>(bv::LongJobs::rendersAtOnce(detected));
  const int renders = argc > 1 ? std::atoi(argv[1]) : std::max(8, processors);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  folder /= "bv-renders-at-once-bench-" + std::to_string(getpid());
  fs::create_directories(folder);
  if (renders < 1 || seconds <= 0) return fail(folder, "usage: renders_at_once_bench [renders] [seconds] [folder]");

  Batch batch{folder / "source.mp4", folder, renders, seconds, 0, folder / "report.txt"};
  // A little longer than the stretch, so that every render reads to its end.
  if (!bv::bench::makeTestClip(batch.source, "1920x1080", seconds + 1)) {
    return fail(folder, "ffmpeg could not make the source");
  }
  std::printf("%d renders of %.1f s of 1080p at %lld bit/s, %d processors, renders' bound %d\n", renders, seconds,
              static_cast<long long>(bv::Media::kHdPlan.bitrate), processors, bound);

  std::optional<Figures> atProcessors;
  for (int atOnce : std::set<int>{1, 2, bound, processors}) {
    batch.atOnce = atOnce;
    std::optional<Figures> figures = runChild(batch);
    if (!figures) return fail(folder, "a batch of renders failed");
    printRow(std::to_string(atOnce) + " at once", batch, *figures);
    if (atOnce == processors) atProcessors = figures;
  }
  batch.atOnce = 0;
  std::optional<Figures> atBound = runChild(batch);
  if (!atBound) return fail(folder, "the renders through Media::render failed");
  printRow("all asked, " + std::to_string(bound) + " at once by the bound", batch, *atBound);
  fs::remove_all(folder);

  std::printf("throughput ratio, the bound (%d at once, through Media::render) / %d at once: %.2f\n", bound,
              processors, rendersPerMinute(batch, *atBound) / rendersPerMinute(batch, *atProcessors));
  return 0;
}
