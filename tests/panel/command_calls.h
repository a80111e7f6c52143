// Calls panel commands through a real bridge, with the messages the page posts, and reads their
// replies from the scripts the bridge runs. Main thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "panel/bridge.h"

namespace bv::test {

class CommandCalls {
 public:
  CommandCalls() { bridge->setWebView(target_); }

  // Posts the command and returns the id its reply will carry.
  int64_t post(const std::string& name, const json& args = json::object()) {
    int64_t id = nextId_++;
    bridge->receive({{"id", id}, {"name", name}, {"args", args}});
    return id;
  }
  // The reply object for id once it has come; none when the limit passes first.
  std::optional<json> replyTo(int64_t id,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<json> reply;
    pumpUntil([&] { return (reply = find(id)).has_value(); }, limit);
    return reply;
  }
  // How many replies carried id so far: one once answered, never more.
  size_t replyCount(int64_t id) const {
    std::string prefix = replyPrefix(id);
    return std::count_if(target_->scripts.begin(), target_->scripts.end(),
                         [&](const std::string& script) { return script.starts_with(prefix); });
  }
  // Posts the command and waits for its reply; null when none came.
  json call(const std::string& name, const json& args = json::object()) {
    return replyTo(post(name, args)).value_or(json());
  }
  // The payloads of every event of that name so far, in order.
  std::vector<json> events(const std::string& name) const {
    std::string prefix = "window.__bvEmit && window.__bvEmit(" + json(name).dump() + ", ";
    std::vector<json> payloads;
    for (const auto& script : target_->scripts) {
      if (script.starts_with(prefix) && script.ends_with(")")) {
        payloads.push_back(json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
      }
    }
    return payloads;
  }

  std::shared_ptr<Bridge> bridge = Bridge::create();

 private:
  class Recording : public ScriptTarget {
   public:
    void evaluate(const std::string& script) override { scripts.push_back(script); }
    std::vector<std::string> scripts;
  };

  static std::string replyPrefix(int64_t id) {
    return "window.__bvReply && window.__bvReply(" + std::to_string(id) + ", ";
  }

  std::optional<json> find(int64_t id) const {
    std::string prefix = replyPrefix(id);
    for (const auto& script : target_->scripts) {
      if (script.starts_with(prefix) && script.ends_with(")")) {
        return json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<Recording> target_ = std::make_shared<Recording>();
  int64_t nextId_ = 1;
};

// The replies the bridge gives.
inline json answered(const json& data) { return {{"ok", true}, {"data", data}}; }
inline json refused(const std::string& code, const std::string& message) {
  return {{"ok", false}, {"code", code}, {"message", message}};
}

}  // namespace bv::test
