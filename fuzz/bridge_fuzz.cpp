// Any text as a message the page posts to the bridge, read the way the web view's glue reads it:
// a malformed message gets no reply, every other one exactly one, and every reply reaches the
// page as a JSON object. The handlers read the arguments with every typed read of Args.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/args.h"
#include "base/bv_error.h"
#include "base/json_text.h"
#include "fuzz_support.h"
#include "main_context.h"
#include "panel/bridge.h"

namespace {

using bv::json;
using bv::fuzz::expect;

class Page : public bv::ScriptTarget {
 public:
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

// Every typed read of every key the page sent, and of one it did not.
json readAll(const bv::Args& args) {
  json seen = json::array();
  std::vector<std::string> keys = {"absent"};
  for (const auto& [key, value] : args.raw().items()) keys.push_back(key);
  for (const auto& key : keys) {
    auto text = args.string(key);
    if (text) bv::parseDouble(*text);
    try {
      args.require(key);
    } catch (const bv::BVError& error) {
      expect(error.code == bv::code::kBadArgs, "require failed with another code");
    }
    auto number = args.doubleValue(key);
    auto whole = args.intValue(key);
    if (whole) expect(number.has_value(), "an integer read where no number is");
    seen.push_back({text.value_or(""), whole.value_or(0), args.boolValue(key),
                    args.object(key).has_value(), args.array(key).size()});
  }
  return seen;
}

bv::Task<json> readArguments(bv::Args args) { co_return readAll(args); }

bv::Task<json> echo(bv::Args args) { co_return args.raw(); }

bv::Task<json> refuse(bv::Args args) {
  throw bv::BVError(bv::code::kBadArgs, args.string("message").value_or("No."));
  co_return json();
}

std::shared_ptr<bv::Bridge> makeBridge() {
  auto bridge = bv::Bridge::create();
  bridge->add("args:read", readArguments);
  bridge->add("app:echo", echo);
  bridge->add("app:refuse", refuse);
  return bridge;
}

// Whether the bridge owes this message a reply: an object with a whole id and a string name.
bool owesReply(const json& message) {
  if (!message.is_object()) return false;
  auto id = message.find("id");
  auto name = message.find("name");
  return id != message.end() && bv::integerValue(*id) && name != message.end() &&
         name->is_string();
}

void checkReply(const std::string& script) {
  constexpr std::string_view kOpening = "window.__bvReply && window.__bvReply(";
  expect(script.starts_with(kOpening) && script.ends_with(")"), "a reply of another shape");
  size_t comma = script.find(", ", kOpening.size());
  expect(comma != std::string::npos, "a reply without its id");
  std::string_view text(script);
  text = text.substr(comma + 2, text.size() - comma - 3);
  auto reply = bv::readJsonText(text);
  expect(reply && reply->is_object() && reply->contains("ok"), "a reply the page cannot read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = bv::readJsonText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto bridge = makeBridge();
  auto page = std::make_shared<Page>();
  bridge->setWebView(page);
  bridge->receive(*message);
  bv::fuzz::drainMainContext();
  expect(page->scripts.size() == (owesReply(*message) ? 1u : 0u), "not exactly one reply");
  for (const auto& script : page->scripts) checkReply(script);
  return 0;
}
