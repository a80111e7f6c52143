// Task-scoped cooperative cancellation: the error an await ends with, the token that
// background work polls, and the context shared by a started task and all it awaits.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace bv {

// The task-cancellation error: a cancelled task's await ended.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "Cancelled."; }
};

// A thread-safe view of a task's cancellation, for work running off the main thread.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }
  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
  // Throws Cancelled once cancelled; for loops of blocking work.
  void check() const {
    if (cancelled()) throw Cancelled();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Shared by a started task and every task it awaits. Main thread only, except token().
class TaskContext {
 public:
  bool cancelled() const noexcept { return token_.cancelled(); }
  const CancelToken& token() const noexcept { return token_; }

  // Marks the task cancelled and tells the await it is suspended in, if any, once.
  void cancel() {
    if (cancelled()) return;
    token_.cancel();
    if (auto hook = std::exchange(hook_, nullptr)) hook();
  }

  void setCancelHook(std::function<void()> hook) { hook_ = std::move(hook); }
  void clearCancelHook() { hook_ = nullptr; }

 private:
  CancelToken token_;
  std::function<void()> hook_;
};

}  // namespace bv
