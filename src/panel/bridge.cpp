#include "panel/bridge.h"

#include "base/bv_error.h"
#include "base/json_text.h"

namespace bv {
namespace {

json failure(std::string_view code, std::string message) {
  return {{"ok", false}, {"code", code}, {"message", std::move(message)}};
}

json failure(const BVError& error) {
  json reply = failure(error.code, error.message);
  if (error.detail) reply["detail"] = *error.detail;
  if (error.quota) reply["quota"] = true;
  return reply;
}

// The reply's text. jsonText already refuses what is nested too deep, so the depth is walked
// again only when it gave null: a result nested too deep for the page is a failure of the
// handler, answered instead of written (writing it would take a stack frame per level), while a
// result holding a non-finite number still reaches the page as null.
std::string successText(json data) {
  json reply = json::object();
  reply["ok"] = true;
  reply["data"] = data.is_discarded() ? json() : std::move(data);
  std::string text = jsonText(reply);
  if (text == "null" && !withinJsonDepth(reply)) {
    return jsonText(failure(code::kInternal, "The result is nested too deeply to send."));
  }
  return text;
}

}  // namespace

void Bridge::add(std::string name, Handler handler) {
  auto [entry, added] = handlers_.insert_or_assign(std::move(name), std::move(handler));
  if (added) order_.push_back(entry->first);
}

void Bridge::receive(const json& body) {
  assertMainThread();
  if (!body.is_object() || !withinJsonDepth(body)) return;
  auto idValue = body.find("id");
  if (idValue == body.end()) return;
  // An id that no 64-bit integer can hold could not be echoed back faithfully: such a message is
  // dropped like a malformed one.
  auto id = integerValue(*idValue);
  if (!id) return;
  auto name = body.find("name");
  if (name == body.end() || !name->is_string()) return;
  auto args = body.find("args");
  Args arguments(args == body.end() ? json::object() : *args);

  auto handler = handlers_.find(name->get_ref<const std::string&>());
  if (handler == handlers_.end()) {
    reply(*id, jsonText(failure(code::kUnknownCmd,
                                "Brelvo doesn't know " + name->get<std::string>() + " yet.")));
    return;
  }
  start(run(shared_from_this(), handler->second, std::move(arguments), *id));
}

Task<void> Bridge::run(std::shared_ptr<Bridge> self, Handler handler, Args args, int64_t id) {
  std::string answer;
  try {
    json data = co_await handler(std::move(args));
    answer = successText(std::move(data));
  } catch (const BVError& error) {
    answer = jsonText(failure(error));
  } catch (const Cancelled&) {
    answer = jsonText(failure(code::kCancelled, "Cancelled."));
  } catch (const std::exception& error) {
    answer = jsonText(failure(code::kInternal, error.what()));
  } catch (...) {
    answer = jsonText(failure(code::kInternal, "An unknown error occurred."));
  }
  self->reply(id, answer);
}

void Bridge::reply(int64_t id, const std::string& replyText) {
  evaluate("window.__bvReply && window.__bvReply(" + std::to_string(id) + ", " + replyText + ")");
}

void Bridge::emit(std::string_view event, const json& payload) {
  assertMainThread();
  evaluate("window.__bvEmit && window.__bvEmit(" + jsonText(json(event)) + ", " +
           jsonText(payload) + ")");
}

void Bridge::evaluate(const std::string& script) {
  if (auto view = webView_.lock()) view->evaluate(script);
}

}  // namespace bv
