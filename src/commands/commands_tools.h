// The silence-detection commands of the panel ("tools:detectSilence", "tools:cancel"),
// registered into the bridge with the rest of the command table. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;

// panel: detections run as its jobs.
void registerToolCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
