// The media commands of the panel ("media:mixAudio" to "media:vend"), registered into the
// bridge by the panel controller. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;
class PanelController;

// controller: held weakly; the mixdown runs as one of its jobs and vended files are served by
// its scheme server.
void registerMediaCommands(Bridge& bridge, std::weak_ptr<PanelController> controller);
void registerMediaCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
