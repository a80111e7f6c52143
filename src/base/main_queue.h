// The main context's FIFO queue: post from any thread, run on the main thread in post order.
// The main thread is the one that runs GLib's default main context.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <source_location>

namespace bv {

// Queues fn to run on the main context after everything posted before it.
// Unlike g_main_context_invoke, a post from the main thread never runs inline.
void postToMain(std::function<void()> fn);

bool isMainThread();

namespace detail {
[[noreturn]] void offMainThread(const std::source_location& caller);
}

// Stops the process, naming the caller, when an entry that must run on the main thread is
// called from another. Checked in every build but a plain release one (see base's CMakeLists).
inline void assertMainThread(std::source_location caller = std::source_location::current()) {
#ifdef BV_CHECK_MAIN_THREAD
  if (!isMainThread()) detail::offMainThread(caller);
#else
  (void)caller;
#endif
}

// A one-shot timer on the main context; returns its id (never 0). Main thread only.
guint addTimer(std::chrono::milliseconds delay, std::function<void()> fn);
// Removes a timer that has not fired yet; an id of 0 is ignored. Main thread only.
void removeTimer(guint id);

// For tests and tools: iterates the main context until done() holds or the limit passes.
// Returns done()'s last answer.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// Iterates the main context for the given time.
void pumpFor(std::chrono::milliseconds duration);

}  // namespace bv
