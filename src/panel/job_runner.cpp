#include "panel/job_runner.h"

#include <exception>
#include <utility>

#include "base/main_queue.h"
#include "base/uuid.h"
#include "net/net.h"
#include "panel/bridge.h"

namespace bv {

JobRunner::JobRunner(std::shared_ptr<Bridge> bridge, Net& net)
    : bridge_(std::move(bridge)), net_(net) {}

Task<std::optional<json>> JobRunner::cancellable(std::optional<std::string> jobId,
                                                 Task<std::optional<json>> body) {
  assertMainThread();
  std::string key = jobId ? std::move(*jobId) : newUuid();
  uint64_t serial = nextSerial_++;
  Handle task = start(std::move(body));
  // An earlier job under the same id runs on, out of the table's reach.
  table_->insert_or_assign(key, Entry{serial, task});
  return await(table_, std::move(key), serial, std::move(task));
}

Task<std::optional<json>> JobRunner::await(std::shared_ptr<Table> table, std::string key,
                                           uint64_t serial, Handle task) {
  std::optional<json> result;
  std::exception_ptr error;
  try {
    result = co_await task;
  } catch (...) {
    error = std::current_exception();
  }
  forget(*table, key, serial);
  if (error) std::rethrow_exception(error);
  co_return result;
}

void JobRunner::forget(Table& table, const std::string& key, uint64_t serial) {
  // A later job may have taken the id meanwhile (or a stop emptied the table): its entry stays,
  // so it can still be cancelled by that id.
  auto entry = table.find(key);
  if (entry != table.end() && entry->second.serial == serial) table.erase(entry);
}

bool JobRunner::cancel(const std::optional<std::string>& jobId) {
  assertMainThread();
  if (jobId) {
    auto found = table_->find(*jobId);
    if (found != table_->end()) found->second.task.cancel();
    bool matched = net_.cancel(*jobId);
    return found != table_->end() || matched;
  }
  if (!table_->empty()) {
    // Each job's transfers end with its task, so the network groups are left alone.
    for (auto& [key, entry] : *table_) entry.task.cancel();
    return true;
  }
  return net_.cancel();
}

void JobRunner::cancelAll() {
  assertMainThread();
  for (auto& [key, entry] : *table_) entry.task.cancel();
  table_->clear();
}

bool JobRunner::running(const std::string& jobId) const {
  assertMainThread();
  return table_->contains(jobId);
}

void JobRunner::progress(std::string event, json payload) const {
  postToMain([bridge = bridge_, event = std::move(event), payload = std::move(payload)] {
    bridge->emit(event, payload);
  });
}

}  // namespace bv
