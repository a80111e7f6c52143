// Whole-file reads. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bv {

// The file's bytes; absent when it cannot be opened or read to the end.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace bv
