// The user's real home and the system's private temporary directory. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace bv {

// The home directory from the user database (getpwuid_r), which a sandboxed process's HOME
// may not be; absent when the database has no entry.
std::optional<std::filesystem::path> userDatabaseHome();

// The user database's home, else the process's own (HOME, as GLib reads it).
std::filesystem::path userHome();

// The path as a standardised file URL gives it: absolute, dot segments resolved, no trailing
// slash. Lexical only: links are not resolved. Empty when no absolute form can be made.
std::filesystem::path standardisedPath(const std::filesystem::path& path);

// The user's private temporary directory: $TMPDIR when set, else /tmp/brelvo-<uid>, created
// with mode 0700. Throws std::filesystem::filesystem_error when the folder is not a real
// directory owned by the user (a link, someone else's, or not a directory).
std::filesystem::path systemTempDir();

}  // namespace bv
