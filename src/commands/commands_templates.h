// The page's title template commands: installing the Motion title templates the bundle carries,
// and which of the fonts the titles are set in are missing. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "base/workspace.h"
#include "finalcut/templates.h"

namespace bv {

class Bridge;
class CommandPanel;

// Where "fcp:templates" finds the carried templates and the home to install them in, and whom
// it asks for a running Final Cut Pro. Called on the background pool.
struct TemplatesSetup {
  // The running bundle's templates, installed under the process's home.
  static Templates::Places runningPlaces();

  std::function<Templates::Places()> places = runningPlaces;
  // The panel's own workspace when null.
  std::shared_ptr<Workspace> workspace;
};

// "fcp:templates" and "fonts:status", in the command table's order.
void registerTemplatesCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel,
                               TemplatesSetup setup = {});

}  // namespace bv
