// Runs a piece of work at a boundary no exception may cross (a C callback, a thread's loop).
// Any thread.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>

namespace bv {

// An escaping exception is reported on standard error under `where` and goes no further.
inline void runGuarded(const char* where, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Brelvo %s: uncaught exception: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "Brelvo %s: uncaught exception\n", where);
  }
}

}  // namespace bv
