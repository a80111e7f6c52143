// The page's updater command: whether the page is in the middle of work, so a found update
// waits. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;

// "updater:setBusy".
void registerUpdaterCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
