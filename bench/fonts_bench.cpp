// Listing every installed font, by Fonts::list and by fc-list printing the same fields, in the
// same run; each round loads the configuration and its caches afresh, as fc-list does.
// Usage: fonts_bench [rounds, default 20]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/unique_fd.h"
#include "base/unique_handle.h"
#include "bench_support.h"
#include "finalcut/fonts.h"

namespace {

using Config = bv::UniqueHandle<FcConfig, FcConfigDestroy>;

// fc-list's listing goes to /dev/null, as ours goes nowhere: the child inherits our stdout.
bv::bench::ProgramRun runSilenced(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  bv::UniqueFd kept(::dup(STDOUT_FILENO));
  bv::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (kept && null) ::dup2(null.get(), STDOUT_FILENO);
  auto run = bv::bench::runProgram(argv);
  if (kept) ::dup2(kept.get(), STDOUT_FILENO);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::size_t faces = 0;
  auto ours = bv::bench::measure([&] {
    for (int i = 0; i < rounds; ++i) {
      Config config(FcInitLoadConfigAndFonts());
      faces = bv::Fonts::list(config.get()).size();
    }
  });
  double theirs = 0;
  for (int i = 0; i < rounds; ++i) {
    auto run = runSilenced(
        {"fc-list", "--format", "%{family[0]}|%{style[0]}|%{postscriptname}|%{file}|%{index}\n"});
    if (!run.ok) {
      std::fprintf(stderr, "fc-list failed\n");
      return 1;
    }
    theirs += run.seconds;
  }
  std::printf("listing %zu installed faces, %d rounds\n", faces, rounds);
  std::printf("  Fonts::list: %7.4f s a round, peak memory %ld KiB\n", ours.seconds / rounds,
              ours.peakKiB);
  std::printf("  fc-list:     %7.4f s a round\n", theirs / rounds);
  std::printf("  time ratio Fonts::list/fc-list: %.2f (aim: at most 1.50)\n",
              ours.seconds / theirs);
  return 0;
}
