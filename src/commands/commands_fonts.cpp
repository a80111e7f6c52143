/*
 * Turns the page's arguments into a face selector and answers from Fonts; the listing runs off the
 * main thread, and a face's file goes back both as a panel URL and as its path.
 */
#include "commands/commands_fonts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bv_error.h"
#include "base/pending.h"
#include "commands/command_panel.h"
#include "finalcut/fonts.h"
#include "panel/bridge.h"

namespace bv {
namespace {

// The face the page names by any of family, style and PostScript name.
Fonts::Name selectorOf(const Args& args) {
  // A key the page leaves out stays none in the selector.
  return {args.string("family"), args.string("style"), args.string("postscript")};
}

json entryJson(const Fonts::Entry& entry) {
  json out = {{"family", entry.family}, {"style", entry.style}, {"postscript", entry.postscript}};
  // The key is left out, not null, for a face with no known file.
  if (entry.file) out["file"] = entry.file->string();
  return out;
}

// Enumerating every face reads the whole font configuration: never on the main thread.
json listing() {
  json out = json::array();
  for (const Fonts::Entry& entry : Fonts::list()) out.push_back(entryJson(entry));
  return out;
}

Task<json> list(Args) { co_return co_await onBackground(&listing); }

Task<json> file(std::shared_ptr<CommandPanel> panel, Args args) {
  std::optional<std::filesystem::path> path = Fonts::faceFile(selectorOf(args));
  // No matching face file is an error to the page, not a null answer.
  if (!path) throw BVError(code::kNoFont, "That font isn't installed.");
  co_return json{{"url", panel->vend(*path)}, {"path", path->string()}};
}

Task<json> covers(Args args) {
  Fonts::Coverage coverage =
      Fonts::covers(selectorOf(args), args.string("chars").value_or(""));
  // Unknown coverage reaches the page as null; absent chars count as empty text.
  co_return json{{"installed", coverage.installed},
                 {"covers", coverage.covers ? json(*coverage.covers) : json()}};
}

Task<json> check(Args args) { co_return json(Fonts::installed(selectorOf(args))); }

}  // namespace

void registerFontsCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel) {
  bridge.add("fonts:list", list);
  // Only this command captures the panel, which turns the path into a URL.
  bridge.add("fonts:file", [panel](Args a) { return file(panel, std::move(a)); });
  bridge.add("fonts:covers", covers);
  bridge.add("fonts:check", check);
}

}  // namespace bv
