/*
 * Builds the panel's command table by having each command area register its names on the bridge,
 * and builds panel controllers with that table attached. The controller is wrapped in a
 * CommandPanel that holds it weakly, so the handlers registered on its bridge do not keep it
 * alive.
 */
#include "commands/command_table.h"

#include <utility>

#include "commands/command_panel.h"
#include "commands/commands_app.h"
#include "commands/commands_captions.h"
#include "commands/commands_eyecontact.h"
#include "commands/commands_fcp.h"
#include "commands/commands_fonts.h"
#include "commands/commands_media.h"
#include "commands/commands_templates.h"
#include "commands/commands_tools.h"
#include "commands/commands_updater.h"
#include "panel/bridge.h"

namespace bv {

void registerCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel) {
  registerAppCommands(bridge, panel);
  registerFcpCommands(bridge, panel);
  registerMediaCommands(bridge, panel);
  registerCaptionCommands(bridge, panel);
  registerToolCommands(bridge, panel);
  registerEyeContactCommands(bridge, panel);
  registerFontsCommands(bridge, panel);
  registerTemplatesCommands(bridge, panel);
  // Only this last call takes the panel by move; every earlier area gets a copy, so moving it
  // sooner would hand the later areas a null panel.
  registerUpdaterCommands(bridge, std::move(panel));
}

std::shared_ptr<PanelController> createPanel(const GdkRectangle& frame, PanelOptions options) {
  std::shared_ptr<PanelController> controller = PanelController::create(frame, std::move(options));
  // Commands are registered only after create() has returned a fully built controller.
  registerCommands(controller->bridge(), CommandPanel::of(controller));
  return controller;
}

}  // namespace bv
