// The silence-detection commands of the panel ("tools:detectSilence", "tools:cancel"),
// registered into the bridge by the panel controller. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;
class PanelController;

// controller: held weakly; detections run as its jobs.
void registerToolCommands(Bridge& bridge, std::weak_ptr<PanelController> controller);
void registerToolCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
