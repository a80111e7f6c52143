// The shared pool of background threads for blocking work (media, fonts, disk).
// submit() may be called from any thread; work runs in submission order per free thread.
#pragma once

#include <functional>

namespace bv {

class BackgroundPool {
 public:
  static BackgroundPool& shared();

  void submit(std::function<void()> work);
  // How many threads it runs.
  unsigned threads() const { return threads_; }

  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

 private:
  explicit BackgroundPool(unsigned threads);
  void workLoop();

  struct State;
  State* state_;
  unsigned threads_;
};

// Runs work on a thread started for it alone, for work that holds a thread for long (a render,
// a mixdown), so that the pool's threads stay free for the short reads others wait on. The
// thread is detached: like the pool's, it touches only what work owns and the main queue, which
// is never destroyed. Any thread.
void runOnThreadOfItsOwn(std::function<void()> work);

}  // namespace bv
