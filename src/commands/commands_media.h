// The media commands of the panel ("media:mixAudio" to "media:vend"), registered into the
// bridge with the rest of the command table. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;

// panel: the mixdown runs as one of its jobs and vended files are served by
// its scheme server.
void registerMediaCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
