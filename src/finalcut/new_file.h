// Saving a finished document under a free name in a folder the editor keeps: written aside,
// then moved to the first free name, never over a file someone else put there. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace bv::Files {

// Writes bytes to folder/base.ext, or the next free "base n.ext" (Files::unique), and returns
// that path. The file is made with the usual mode, so the umask decides who may read it.
// Throws std::filesystem::filesystem_error with the system's error when a step fails; nothing
// of the write is left behind then.
std::filesystem::path writeNew(const std::filesystem::path& folder, std::string_view base,
                               std::string_view ext, std::string_view bytes);

}  // namespace bv::Files
