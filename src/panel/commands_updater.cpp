#include "panel/commands_updater.h"

#include <utility>

#include "panel/bridge.h"
#include "panel/panel_controller.h"
#include "update/update_watcher.h"

namespace bv {
namespace {

// Clearing the flag may start an update that waited for it; absent reads as not busy.
Task<json> setBusy(std::weak_ptr<PanelController> panel, Args args) {
  if (auto controller = panel.lock()) controller->updates().setBusy(args.boolValue("busy"));
  co_return json(true);
}

}  // namespace

void registerUpdaterCommands(Bridge& bridge, std::weak_ptr<PanelController> panel) {
  bridge.add("updater:setBusy", [panel](Args a) { return setBusy(panel, std::move(a)); });
}

}  // namespace bv
