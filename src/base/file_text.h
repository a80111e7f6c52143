// Whole-file reads. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bv {

// The file's bytes; absent when it cannot be opened or read to the end.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// The same for a file from outside that must stay small: absent as well when it is not a regular
// file (a folder, a pipe, a device) or holds more than maxBytes. Reads at most maxBytes plus one
// chunk, whatever size the file claims, and never waits for a writer.
std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                         std::uintmax_t maxBytes);

}  // namespace bv
