// For tests and tools that run outside the main loop: start a task and pump the main context
// until it ends. Main thread only.
#pragma once

#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/main_queue.h"
#include "base/task.h"

namespace bv {

// Starts task and pumps the main context until it ends.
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
