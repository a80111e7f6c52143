// The shared pool of background threads for blocking work (media, fonts, disk).
// submit() may be called from any thread; work runs in submission order per free thread.
#pragma once

#include <functional>

namespace bv {

class BackgroundPool {
 public:
  static BackgroundPool& shared();

  void submit(std::function<void()> work);

  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

 private:
  explicit BackgroundPool(unsigned threads);
  void workLoop();

  struct State;
  State* state_;
};

}  // namespace bv
