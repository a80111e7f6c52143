// The panel as the command areas take it, of real parts but without a web view: the real job
// runner, scheme server, host connection and update watcher, and the peers a test hands in.
// Main thread only, except progress().
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/workspace.h"
#include "commands/command_panel.h"
#include "finalcut/fcp_host.h"
#include "net/net.h"
#include "panel/bridge.h"
#include "panel/job_runner.h"
#include "panel/panel_controller.h"
#include "panel/scheme_handler.h"
#include "update/update_watcher.h"

namespace bv::test {

class StandalonePanel : public CommandPanel {
 public:
  // bridge: where progress goes; options: the peers, the system's own where empty.
  explicit StandalonePanel(std::shared_ptr<Bridge> bridge, std::string api = PanelController::api(),
                           PanelOptions options = {})
      : workspace_(options.workspace ? std::move(options.workspace) : Workspace::system()),
        net_(options.net ? *options.net : Net::shared()),
        jobs_(std::move(bridge), net_),
        updates_(false, PanelController::appVersion(), watcherOptions(net_, workspace_)),
        api_(std::move(api)) {}

  bool present() const override { return !gone; }
  Task<std::optional<json>> cancellable(std::optional<std::string> jobId,
                                        Task<std::optional<json>> body) override {
    return jobs_.cancellable(std::move(jobId), std::move(body));
  }
  bool cancel(const std::optional<std::string>& jobId) override {
    return !gone && jobs_.cancel(jobId);
  }
  void progress(std::string event, json payload) const override {
    jobs_.progress(std::move(event), std::move(payload));
  }
  std::string vend(const std::filesystem::path& file) override {
    return gone ? std::string() : scheme_.vend(file);
  }
  void release(const std::string& url) override {
    if (!gone) scheme_.release(url);
  }
  std::string api() const override { return api_; }
  std::shared_ptr<Workspace> workspace() const override { return workspace_; }
  Net& net() const override { return net_; }
  FCPHost* fcp() override { return gone ? nullptr : &fcp_; }
  UpdateWatcher* updates() override { return gone ? nullptr : &updates_; }
  // No web view: nothing is dragged out of this panel or dropped into it.
  PanelWebView* webView() override { return nullptr; }
  std::map<std::string, PanelWebView::Offer>* offers() override {
    return gone ? nullptr : &offers_;
  }
  bool received(const PanelWebView::Drop&) override { return false; }

  JobRunner& jobs() { return jobs_; }
  SchemeHandler& scheme() { return scheme_; }
  // As when the controller has been released.
  bool gone = false;

 private:
  static UpdateWatcherOptions watcherOptions(Net& net, std::shared_ptr<Workspace> workspace) {
    UpdateWatcherOptions options;
    options.net = &net;
    options.workspace = std::move(workspace);
    return options;
  }

  const std::shared_ptr<Workspace> workspace_;
  Net& net_;
  JobRunner jobs_;
  SchemeHandler scheme_{std::filesystem::path("/nonexistent-panel")};
  FCPHost fcp_;
  UpdateWatcher updates_;
  std::map<std::string, PanelWebView::Offer> offers_;
  std::string api_;
};

// The panel as the command areas take it, without ownership: the bridge's handlers would
// otherwise keep the panel, whose job runner keeps the bridge, and neither would ever go (the
// controller avoids the same loop by holding itself weakly). The test keeps the panel.
inline std::shared_ptr<CommandPanel> unowned(const std::shared_ptr<StandalonePanel>& panel) {
  return std::shared_ptr<CommandPanel>(std::shared_ptr<void>(), panel.get());
}

// A panel whose controller has been released, with the peers it was given: what the commands
// answer once the panel is gone. Its job runner has a bridge of its own, so it may be owned.
inline std::shared_ptr<CommandPanel> gonePanel(PanelOptions options = {}) {
  auto panel = std::make_shared<StandalonePanel>(Bridge::create(), PanelController::api(),
                                                 std::move(options));
  panel->gone = true;
  return panel;
}

}  // namespace bv::test
