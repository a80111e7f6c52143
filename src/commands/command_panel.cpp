/*
 * Adapts a panel controller to the CommandPanel interface the command areas use, holding the
 * controller only through a weak pointer so no command keeps it alive. Each call locks that
 * pointer and, when the controller is gone, answers its fallback: false, an empty string, null or
 * a dropped call. The workspace and net are taken once at construction, so they stay reachable
 * after the controller ends. Progress is posted to the main queue, and a cancellable job holds the
 * controller only long enough to hand it the body.
 */
#include "commands/command_panel.h"

#include <utility>

#include "base/main_queue.h"
#include "base/workspace.h"
#include "net/net.h"
#include "panel/panel_controller.h"
#include "panel/scheme_handler.h"

namespace bv {

namespace {

class ControllerPanel : public CommandPanel {
 public:
  explicit ControllerPanel(const std::shared_ptr<PanelController>& controller)
      : controller_(controller),
        workspace_(controller->workspace()),
        net_(controller->net()) {}

  bool present() const override { return !controller_.expired(); }

  Task<std::optional<json>> cancellable(std::optional<std::string> jobId,
                                        Task<std::optional<json>> body) override {
    return run(controller_, std::move(jobId), std::move(body));
  }

  bool cancel(const std::optional<std::string>& jobId) override {
    auto controller = controller_.lock();
    return controller && controller->cancel(jobId);
  }

  // Called from workers: the controller is reached on the main thread only, so it never ends
  // there from a hold taken here.
  void progress(std::string event, json payload) const override {
    postToMain([controller = controller_, event = std::move(event),
                payload = std::move(payload)]() mutable {
      // The weak pointer is locked on the main thread, so an event that arrives after the
      // controller has ended is dropped there.
      if (auto held = controller.lock()) held->progress(std::move(event), std::move(payload));
    });
  }

  std::string vend(const std::filesystem::path& file) override {
    auto controller = controller_.lock();
    return controller ? controller->scheme().vend(file) : std::string();
  }

  void release(const std::string& url) override {
    if (auto controller = controller_.lock()) controller->scheme().release(url);
  }

  std::string api() const override { return PanelController::api(); }

  std::shared_ptr<Workspace> workspace() const override { return workspace_; }

  Net& net() const override { return net_; }

  // The controller is released on the main thread only, where these are used at once: the part
  // stays while the caller holds it.
  FCPHost* fcp() override {
    auto controller = controller_.lock();
    return controller ? &controller->fcp() : nullptr;
  }

  UpdateWatcher* updates() override {
    auto controller = controller_.lock();
    return controller ? &controller->updates() : nullptr;
  }

  PanelWebView* webView() override {
    auto controller = controller_.lock();
    return controller ? &controller->webView() : nullptr;
  }

  std::map<std::string, PanelWebView::Offer>* offers() override {
    auto controller = controller_.lock();
    return controller ? &controller->offers() : nullptr;
  }

  bool received(const PanelWebView::Drop& drop) override {
    auto controller = controller_.lock();
    if (!controller) return false;
    controller->received(drop);
    return true;
  }

 private:
  // The controller is locked inside the coroutine; when it is gone, body is destroyed without ever
  // running and the job answers null.
  static Task<std::optional<json>> run(std::weak_ptr<PanelController> weak,
                                       std::optional<std::string> jobId,
                                       Task<std::optional<json>> body) {
    auto controller = weak.lock();
    if (!controller) co_return std::nullopt;
    Task<std::optional<json>> job = controller->cancellable(std::move(jobId), std::move(body));
    // The job table keeps what the job needs; the controller may go while it runs.
    controller.reset();
    co_return co_await std::move(job);
  }

  std::weak_ptr<PanelController> controller_;
  // Taken from the controller at construction, so workspace() returns the same peer after the
  // controller is gone.
  const std::shared_ptr<Workspace> workspace_;
  // A reference taken at construction; net() returns it without locking the controller.
  Net& net_;
};

}  // namespace

// Each call builds a new adapter, so several may wrap the same controller.
std::shared_ptr<CommandPanel> CommandPanel::of(const std::shared_ptr<PanelController>& controller) {
  return std::make_shared<ControllerPanel>(controller);
}

}  // namespace bv
