// The host application's entry.
#include <cmath>
#include <cstdlib>

#include <glib.h>

#include "app/app_delegate.h"
#include "base/bundle.h"

namespace {

// The self-test's boot limit in seconds, from BV_SMOKE_BOOT_LIMIT: the tests of the self-test
// set it so that a page that never comes up fails in moments rather than after the full wait.
void readBootLimit(bv::Smoke::Options& smoke) {
  const char* set = std::getenv("BV_SMOKE_BOOT_LIMIT");
  if (!set) return;
  char* end = nullptr;
  double seconds = g_ascii_strtod(set, &end);
  if (end == set || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 3600) {
    return;
  }
  smoke.bootLimit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

int main(int argc, char** argv) {
  bv::AppOptions options;
  options.updater.installedVersion = bv::Bundle::main().version();
  readBootLimit(options.smoke);
  bv::AppDelegate app(std::move(options));
  return app.run(argc, argv);
}
