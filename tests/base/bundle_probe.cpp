// Prints what the running process finds about its own bundle, for the bundle tests.
#include <cstdio>

#include "base/bundle.h"

int main() {
  bv::Bundle bundle = bv::Bundle::main();
  std::printf("%s %s\n", bundle.pathExtension().c_str(), bundle.version().c_str());
  return 0;
}
