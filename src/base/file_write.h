// Writing files so that nobody ever sees half of one: whole writes, files written aside in the
// folder they end up in, and moves that never replace what another writer put there.
// Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace bv {

// Writes all of bytes to fd, retrying short and interrupted writes; false with errno set when
// the disk refuses.
bool writeAll(int fd, std::string_view bytes);

// A new file in folder (name: prefix followed by a random tail) holding bytes, flushed to disk
// and closed. Its mode is mode when given, else what the umask makes of 0666. Absent, with
// errno set and nothing left behind, when any step fails.
std::optional<std::filesystem::path> writeAside(const std::filesystem::path& folder,
                                                std::string_view prefix, std::string_view bytes,
                                                std::optional<mode_t> mode);

// Renames from to to unless to exists. 0 on success, else the errno: EEXIST when the name was
// taken. On a file system with neither no-replace renames nor hard links it falls back to the
// plain rename.
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces target (or creates it) with bytes through a file written aside in the same folder,
// so readers see the old content or the new, never part. False, with target untouched and no
// aside file left, when any step fails.
bool replaceFile(const std::filesystem::path& target, std::string_view bytes,
                 std::optional<mode_t> mode);

}  // namespace bv
