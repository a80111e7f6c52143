// Awaits for work that completes later, off the main thread or on a timer: Pending with its
// Resolver, onBackground, onOwnThread and sleepFor. A task awaits them on the main thread and
// resumes there, through the main queue; a Resolver may settle from any thread.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/background_pool.h"
#include "base/cancel.h"
#include "base/main_queue.h"
#include "base/task.h"

namespace bv {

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

namespace detail {

// What fn gives back, whether or not it takes the task's CancelToken.
template <class F>
using OffMainResult = std::conditional_t<std::is_invocable_v<F&, const CancelToken&>,
                                         std::invoke_result<F&, const CancelToken&>, std::invoke_result<F&>>::type;

// The work the awaits off the main thread run: fn, with the task's CancelToken when it takes
// one, and done settled with its result or its exception.
template <class F, class R = OffMainResult<F>>
auto settling(F fn, Resolver<R> done, CancelToken token) {
  return [fn = std::move(fn), done, token]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        if constexpr (std::is_invocable_v<F&, const CancelToken&>) fn(token); else fn();
        done.resolve();
      } else {
        if constexpr (std::is_invocable_v<F&, const CancelToken&>) done.resolve(fn(token)); else done.resolve(fn());
      }
    } catch (...) {
      done.reject(std::current_exception());
    }
  };
}

}  // namespace detail

// Runs fn on the background pool and resumes on the main thread with its result or its
// exception. fn may take the task's CancelToken to stop early when the task is cancelled.
template <class F>
auto onBackground(F fn) {
  using R = detail::OffMainResult<F>;
  return Pending<R>([fn = std::move(fn)](Resolver<R> done, CancelToken token) mutable {
    BackgroundPool::shared().submit(detail::settling(std::move(fn), done, token));
  });
}

// As onBackground, but fn runs among the long jobs of queue (LongJobs::renders() or
// LongJobs::shared()), on a thread of its own: for work that holds its thread for long (a render,
// a mixdown), which would otherwise keep a pool thread from the short reads. While it waits its
// turn, a cancel of the task removes it at once and fn never runs. When no thread can be started
// for it, the await ends with the exception that unstartable(why) gives, the step's own failure.
template <class F, class Unstartable>
auto onOwnThread(LongJobs& queue, F fn, Unstartable unstartable) {
  using R = detail::OffMainResult<F>;
  // Set when the await starts and read when it is cancelled, both on the main thread.
  auto ticket = std::make_shared<LongJobs::Ticket>(0);
  // The queues are never destroyed.
  LongJobs* jobs = &queue;
  return Pending<R>(
      [fn = std::move(fn), unstartable, ticket, jobs](Resolver<R> done, CancelToken token) mutable {
        LongJobs::Job job{detail::settling(std::move(fn), done, token),
                          [done, unstartable](const std::string& why) { done.fail(unstartable(why)); }};
        *ticket = jobs->add(std::move(job));
      },
      [ticket, jobs](Resolver<R> done) {
        if (jobs->withdraw(*ticket)) done.fail(Cancelled());
      });
}

// Waits on the main context; a cancelled sleep ends at once with Cancelled.
Pending<void> sleepFor(std::chrono::milliseconds delay);

}  // namespace bv
