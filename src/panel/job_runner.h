// The panel's long jobs: each runs as a started task kept under its job id, so the page can
// cancel it by name together with the network transfers of the same group; and progress from
// any thread reaches the page as events in call order.
// Main thread only, except progress().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/args.h"
#include "base/task.h"

namespace bv {

class Bridge;
class Net;

class JobRunner {
 public:
  // bridge: where progress events go; net: whose cancellation groups share the jobs' ids.
  JobRunner(std::shared_ptr<Bridge> bridge, Net& net);
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Runs body as a task of its own under jobId (a fresh UUID when absent) and gives back its
  // outcome. Cancelling the awaiting task does not reach the job: only cancel() does.
  Task<std::optional<json>> cancellable(std::optional<std::string> jobId,
                                        Task<std::optional<json>> body);
  // With an id: that job's task and the network group of that name. Without: every job, or,
  // when none runs, every transfer of the process. True when anything was cancelled.
  bool cancel(const std::optional<std::string>& jobId = std::nullopt);
  // Cancels every job and forgets them all at once; jobs that end later find no entry.
  void cancelAll();
  // Whether a job runs under this id.
  bool running(const std::string& jobId) const;

  // Queues the event for the page; any thread. Events keep the order of the calls.
  void progress(std::string event, json payload) const;

 private:
  using Handle = TaskHandle<std::optional<json>>;
  struct Entry {
    uint64_t serial;
    Handle task;
  };
  using Table = std::map<std::string, Entry, std::less<>>;

  static Task<std::optional<json>> await(std::shared_ptr<Table> table, std::string key,
                                         uint64_t serial, Handle task);
  static void forget(Table& table, const std::string& key, uint64_t serial);

  const std::shared_ptr<Bridge> bridge_;
  Net& net_;
  // Shared with the jobs, which remove their own entries after the runner may be gone.
  const std::shared_ptr<Table> table_ = std::make_shared<Table>();
  uint64_t nextSerial_ = 1;
};

}  // namespace bv
