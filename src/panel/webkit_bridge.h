// The WebKitGTK side of the bridge: messages posted to window.webkit.messageHandlers.bv reach
// Bridge::receive, and the bridge's scripts run in the view. Main thread only.
#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>

#include "base/pending.h"
#include "panel/bridge.h"

namespace bv {

// Evaluates scripts in a web view that it holds weakly; once the view is gone it does nothing.
class WebKitScriptTarget : public ScriptTarget {
 public:
  explicit WebKitScriptTarget(WebKitWebView* view);
  ~WebKitScriptTarget() override;
  WebKitScriptTarget(const WebKitScriptTarget&) = delete;
  WebKitScriptTarget& operator=(const WebKitScriptTarget&) = delete;

  void evaluate(const std::string& script) override;

 private:
  GWeakRef view_;
};

// Registers the script message handler "bv" on manager and hands every message to bridge,
// which is held weakly for as long as the manager lives.
void connectBridge(WebKitUserContentManager* manager, const std::shared_ptr<Bridge>& bridge);

// Evaluates script in the page and resumes with the JSON of its result; absent when the
// evaluation fails, the result has no JSON form, or the view is gone.
Pending<std::optional<json>> evaluateForResult(WebKitWebView* view, std::string script);

}  // namespace bv
