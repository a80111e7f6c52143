// The user's real home and the system's private temporary directory. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace bv {

// The home directory from the user database (getpwuid_r), which a sandboxed process's HOME
// may not be; absent when the database has no entry.
std::optional<std::filesystem::path> userDatabaseHome();

// The user's private temporary directory: $TMPDIR when set, else /tmp/brelvo-<uid>, created
// with mode 0700. Throws std::filesystem::filesystem_error when the folder is not a real
// directory owned by the user (a link, someone else's, or not a directory).
std::filesystem::path systemTempDir();

}  // namespace bv
