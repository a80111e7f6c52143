// The caption commands of the panel ("captions:mp3" to "captions:discard"), registered into the
// bridge by the panel controller. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;
class PanelController;

// controller: held weakly; transcriptions run as its jobs and checked mixdowns are served by
// its scheme server.
void registerCaptionCommands(Bridge& bridge, std::weak_ptr<PanelController> controller);
void registerCaptionCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
