// The eye-contact commands of the panel ("eyecontact:frame" to "eyecontact:cancel"): stills and
// facts of a clip, the render of a stretch of it, the upload of the render and the download of
// the corrected clip, registered into the bridge with the rest of the command table.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "net/crawl.h"

namespace bv {

class Bridge;
class CommandPanel;

struct EyeContactOptions {
  // The speed policy of the corrected clip's download.
  Crawl crawl;
  // Where a refused upload is recorded; the system log.
  std::function<void(std::string_view)> log;
};

// panel: renders, uploads and downloads run as its jobs, named by "op".
void registerEyeContactCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel,
                                EyeContactOptions options = {});

}  // namespace bv
