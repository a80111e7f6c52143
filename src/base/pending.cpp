#include "base/pending.h"

namespace bv {

Pending<void> sleepFor(std::chrono::milliseconds delay) {
  // The timer id is shared so that a cancel can remove a timer that has not fired yet.
  auto timer = std::make_shared<guint>(0);
  return Pending<void>(
      [delay, timer](Resolver<void> done, CancelToken) {
        *timer = addTimer(delay, [timer, done] {
          *timer = 0;
          done.resolve();
        });
      },
      [timer](Resolver<void> done) {
        removeTimer(std::exchange(*timer, 0));
        done.resolve();
      });
}

}  // namespace bv
