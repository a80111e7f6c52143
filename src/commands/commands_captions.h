// The caption commands of the panel ("captions:mp3" to "captions:discard"), registered into the
// bridge with the rest of the command table. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;

// panel: transcriptions run as its jobs and checked mixdowns are served by
// its scheme server.
void registerCaptionCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
