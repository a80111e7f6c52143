// Coroutines on the main context: Task<T>, detached starts that can be cancelled, and the
// awaits that leave the main thread (Pending, onBackground, sleepFor).
// Tasks run on the main thread only; every resumption after a wait goes through the main queue.
//
// g++ 12 may destroy a temporary made inside a co_await expression twice: a lambda or an
// aggregate passed to the awaited call, or an awaitable whose await throws. Name them first:
//   auto work = [p] { ... };  auto running = onBackground(std::move(work));  co_await running;
// Awaiting a Task returned by a coroutine call is safe. The sanitizer build catches a slip.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/background_pool.h"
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
struct PendingState {
  std::mutex mutex;
  bool settled = false;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;

  template <class Fill>
  void settle(Fill fill) {
    std::coroutine_handle<> resume;
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      fill(*this);
      resume = waiter;
    }
    if (resume) postToMain([resume] { resume.resume(); });
  }
};

}  // namespace detail

// Settles a Pending await, once, from any thread; later calls are ignored.
template <class T>
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<detail::PendingState<T>> state) : state_(std::move(state)) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  void resolve(U value) const {
    state_->settle([&](auto& s) { s.value.emplace(std::move(value)); });
  }
  void resolve() const
    requires std::is_void_v<T>
  {
    state_->settle([](auto& s) { s.value.emplace(); });
  }
  void reject(std::exception_ptr error) const {
    state_->settle([&](auto& s) { s.error = error; });
  }
  template <class E>
  void fail(E error) const {
    reject(std::make_exception_ptr(std::move(error)));
  }

 private:
  std::shared_ptr<detail::PendingState<T>> state_;
};

// An await for an operation that completes later on any thread. start() begins it with a
// Resolver and the task's cancellation token; onCancel() runs on the main thread when the
// task is cancelled during the wait, to tell the operation to stop. An await whose task was
// cancelled, before or during the wait, ends with Cancelled once the operation has settled.
template <class T>
class [[nodiscard]] Pending {
 public:
  using Start = std::function<void(Resolver<T>, CancelToken)>;
  using OnCancel = std::function<void(Resolver<T>)>;

  explicit Pending(Start start, OnCancel onCancel = {})
      : start_(std::move(start)),
        onCancel_(std::move(onCancel)),
        state_(std::make_shared<detail::PendingState<T>>()) {}

  bool await_ready() const noexcept { return false; }

  template <detail::OurPromise P>
  bool await_suspend(std::coroutine_handle<P> awaiter) {
    context_ = awaiter.promise().context;
    if (context_ && context_->cancelled()) return false;
    state_->waiter = awaiter;
    if (context_) {
      context_->setCancelHook([state = state_, onCancel = onCancel_] {
        if (onCancel) onCancel(Resolver<T>(state));
      });
    }
    start_(Resolver<T>(state_), context_ ? context_->token() : CancelToken());
    return true;
  }

  T await_resume() {
    if (context_) {
      context_->clearCancelHook();
      if (context_->cancelled()) throw Cancelled();
    }
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  Start start_;
  OnCancel onCancel_;
  std::shared_ptr<detail::PendingState<T>> state_;
  std::shared_ptr<TaskContext> context_;
};

// Runs fn on the background pool and resumes on the main thread with its result or its
// exception. fn may take the task's CancelToken to stop early when the task is cancelled.
template <class F>
auto onBackground(F fn) {
  constexpr bool takesToken = std::is_invocable_v<F&, const CancelToken&>;
  using R = std::conditional_t<takesToken, std::invoke_result<F&, const CancelToken&>,
                               std::invoke_result<F&>>::type;
  return Pending<R>([fn = std::move(fn)](Resolver<R> done, CancelToken token) mutable {
    BackgroundPool::shared().submit([fn = std::move(fn), done, token]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          if constexpr (takesToken) fn(token); else fn();
          done.resolve();
        } else {
          if constexpr (takesToken) done.resolve(fn(token)); else done.resolve(fn());
        }
      } catch (...) {
        done.reject(std::current_exception());
      }
    });
  });
}

// Waits on the main context; a cancelled sleep ends at once with Cancelled.
Pending<void> sleepFor(std::chrono::milliseconds delay);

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
  auto state = std::make_shared<detail::StartedState<T>>();
  auto runner = detail::runStarted<T>(std::move(task), state);
  runner.handle.promise().context = state->context;
  auto h = runner.handle;
  postToMain([h] { h.resume(); });
  return TaskHandle<T>(state);
}

// For tests and tools: starts task and pumps the main context until it ends.
// Throws what the task throws; throws std::runtime_error when the limit passes first.
template <class T>
T runUntilDone(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto handle = start(std::move(task));
  if (!pumpUntil([&] { return handle.done(); }, limit)) {
    handle.cancel();
    throw std::runtime_error("task did not finish in time");
  }
  return handle.result();
}

}  // namespace bv
