// Where the system's files go and what they are called: the temporary and kept folders, safe
// and free file names, the inside test for page-supplied paths, and SRT text.
// Stateless apart from the test roots; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::Files {

// The "Brelvo" folder in the system's temporary directory, created if missing (a failure to
// create it is left to the caller's own write). Throws std::filesystem::filesystem_error when
// the system's temporary directory is refused as not private to the user.
std::filesystem::path temp();
// "Movies/Brelvo" under the real home, created if missing; creation failures are ignored.
std::filesystem::path kept();
// The home directory from the user database, else the process's own home.
std::filesystem::path realHome();
// Empties the temporary folder. Never follows a symbolic link; failures leave entries behind.
void clearTemp();

// An editor-supplied title made usable as one file name, at most 80 characters and never more
// bytes than a file name holds.
std::string safeName(std::optional<std::string_view> name, std::string_view fallback = "Brelvo");
// before + stem + after as one file name: the stem cut at a character boundary so that the
// whole fits the file system's limit on a name (NAME_MAX bytes); before and after stay whole.
std::string fittedName(std::string_view before, std::string_view stem, std::string_view after);
// folder/base.ext, or folder/"base n.ext" with the smallest n from 2 whose path is free.
// Always an entry of the folder itself: a slash or NUL in base or ext becomes a space, and
// "." and ".." count as taken. The base gives way to what follows it (fittedName).
std::filesystem::path unique(const std::filesystem::path& folder, std::string_view base,
                             std::string_view ext);
// Whether the candidate, dot segments resolved, lies below the folder (never the folder itself).
bool inside(const std::filesystem::path& folder, const std::filesystem::path& candidate);

struct Cue {
  double start = 0;
  double end = 0;
  std::string text;
};
// The SRT document of the cues, numbered from 1. No text can end its cue or start another:
// blank lines and NULs in it are dropped, and "-->" in it is written with an invisible joiner.
std::string srt(const std::vector<Cue>& cues);
// "HH:MM:SS,mmm" for a time in seconds; negative and NaN times are 0, hours may pass 99.
std::string stamp(double seconds);

// Where temp() and kept() are made. Tests point both at temporary folders so nothing is
// written into the real home; std::nullopt goes back to the system's.
struct Roots {
  std::filesystem::path systemTemp;
  std::filesystem::path realHome;
};
void overrideRoots(std::optional<Roots> roots);

}  // namespace bv::Files
