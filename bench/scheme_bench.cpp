// Serves a large vended file through the "bvpanel" server's core, whole and in 8 MiB ranges,
// and compares the rate with `cat FILE > /dev/null` on the same file.
// Usage: scheme_bench [FILE]   (without FILE, a 1 GiB file is made in the temporary folder)
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "panel/scheme_handler.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each Range request asks for this many bytes: 8 << 20 = 8,388,608, i.e. 8 MiB.
constexpr int64_t kRange = int64_t{8} << 20;
// Each contender is timed this many times, and bestRate keeps the fastest round.
constexpr int kRounds = 3;

// A request as the handler receives it: a URL, an optional Range header, and a slot where the
// handler's answer lands for fetch to poll.
class BenchTask : public bv::SchemeTask {
 public:
  BenchTask(std::string url, std::optional<std::string> range)
      : url_(std::move(url)), range_(std::move(range)) {}
  std::string url() const override { return url_; }
  // The name is matched without regard to ASCII case, so "range" also finds the Range value. Any
  // other header is absent.
  std::optional<std::string> header(std::string_view name) const override {
    return g_ascii_strcasecmp(std::string(name).c_str(), "Range") == 0 ? range_ : std::nullopt;
  }
  // The handler delivers its reply here. fetch pumps the main queue until this slot is filled.
  void answer(bv::SchemeAnswer answer) override { received = std::move(answer); }

  std::optional<bv::SchemeAnswer> received;

 private:
  std::string url_;
  std::optional<std::string> range_;
};

// One request, answered and read to its end in pieces as WebKit would; the byte count.
int64_t fetch(bv::SchemeHandler& handler, const std::string& url,
              std::optional<std::string> range = std::nullopt) {
  auto task = std::make_shared<BenchTask>(url, std::move(range));
  handler.start(task);
  // A timeout is not reported here; an empty received on the next line turns it into -1.
  bv::pumpUntil([&] { return task->received.has_value(); }, std::chrono::minutes(1));
  // Any 2xx status counts as success, e.g. 200 or 206. Anything else, or no answer, gives -1.
  if (!task->received || task->received->status / 100 != 2) return -1;
  // The body is drained in 256 KiB reads until read returns 0.
  std::vector<char> piece(256 * 1024);
  int64_t total = 0;
  while (std::size_t n = task->received->body.read(piece)) total += static_cast<int64_t>(n);
  return total;
}

int64_t fetchInRanges(bv::SchemeHandler& handler, const std::string& url, int64_t size) {
  int64_t total = 0;
  // A 1 GiB file takes 128 requests. The first is "bytes=0-8388607", whose end is inclusive. The
  // last range may reach past the file's end.
  for (int64_t start = 0; start < size; start += kRange) {
    std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(start + kRange - 1);
    int64_t got = fetch(handler, url, range);
    // One failed range fails the whole pass.
    if (got < 0) return -1;
    total += got;
  }
  return total;
}

// cat is found on PATH and its output is sent to /dev/null. The result is the file's size on a
// clean exit, or -1 on failure.
int64_t catFile(const std::filesystem::path& file) {
  const char* argv[] = {"cat", file.c_str(), nullptr};
  GError* error = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, &error)) {
    std::fprintf(stderr, "cat failed: %s\n", error->message);
    g_error_free(error);
    return -1;
  }
  // The byte count is the file's size, not what cat wrote, because that output is discarded.
  return g_spawn_check_wait_status(status, nullptr)
             ? static_cast<int64_t>(std::filesystem::file_size(file))
             : -1;
}

// The best rate of a few rounds, in MB/s (10^6 bytes per second).
template <class Run>
double bestRate(Run run) {
  // Each round gives bytes / seconds / 1e6. For example, 1,073,741,824 bytes in 0.5 s is about
  // 2147.5 MB/s.
  double best = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto begin = Clock::now();
    int64_t bytes = run();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // A failure in any round makes the whole rate -1, which leads main to exit 1.
    if (bytes < 0) return -1;
    best = std::max(best, static_cast<double>(bytes) / seconds / 1e6);
  }
  return best;
}

std::filesystem::path makeFile(const std::filesystem::path& folder) {
  auto file = folder / "bench.mov";
  std::ofstream out(file, std::ios::binary);
  // The file is 1024 copies of one 1 MiB block, 1 GiB in all.
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 7);
  for (int i = 0; i < 1024; ++i)
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> scratch;
  std::filesystem::path file;
  if (argc > 1) {
    file = argv[1];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "bv-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the string's own buffer is passed to it.
    if (!mkdtemp(pattern.data())) return 1;
    scratch = pattern;
    file = makeFile(*scratch);
  }
  const auto size = static_cast<int64_t>(std::filesystem::file_size(file));
  bv::SchemeHandler handler(file.parent_path());
  // fetch and fetchInRanges request the URL that vend returns for this file.
  const std::string url = handler.vend(file);

  catFile(file);  // the page cache is warm for every contender
  double cat = bestRate([&] { return catFile(file); });
  double whole = bestRate([&] { return fetch(handler, url); });
  double ranged = bestRate([&] { return fetchInRanges(handler, url, size); });

  std::printf("file: %s (%lld bytes)\n", file.c_str(), static_cast<long long>(size));
  std::printf("cat FILE > /dev/null      %9.1f MB/s\n", cat);
  std::printf("scheme core, whole        %9.1f MB/s   ratio to cat %.2f\n", whole, whole / cat);
  std::printf("scheme core, 8 MiB ranges %9.1f MB/s   ratio to cat %.2f\n", ranged, ranged / cat);

  // Only a folder this run made is removed; a file named on the command line is kept.
  if (scratch) std::filesystem::remove_all(*scratch);
  // The exit status is 0 only when all three rates are positive.
  return cat > 0 && whole > 0 && ranged > 0 ? 0 : 1;
}
