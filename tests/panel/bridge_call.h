// Runs commands through a real Bridge as the page would, without a web view: each call posts a
// message and waits on the main context for its reply. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/main_queue.h"
#include "panel/bridge.h"

namespace bv::test {

class BridgeCaller {
 public:
  BridgeCaller() { bridge->setWebView(target_); }

  // The reply object for the command ({"ok", "data"} or {"ok", "code", "message"}); absent
  // when none came.
  std::optional<json> call(const std::string& name, const json& args = json::object()) {
    const int64_t id = ++lastId_;
    const std::string prefix = "window.__bvReply && window.__bvReply(" + std::to_string(id) + ", ";
    bridge->receive({{"id", id}, {"name", name}, {"args", args}});
    std::optional<json> reply;
    pumpUntil([&] {
      for (const std::string& script : target_->scripts) {
        if (script.starts_with(prefix) && script.ends_with(")")) {
          reply = readJsonText(std::string_view(script).substr(prefix.size()).substr(
              0, script.size() - prefix.size() - 1));
          return true;
        }
      }
      return false;
    });
    return reply;
  }

  std::shared_ptr<Bridge> bridge = Bridge::create();

 private:
  struct Recording : ScriptTarget {
    void evaluate(const std::string& script) override { scripts.push_back(script); }
    std::vector<std::string> scripts;
  };

  std::shared_ptr<Recording> target_ = std::make_shared<Recording>();
  int64_t lastId_ = 0;
};

inline json failure(std::string_view code, std::string_view message) {
  return {{"ok", false}, {"code", code}, {"message", message}};
}

inline json success(const json& data) { return {{"ok", true}, {"data", data}}; }

}  // namespace bv::test
