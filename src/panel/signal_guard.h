// The one form of a GTK signal handler that must answer: the handler's own answer, or, when it
// throws, the refusal that lets nothing through. Main thread only.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/run_guarded.h"

namespace bv {

// handle() answers the signal; when it throws (reported on standard error under where),
// refuse() is run instead and gives the answer.
template <typename Handle, typename Refuse>
auto guardedSignal(const char* where, Handle&& handle, Refuse&& refuse) -> decltype(refuse()) {
  using Answer = decltype(refuse());
  if constexpr (std::is_void_v<Answer>) {
    bool handled = false;
    runGuarded(where, [&] {
      handle();
      handled = true;
    });
    if (!handled) refuse();
  } else {
    std::optional<Answer> answer;
    runGuarded(where, [&] { answer.emplace(handle()); });
    return answer ? std::move(*answer) : refuse();
  }
}

}  // namespace bv
