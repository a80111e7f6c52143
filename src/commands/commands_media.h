// The media commands of the panel ("media:mixAudio" to "media:vend"), registered into the
// bridge with the rest of the command table. Main thread only.
#pragma once

#include <memory>

#include "base/args.h"
#include "base/task.h"

namespace bv {

class Bridge;
class CommandPanel;

// panel: the mixdown runs as one of its jobs and vended files are served by
// its scheme server.
void registerMediaCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

// The handler of "media:probe": the facts of the media file at "path". The eye-contact
// commands answer "eyecontact:probe" with it too.
Task<json> probeMedia(Args args);

}  // namespace bv
