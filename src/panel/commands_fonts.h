// The page's font commands: the installed faces, one face's file handed to the page, whether a
// face has glyphs for a text and whether it is installed. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class PanelController;

// "fonts:list", "fonts:file", "fonts:covers" and "fonts:check", in the command table's order.
void registerFontsCommands(Bridge& bridge, std::weak_ptr<PanelController> panel);

}  // namespace bv
