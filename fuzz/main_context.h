// For the targets whose reader answers through the main context. Main thread only.
#pragma once

#include <glib.h>

namespace bv::fuzz {

// Runs whatever the main context holds, so no work of one input is left to the next.
inline void drainMainContext() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace bv::fuzz
