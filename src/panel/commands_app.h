// The app and network commands of the panel ("app:info" to "net:cancel"), registered into the
// bridge by the panel controller. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class Net;
class PanelController;
class Workspace;

// controller: held weakly; "app:info" reads the host information only while it exists.
// workspace: where links open; net: the client of the page's own requests and their cancel.
void registerAppCommands(Bridge& bridge, std::weak_ptr<PanelController> controller,
                         std::shared_ptr<Workspace> workspace, Net& net);

}  // namespace bv
