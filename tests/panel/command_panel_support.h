// The panel's long commands without a web view: a panel of the real job runner and scheme
// server, a bridge whose replies and events are read back from the scripts it runs, and the
// service on a loopback HTTPS server that the shared client trusts. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "command_calls.h"
#include "net/net.h"
#include "panel/bridge.h"
#include "panel/command_panel.h"
#include "panel/job_runner.h"
#include "panel/scheme_handler.h"
#include "support/loopback_server/loopback_server.h"
#include "support/temp_folder.h"

namespace bv::test {

// The service for the whole test process: the shared client is made once, trusting this
// server's authority only.
inline LoopbackServer& service() {
  static LoopbackServer server(LoopbackServer::Scheme::kHttps);
  static const bool trusted = [] {
    static TempFolder caFolder;
    NetOptions options;
    options.caFile = trustFileFor(server, caFolder.path());
    Net::setSharedOptions(options);
    return true;
  }();
  (void)trusted;
  return server;
}

// An answer that never comes while a test runs: the upload stays in flight until cancelled.
inline Reply hangs() {
  Reply reply = Reply::text(200, "{}");
  reply.delay = std::chrono::hours(1);
  return reply;
}

class StandalonePanel : public CommandPanel {
 public:
  StandalonePanel(std::shared_ptr<Bridge> bridge, std::string api)
      : jobs_(std::move(bridge), Net::shared()), api_(std::move(api)) {}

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
  std::string api() const override { return api_; }

  JobRunner& jobs() { return jobs_; }
  SchemeHandler& scheme() { return scheme_; }
  // As when the controller has been released.
  bool gone = false;

 private:
  JobRunner jobs_;
  SchemeHandler scheme_{std::filesystem::path("/nonexistent-panel")};
  std::string api_;
};

// Posts commands as the page does and reads what the bridge sends back.
// The panel as the command areas take it, without ownership: the bridge's handlers would
// otherwise keep the panel, whose job runner keeps the bridge, and neither would ever go (the
// controller avoids the same loop by holding itself weakly). The test keeps the panel.
inline std::shared_ptr<CommandPanel> unowned(const std::shared_ptr<StandalonePanel>& panel) {
  return std::shared_ptr<CommandPanel>(std::shared_ptr<void>(), panel.get());
}

// The page's side of the bridge, as the other command tests use it.
using PageCalls = CommandCalls;

}  // namespace bv::test
