// Finds the local file a clip's media names (its file URL text or its bookmark) and, when none
// can be read, says why in a sentence for the editor. Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bv::MediaAccess {

// The first readable file among: the file URL src itself, the bookmark, and src's path
// percent-decoded once more (for URL text that was encoded twice). Never throws.
std::optional<std::filesystem::path> resolve(const std::optional<std::string>& src,
                                             const std::optional<std::string>& bookmark);

// Why resolve() found nothing for src: the message of the caller's "NO_MEDIA" error.
std::string problem(const std::optional<std::string>& src);

}  // namespace bv::MediaAccess
