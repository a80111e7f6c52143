#include "commands/commands_updater.h"

#include <utility>

#include "commands/command_panel.h"
#include "panel/bridge.h"
#include "update/update_watcher.h"

namespace bv {
namespace {

// Clearing the flag may start an update that waited for it; absent reads as not busy.
Task<json> setBusy(std::shared_ptr<CommandPanel> panel, Args args) {
  if (UpdateWatcher* updates = panel->updates()) updates->setBusy(args.boolValue("busy"));
  co_return json(true);
}

}  // namespace

void registerUpdaterCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel) {
  bridge.add("updater:setBusy", [panel](Args a) { return setBusy(panel, std::move(a)); });
}

}  // namespace bv
