// A process of its own that probes the files its arguments name, one after the other, as every
// media step opens its input, and writes nothing itself: whatever reaches its standard error is
// the library's. It fails when one of the files cannot be probed.
#include <chrono>

#include "base/run_until_done.h"
#include "media/media_probe.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    try {
      bv::runUntilDone(bv::Media::probe(argv[i]), std::chrono::seconds(30));
    } catch (...) {
      status = 1;
    }
  }
  return status;
}
