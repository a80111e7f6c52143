// Reads values out of property list files, XML or binary, with libplist. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bv {

// The string under key in the file's top-level dictionary; absent when the file is missing,
// unreadable, too large to be a plausible property list, not a property list, or holds no
// such string.
std::optional<std::string> plistString(const std::filesystem::path& file, const std::string& key);

}  // namespace bv
