// How every media step opens what it reads: as a file that media_file.h allows, through the
// library's file scheme only, so no name is ever taken for an address. Any thread.
#pragma once

#include <filesystem>

#include "media/av_handles.h"

namespace bv::Media {

// The file's container opened and its tracks read; whatever the file names (a playlist's
// parts) is held to the same rule, and what a format would open in a context of its own (a
// list's entries) is refused. Anything but a readable file is refused before anything is
// opened. Throws MediaError "Cannot open "<name>": <why>", or the library's error reading it.
av::InputPtr openInput(const std::filesystem::path& file);

}  // namespace bv::Media
