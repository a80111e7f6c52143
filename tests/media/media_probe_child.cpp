// A process of its own that probes the file its one argument names, as every media step opens
// its input, and writes nothing itself: whatever reaches its standard error is the library's.
#include <chrono>

#include "base/run_until_done.h"
#include "media/media_probe.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    bv::runUntilDone(bv::Media::probe(argv[1]), std::chrono::seconds(30));
    return 0;
  } catch (...) {
    return 1;
  }
}
