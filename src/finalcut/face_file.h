// One face of a font collection as a font file of its own in the temporary folder, for handing
// to the page. Keeps no state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace bv {

// "brelvo-face-" + the PostScript name with every "/" as "-" + ".otf".
std::string faceFileName(std::string_view postscript);

// The file to hand over for the face at `index` of `file`: the file itself when it is no
// collection; otherwise the face written as a standalone font file in the temporary folder, or
// the one an earlier call wrote there when it is still well formed. Never fails: when the face
// cannot be cut out or written, the collection's own path comes back.
std::filesystem::path faceFile(const std::filesystem::path& file, std::uint32_t index,
                               std::string_view postscript);

}  // namespace bv
