// What the media, caption and tool commands reach of the panel: its job runner, its scheme
// server and the service's address. The controller's own holds it weakly and answers each
// fallback once it is gone; tests hand in a panel of real parts without a web view.
// Main thread only, except progress().
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/args.h"
#include "base/task.h"

namespace bv {

class PanelController;

class CommandPanel {
 public:
  virtual ~CommandPanel() = default;

  static std::shared_ptr<CommandPanel> of(std::weak_ptr<PanelController> controller);

  // Whether the panel is still there; a command that needs it answers null when not.
  virtual bool present() const = 0;
  // Runs body as a job under jobId; null, with body never run, when the panel is gone.
  virtual Task<std::optional<json>> cancellable(std::optional<std::string> jobId,
                                                Task<std::optional<json>> body) = 0;
  // False when the panel is gone.
  virtual bool cancel(const std::optional<std::string>& jobId) = 0;
  // Any thread; events keep the order of the calls. Dropped when the panel is gone.
  virtual void progress(std::string event, json payload) const = 0;
  // The URL the page reads the file under; empty when the panel is gone.
  virtual std::string vend(const std::filesystem::path& file) = 0;
  // The service's base address.
  virtual std::string api() const = 0;
};

}  // namespace bv
