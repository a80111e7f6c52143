#include "base/main_queue.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/run_guarded.h"

namespace bv {
namespace {

// Static initialisation runs on the process's main thread, before main().
const std::thread::id kMainThread = std::this_thread::get_id();

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  GSource* source = nullptr;
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: worker threads may post during exit
  return *q;
}

bool hasItems() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return !q.items.empty();
}

gboolean prepareQueue(GSource*, gint* timeout) {
  *timeout = -1;
  return hasItems();
}

gboolean checkQueue(GSource*) { return hasItems(); }

gboolean dispatchQueue(GSource*, GSourceFunc, gpointer) {
  // Runs only what was queued when this dispatch began, so a post made by one
  // of these items waits for the next round instead of starving the loop.
  std::deque<std::function<void()>> batch;
  {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    batch.swap(q.items);
  }
  for (auto& fn : batch) runGuarded("main queue", fn);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kQueueFuncs = {prepareQueue, checkQueue, dispatchQueue, nullptr, nullptr, nullptr};

void attachSource(Queue& q) {
  q.source = g_source_new(&kQueueFuncs, sizeof(GSource));
  g_source_set_priority(q.source, G_PRIORITY_DEFAULT);
  g_source_set_name(q.source, "brelvo main queue");
  g_source_attach(q.source, g_main_context_default());
}

struct Timer {
  std::function<void()> fn;
};

gboolean fireTimer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  runGuarded("timer", timer->fn);
  return G_SOURCE_REMOVE;
}

void deleteTimer(gpointer data) { delete static_cast<Timer*>(data); }

}  // namespace

void postToMain(std::function<void()> fn) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    if (!q.source) attachSource(q);
    q.items.push_back(std::move(fn));
  }
  g_main_context_wakeup(g_main_context_default());
}

bool isMainThread() { return std::this_thread::get_id() == kMainThread; }

void detail::offMainThread(const std::source_location& caller) {
  std::fprintf(stderr, "Brelvo: %s must run on the main thread (%s:%u)\n", caller.function_name(),
               caller.file_name(), static_cast<unsigned>(caller.line()));
  std::abort();
}

guint addTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* timer = new Timer{std::move(fn)};
  return g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), fireTimer,
                            timer, deleteTimer);
}

void removeTimer(guint id) {
  if (id != 0) g_source_remove(id);
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  GMainContext* context = g_main_context_default();
  // A short tick keeps a blocking iteration from sleeping past the deadline or a
  // condition that changed on another thread.
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool result = done();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
    result = done();
  }
  g_source_remove(tick);
  return result;
}

void pumpFor(std::chrono::milliseconds duration) {
  pumpUntil([] { return false; }, duration);
}

}  // namespace bv
