#include "update/update_watcher.h"

#include <algorithm>
#include <utility>

#include "base/main_queue.h"
#include "base/uuid.h"

namespace bv {
using nlohmann::json;

namespace {

constexpr const char* kDownloadTooLong = "The download took longer than 20 minutes.";
constexpr const char* kNotStarted = "The Brelvo app didn't start the update.";

// The status record's value for key as read, whatever its type; fallback when it is missing.
json valueOr(const json& status, const char* key, json fallback) {
  auto found = status.find(key);
  return found == status.end() ? std::move(fallback) : *found;
}

// The state of the run with this id; absent for another run's record or one without a state.
std::optional<std::string> stateOfRun(const std::optional<json>& status, const std::string& run) {
  if (!status) return std::nullopt;
  auto id = status->find("run");
  auto state = status->find("state");
  if (id == status->end() || !id->is_string() || *id != run) return std::nullopt;
  if (state == status->end() || !state->is_string()) return std::nullopt;
  return state->get<std::string>();
}

json launchFailure(std::string message) {
  return {{"state", "failed"}, {"stage", "launch"}, {"error", std::move(message)}};
}

}  // namespace

UpdateWatcher::UpdateWatcher(bool insideExtension, std::string appVersion,
                             UpdateWatcherOptions options)
    : insideExtension_(insideExtension),
      appVersion_(std::move(appVersion)),
      limits_(options.limits),
      net_(options.net),
      workspace_(options.workspace ? std::move(options.workspace) : Workspace::system()),
      clock_(options.clock ? std::move(options.clock) : [] { return std::chrono::steady_clock::now(); }),
      started_(clock_()) {}

UpdateWatcher::~UpdateWatcher() { stop(); }

void UpdateWatcher::setEmit(Emit emit) { emit_ = std::move(emit); }

void UpdateWatcher::start() {
  if (!insideExtension_ || stopped_ || scheduled_) return;
  scheduled_ = true;
  firstCheck_ = addTimer(limits_.firstCheck, [weak = Weak(self_)] {
    if (auto* watcher = alive(weak)) {
      watcher->firstCheck_ = 0;
      watcher->startCheck();
    }
  });
  schedulePeriodicCheck();
}

void UpdateWatcher::stop() {
  stopped_ = true;
  removeTimers();
  for (const auto& check : checks_) check.cancel();
  checks_.clear();
}

void UpdateWatcher::setBusy(bool busy) {
  busy_ = busy;
  // Once stopped, nothing is triggered: no one would follow the run.
  if (busy_ || !waiting_ || stopped_) return;
  Update::Release release = std::move(*waiting_);
  waiting_.reset();
  trigger(std::move(release));
}

UpdateWatcher* UpdateWatcher::alive(const Weak& weak) {
  auto self = weak.lock();
  return self ? *self : nullptr;
}

// Holds the watcher only weakly across the feed request: a watcher released meanwhile is
// left alone.
Task<void> UpdateWatcher::check(Weak weak) {
  UpdateWatcher* watcher = alive(weak);
  if (!watcher || !watcher->mayCheck()) co_return;
  auto fetch = watcher->net().request("GET", Update::feedURL(), {}, std::nullopt,
                                      watcher->limits_.feedTimeout);
  NetResponse answer;
  try {
    answer = co_await std::move(fetch);
  } catch (...) {
    co_return;  // a feed that does not answer is asked again at the next check
  }
  auto release = Update::Release::fromFeedAnswer(answer);
  watcher = alive(weak);
  if (watcher && release) watcher->found(std::move(*release));
}

bool UpdateWatcher::mayCheck() const {
  if (stopped_ || run_) return false;
  return !readyAt_ || clock_() - *readyAt_ >= limits_.afterReady;
}

void UpdateWatcher::startCheck() {
  std::erase_if(checks_, [](const auto& check) { return check.done(); });
  checks_.push_back(bv::start(check(Weak(self_))));
}

void UpdateWatcher::schedulePeriodicCheck() {
  timer_ = addTimer(limits_.interval, [weak = Weak(self_)] {
    if (auto* watcher = alive(weak)) {
      watcher->schedulePeriodicCheck();
      watcher->startCheck();
    }
  });
}

// The feed answered after a wait in which a run may have started (another check, or a waiting
// release let go), a run may have reported "ready", or the panel may have stopped: the state is
// tested again, so one release never starts two runs.
void UpdateWatcher::found(Update::Release release) {
  if (!mayCheck() || !Update::isNewer(release.version, appVersion_)) return;
  if (busy_) {
    waiting_ = std::move(release);
  } else {
    trigger(std::move(release));
  }
}

void UpdateWatcher::trigger(Update::Release release) {
  std::string run = newUuid();
  run_ = run;
  started_ = clock_();
  lastState_.reset();
  send({{"state", "available"}, {"version", release.version}});
  // The host application updates in the background; it is not brought to the front.
  OpenConfiguration quietly{.activates = false, .promptsUserIfNeeded = true};
  workspace_->openURL(Update::triggerURL(run), quietly,
                      [weak = Weak(self_), run](std::optional<std::string> error) {
                        if (!error) return;
                        postToMain([weak, run, message = std::move(*error)] {
                          if (auto* watcher = alive(weak)) watcher->launchFailed(run, message);
                        });
                      });
  startPoll();
}

// One poll at a time: a new one replaces whatever was polling.
void UpdateWatcher::startPoll() {
  removeTimer(std::exchange(poll_, 0));
  poll_ = addTimer(limits_.poll, [weak = Weak(self_)] {
    if (auto* watcher = alive(weak)) {
      watcher->poll_ = 0;
      watcher->startPoll();
      watcher->tick();
    }
  });
}

void UpdateWatcher::tick() {
  if (!run_) return;
  auto elapsed = clock_() - started_;
  auto status = Update::readStatus();
  if (auto state = stateOfRun(status, *run_)) {
    follow(*state, *status, elapsed);
    lastState_ = *state;
    return;
  }
  if (elapsed > limits_.launch) end(launchFailure(kNotStarted));
}

void UpdateWatcher::follow(const std::string& state, const json& status,
                           TimePoint::duration elapsed) {
  if (state == "downloading") {
    if (lastState_ != state) {
      send({{"state", "downloading"}, {"version", valueOr(status, "version", nullptr)}});
    }
    if (elapsed > limits_.download) {
      end({{"state", "failed"}, {"stage", "downloading"}, {"error", kDownloadTooLong}});
    }
  } else if (state == "ready") {
    readyAt_ = clock_();
    end({{"state", "ready"}, {"version", valueOr(status, "version", nullptr)}});
  } else if (state == "failed") {
    end({{"state", "failed"},
         {"stage", valueOr(status, "stage", "unknown")},
         {"error", valueOr(status, "error", "unknown")}});
  } else if (state == "none") {
    end({{"state", "aborted"}, {"stage", "none"}});
  }
}

// Only the run whose trigger failed ends; a later run is not this answer's business.
void UpdateWatcher::launchFailed(const std::string& run, const std::string& message) {
  if (run_ == run) end(launchFailure(message));
}

void UpdateWatcher::end(json payload) {
  removeTimer(std::exchange(poll_, 0));
  run_.reset();
  send(payload);
}

void UpdateWatcher::send(const json& payload) const {
  if (emit_) emit_(payload);
}

void UpdateWatcher::removeTimers() {
  removeTimer(std::exchange(firstCheck_, 0));
  removeTimer(std::exchange(timer_, 0));
  removeTimer(std::exchange(poll_, 0));
}

Net& UpdateWatcher::net() const { return net_ ? *net_ : Net::shared(); }

}  // namespace bv
