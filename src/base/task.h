// Coroutines on the main context: Task<T>, and start() for a detached task that can be
// cancelled or awaited through its TaskHandle. Main thread only; every resumption after a wait
// goes through the main queue. The awaits that leave the main thread are in pending.h.
//
// g++ 12 destroys twice an object that aggregate initialisation makes as a temporary in a
// statement holding a co_await: a lambda or a braced aggregate, whether an argument of the
// awaited call or anywhere else in that statement. Make it in a statement of its own:
//   auto work = [held] { ... };  co_await onBackground(std::move(work));
// Temporaries made by a constructor or returned by a call are safe there, and so is the awaited
// Pending or Task itself, whether its await returns or throws. A lambda with nothing to destroy
// (no captures, or only pointers) slips through harmlessly; any other slip is a double free,
// which the AwaitedTemporaries rows of the task tests show under the sanitizers.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/main_queue.h"

namespace bv {

namespace detail {

// What every coroutine of ours carries: the cancellation context of the started task it
// belongs to, and whom to resume when it ends.
struct PromiseBase {
  std::shared_ptr<TaskContext> context;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class P>
concept OurPromise = std::derived_from<P, PromiseBase>;

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

// A lazy coroutine: it starts when awaited (sharing the awaiter's cancellation) or when
// handed to start(). An exception thrown inside reaches the awaiter.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    std::optional<detail::Stored<T>> value;
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    template <class U = T>
      requires(!std::is_void_v<U>)
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  template <detail::OurPromise P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiter) noexcept {
    handle_.promise().context = awaiter.promise().context;
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() {
    auto& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

template <>
struct Task<void>::promise_type : detail::PromiseBase {
  std::optional<std::monostate> value;
  Task get_return_object() {
    return Task(std::coroutine_handle<promise_type>::from_promise(*this));
  }
  void return_void() { value.emplace(); }
};

namespace detail {

template <class T>
struct StartedState {
  std::shared_ptr<TaskContext> context = std::make_shared<TaskContext>();
  bool done = false;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;

  void finish() {
    done = true;
    for (auto w : std::exchange(waiters, {})) postToMain([w] { w.resume(); });
  }
};

struct Detached {
  struct promise_type : PromiseBase {
    Detached get_return_object() {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
Detached runStarted(Task<T> task, std::shared_ptr<StartedState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace();
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->finish();
}

}  // namespace detail

// A started task: cancel it, ask whether it ended, or await its outcome. Main thread only.
template <class T>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::StartedState<T>> state) : state_(std::move(state)) {}

  void cancel() const { state_->context->cancel(); }
  bool done() const { return state_->done; }
  bool cancelled() const { return state_->context->cancelled(); }
  // The outcome of a task that has ended: its value, or its exception rethrown.
  T result() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  struct Awaiter {
    std::shared_ptr<detail::StartedState<T>> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> awaiter) { state->waiters.push_back(awaiter); }
    T await_resume() { return TaskHandle(state).result(); }
  };
  // Awaiting a handle waits for the task's end; it does not cancel the task.
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  std::shared_ptr<detail::StartedState<T>> state_;
};

// Starts task detached, with a cancellation context of its own. Its first step runs from the
// main queue, after everything already posted. Main thread only.
template <class T>
TaskHandle<T> start(Task<T> task) {
  assertMainThread();
  auto state = std::make_shared<detail::StartedState<T>>();
  auto runner = detail::runStarted<T>(std::move(task), state);
  runner.handle.promise().context = state->context;
  auto h = runner.handle;
  postToMain([h] { h.resume(); });
  return TaskHandle<T>(state);
}

}  // namespace bv
