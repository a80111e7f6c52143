/*
 * Implements CommandPanel over a weakly held PanelController. Each call locks the weak pointer
 * only for its own length and falls back to false, an empty string, null or a dropped event once
 * the controller is gone. progress() crosses to the main thread before it locks.
 */
#include "panel/command_panel.h"

#include <utility>

#include "base/main_queue.h"
#include "panel/panel_controller.h"
#include "panel/scheme_handler.h"

namespace bv {

namespace {

class ControllerPanel : public CommandPanel {
 public:
  explicit ControllerPanel(std::weak_ptr<PanelController> controller)
      : controller_(std::move(controller)) {}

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
    // The lambda carries the weak pointer, not a shared one, so a worker never keeps the
    // controller alive.
    postToMain([controller = controller_, event = std::move(event),
                payload = std::move(payload)]() mutable {
      if (auto held = controller.lock()) held->progress(std::move(event), std::move(payload));
    });
  }

  std::string vend(const std::filesystem::path& file) override {
    auto controller = controller_.lock();
    return controller ? controller->scheme().vend(file) : std::string();
  }

  std::string api() const override { return PanelController::api(); }

 private:
  // A static coroutine that takes the weak pointer by value, so it never touches this panel after
  // suspending. When the controller is already gone, body is never awaited and the answer is null.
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
};

}  // namespace

std::shared_ptr<CommandPanel> CommandPanel::of(std::weak_ptr<PanelController> controller) {
  return std::make_shared<ControllerPanel>(std::move(controller));
}

}  // namespace bv
