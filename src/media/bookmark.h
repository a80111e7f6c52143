// File bookmarks of our own format: an opaque base64 text that names a local file and resolves
// to its path without prompting the editor or mounting anything. Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bv::Bookmark {

// The base64 text of a bookmark for path (made absolute, not required to exist).
std::string make(const std::filesystem::path& path);

// The path a bookmark names. Characters outside the base64 alphabet (line breaks and the like)
// are ignored; anything that is not one of our bookmarks (a text holding a NUL among them) gives
// nothing.
std::optional<std::filesystem::path> resolve(std::string_view base64);

}  // namespace bv::Bookmark
