// The whole command table of the panel, and the one place a panel controller is built with it:
// the host application, the extension and the tests all take their panel from here.
// Main thread only.
#pragma once

#include <gdk/gdk.h>

#include <memory>

#include "panel/panel_controller.h"

namespace bv {

class Bridge;
class CommandPanel;

// Each command area, in the order of the command table (app and net, fcp, media, captions,
// tools, eyecontact, then fonts, templates and updater). A name no area has registered is
// answered "UNKNOWN_CMD" by the bridge.
void registerCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

// frame: the embedding view's bounds. The controller's commands hold it weakly.
std::shared_ptr<PanelController> createPanel(const GdkRectangle& frame, PanelOptions options = {});

}  // namespace bv
