#include "panel/bridge.h"

#include <cmath>

#include "base/bv_error.h"
#include "base/json_text.h"

namespace bv {
namespace {

// The page's id is a number; its integer part names the reply. An id that no 64-bit integer
// can hold could not be echoed back faithfully, so such a message is dropped like a malformed one.
std::optional<int64_t> messageId(const bv::json& id) {
  if (id.is_number_integer() && !id.is_number_unsigned()) return id.get<int64_t>();
  if (!id.is_number()) return std::nullopt;
  double value = std::trunc(id.get<double>());
  if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

bv::json failure(std::string_view code, std::string message) {
  return {{"ok", false}, {"code", code}, {"message", std::move(message)}};
}

bv::json failure(const BVError& error) {
  bv::json reply = failure(error.code, error.message);
  if (error.detail) reply["detail"] = *error.detail;
  if (error.quota) reply["quota"] = true;
  return reply;
}

}  // namespace

void Bridge::add(std::string name, Handler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

void Bridge::receive(const bv::json& body) {
  assertMainThread();
  if (!body.is_object()) return;
  auto idValue = body.find("id");
  if (idValue == body.end()) return;
  auto id = messageId(*idValue);
  if (!id) return;
  auto name = body.find("name");
  if (name == body.end() || !name->is_string()) return;
  auto args = body.find("args");
  Args arguments(args == body.end() ? bv::json::object() : *args);

  auto handler = handlers_.find(name->get_ref<const std::string&>());
  if (handler == handlers_.end()) {
    reply(*id, failure(code::kUnknownCmd,
                       "Brelvo doesn't know " + name->get<std::string>() + " yet."));
    return;
  }
  start(run(shared_from_this(), handler->second, std::move(arguments), *id));
}

Task<void> Bridge::run(std::shared_ptr<Bridge> self, Handler handler, Args args, int64_t id) {
  bv::json answer;
  try {
    bv::json data = co_await handler(std::move(args));
    answer = {{"ok", true}, {"data", data.is_discarded() ? bv::json() : std::move(data)}};
  } catch (const BVError& error) {
    answer = failure(error);
  } catch (const Cancelled&) {
    answer = failure(code::kCancelled, "Cancelled.");
  } catch (const std::exception& error) {
    answer = failure(code::kInternal, error.what());
  } catch (...) {
    answer = failure(code::kInternal, "An unknown error occurred.");
  }
  self->reply(id, answer);
}

void Bridge::reply(int64_t id, const bv::json& reply) {
  evaluate("window.__bvReply && window.__bvReply(" + std::to_string(id) + ", " + json(reply) + ")");
}

void Bridge::emit(std::string_view event, const bv::json& payload) {
  assertMainThread();
  evaluate("window.__bvEmit && window.__bvEmit(" + json(bv::json(event)) + ", " + json(payload) +
           ")");
}

void Bridge::evaluate(const std::string& script) {
  if (auto view = webView_.lock()) view->evaluate(script);
}

std::string Bridge::json(const bv::json& value) { return jsonText(value); }

}  // namespace bv
