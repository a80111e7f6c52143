// What every media step may read: a regular local file, never an address, a pipe or a device, so
// a name from the page can neither reach the network nor hold a thread waiting for a writer.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bv::Media {

// Why the file cannot be read as media, in the system's words ("No such file or directory",
// "Not a regular file"); nothing for a regular file (a link followed) this process may read.
// Never waits.
std::optional<std::string> unreadableBecause(const std::filesystem::path& file);

inline bool readableFile(const std::filesystem::path& file) { return !unreadableBecause(file); }

}  // namespace bv::Media
