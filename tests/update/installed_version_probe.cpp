// Prints the version an update run compares the feed's with when nobody names one, for the
// update run's tests: copied into a bundle, it shows which bundle the run takes it from.
#include <cstdio>

#include "update/app_updater.h"

int main() {
  std::printf("%s\n", bv::AppUpdater::Options().installedVersion.c_str());
  return 0;
}
