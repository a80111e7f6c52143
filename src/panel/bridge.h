// Links the panel page to the native command handlers: runs each posted command as a task and
// answers through window.__bvReply; pushes events through window.__bvEmit. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/args.h"
#include "base/task.h"

namespace bv {

// Where the bridge's scripts run: the web view, behind a small interface so the bridge is
// tested without one. Results and script errors are ignored.
class ScriptTarget {
 public:
  virtual ~ScriptTarget() = default;
  virtual void evaluate(const std::string& script) = 0;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  using Handler = std::function<Task<json>(Args)>;

  static std::shared_ptr<Bridge> create() { return std::shared_ptr<Bridge>(new Bridge); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // A later handler under the same name replaces the earlier one and keeps its place in the
  // registration order.
  void add(std::string name, Handler handler);
  // The command names in the order they were first added; the handler table itself is sorted
  // by name.
  const std::vector<std::string>& registrationOrder() const { return order_; }
  // Held weakly: once the web view is gone, replies and events are dropped.
  void setWebView(std::weak_ptr<ScriptTarget> webView) { webView_ = std::move(webView); }

  // One message posted by the page to the "bv" handler. Malformed messages get no reply.
  void receive(const json& body);
  // An absent payload (a discarded value) reaches the page as null.
  void emit(std::string_view event, const json& payload = json(json::value_t::discarded));

 private:
  Bridge() = default;
  // replyText: the reply object already written by the JSON text rule.
  void reply(int64_t id, const std::string& replyText);
  void evaluate(const std::string& script);
  static Task<void> run(std::shared_ptr<Bridge> self, Handler handler, Args args, int64_t id);

  std::weak_ptr<ScriptTarget> webView_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<std::string> order_;
};

}  // namespace bv
