// The app and network commands of the panel ("app:info" to "net:cancel"), registered into the
// bridge with the rest of the command table. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;

// panel: "app:info" reads the host information only while it is there; its workspace is where
// links open and its net the client of the page's own requests and their cancel.
void registerAppCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
