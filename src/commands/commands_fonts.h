// The page's font commands: the installed faces, one face's file handed to the page, whether a
// face has glyphs for a text and whether it is installed. Main thread only.
#pragma once

#include <memory>

namespace bv {

class Bridge;
class CommandPanel;

// "fonts:list", "fonts:file", "fonts:covers" and "fonts:check", in the command table's order.
void registerFontsCommands(Bridge& bridge, std::shared_ptr<CommandPanel> panel);

}  // namespace bv
