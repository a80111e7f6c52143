// The extension's half of the update pipeline: looks at the update feed, asks the host
// application to update through the trigger URL when the feed offers a newer version, and
// follows that run in the status file, telling the page through "update" events.
// Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task.h"
#include "base/workspace.h"
#include "net/net.h"
#include "update/update.h"

namespace bv {

// The watcher's times, as constructor parameters so that tests run them in milliseconds.
struct UpdateWatcherLimits {
  std::chrono::milliseconds firstCheck = std::chrono::seconds(20);
  std::chrono::milliseconds interval = std::chrono::hours(6);
  // How often the status file is read while a run is active.
  std::chrono::milliseconds poll = std::chrono::seconds(1);
  // How long the host application may take to write its first record of a run.
  std::chrono::milliseconds launch = std::chrono::seconds(45);
  // How long after the trigger a run may still be downloading.
  std::chrono::milliseconds download = std::chrono::seconds(1200);
  // How long after a "ready" no check is made.
  std::chrono::milliseconds afterReady = std::chrono::seconds(46800);
  double feedTimeout = 30;  // seconds
};

struct UpdateWatcherOptions {
  UpdateWatcherLimits limits;
  Net* net = nullptr;                     // Net::shared() when null
  std::shared_ptr<Workspace> workspace;   // Workspace::system() when null
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock when empty
};

class UpdateWatcher {
 public:
  using Emit = std::function<void(const nlohmann::json& payload)>;

  // insideExtension: whether the running bundle is an app extension; elsewhere (the host
  // application's preview) the watcher never acts. appVersion: the running bundle's version.
  UpdateWatcher(bool insideExtension, std::string appVersion, UpdateWatcherOptions options = {});
  ~UpdateWatcher();
  UpdateWatcher(const UpdateWatcher&) = delete;
  UpdateWatcher& operator=(const UpdateWatcher&) = delete;

  // Receives each "update" event's payload.
  void setEmit(Emit emit);
  // Schedules the first check and the periodic ones, once; a later call does nothing. Called
  // when the panel starts.
  void start();
  // Ends the checks and the following of a run, silently.
  void stop();
  // While busy, a newer release waits; when busy ends, a waiting release is triggered.
  void setBusy(bool busy);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Weak = std::weak_ptr<UpdateWatcher*>;

  static UpdateWatcher* alive(const Weak& weak);
  static Task<void> check(Weak weak);

  bool mayCheck() const;
  void startCheck();
  void schedulePeriodicCheck();
  void found(Update::Release release);
  void trigger(Update::Release release);
  void startPoll();
  void tick();
  void follow(const std::string& state, const nlohmann::json& status, TimePoint::duration elapsed);
  void launchFailed(const std::string& run, const std::string& message);
  void end(nlohmann::json payload);
  void send(const nlohmann::json& payload) const;
  void removeTimers();
  Net& net() const;

  const bool insideExtension_;
  const std::string appVersion_;
  const UpdateWatcherLimits limits_;
  Net* const net_;
  const std::shared_ptr<Workspace> workspace_;
  const std::function<TimePoint()> clock_;

  Emit emit_;
  bool scheduled_ = false;  // start has scheduled the checks
  bool stopped_ = false;
  bool busy_ = false;
  std::optional<Update::Release> waiting_;
  // The active run's id, from the trigger until the run ends.
  std::optional<std::string> run_;
  TimePoint started_;
  std::optional<std::string> lastState_;
  std::optional<TimePoint> readyAt_;

  guint firstCheck_ = 0;
  guint timer_ = 0;
  guint poll_ = 0;
  std::vector<TaskHandle<void>> checks_;
  // Timers, checks and open answers that outlive the watcher find this expired.
  std::shared_ptr<UpdateWatcher*> self_ = std::make_shared<UpdateWatcher*>(this);
};

}  // namespace bv
