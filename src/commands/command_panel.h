// What every command area reaches of the panel: its job runner, its scheme server, its web view
// and drag offers, the host connection, the update watcher, and the system's peers it was given.
// The controller's own holds it weakly and answers each fallback once it is gone; tests hand in
// a panel of real parts without a web view.
// Main thread only, except progress().
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/args.h"
#include "base/task.h"
#include "panel/panel_web_view.h"

namespace bv {

class FCPHost;
class Net;
class PanelController;
class UpdateWatcher;
class Workspace;

class CommandPanel {
 public:
  virtual ~CommandPanel() = default;

  // The controller's own, holding it weakly.
  static std::shared_ptr<CommandPanel> of(const std::shared_ptr<PanelController>& controller);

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
  // Lets a held text's URL go; nothing when the panel is gone.
  virtual void release(const std::string& url) = 0;
  // The service's base address.
  virtual std::string api() const = 0;

  // The peers the panel was given; they stay usable after it is gone. The workspace opens
  // links and finds applications; net carries the page's own requests.
  virtual std::shared_ptr<Workspace> workspace() const = 0;
  virtual Net& net() const = 0;

  // Each null when the panel is gone (or, for a panel without a web view, has none).
  virtual FCPHost* fcp() = 0;
  virtual UpdateWatcher* updates() = 0;
  virtual PanelWebView* webView() = 0;
  // The drag offer prepared for the next drag out, by offer id: at most one entry.
  virtual std::map<std::string, PanelWebView::Offer>* offers() = 0;

  // Hands a document to the page as a drop; false, with nothing sent, when the panel is gone.
  virtual bool received(const PanelWebView::Drop& drop) = 0;
};

}  // namespace bv
