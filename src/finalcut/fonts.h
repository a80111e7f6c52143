// The installed fonts as the page's font commands see them: the listing of every face, the face
// that answers a name, whether a face is installed, whether it has glyphs for a text, and the file
// to hand over for it. A face is named by family, style and PostScript name, each optional; an
// empty name counts as absent. Stateless; any thread: each call holds a reference to the
// configuration it reads, so a reload meanwhile frees nothing under it.
#pragma once

#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv::Fonts {

struct Entry {
  std::string family;
  std::string style;
  std::string postscript;
  std::optional<std::filesystem::path> file;
  std::uint32_t index = 0;
};

struct Name {
  std::optional<std::string> family;
  std::optional<std::string> style;
  std::optional<std::string> postscript;
};

struct Coverage {
  bool installed = false;
  // Absent when no face was found.
  std::optional<bool> covers;
};

// Every face once per PostScript name (the first listed wins), none whose name starts with ".",
// sorted by family (case ignored) and then by style.
std::vector<Entry> list(FcConfig* config = nullptr);
// The listing's order: families that differ beyond case in the user's language's order with case
// ignored, faces of one family by style (upper case first); a stable sort.
void sortListing(std::vector<Entry>& entries);
// The face that answers the name, or nothing: a face that only stands in for it is no answer.
std::optional<Entry> matched(const Name& name, FcConfig* config = nullptr);
// A face of this PostScript name exists, or else the family has a member of this style (any
// member when no style is named).
bool installed(const Name& name, FcConfig* config = nullptr);
// Whether the matched face, or its file's face of the named style, has a glyph for every code
// point of the UTF-8 text.
Coverage covers(const Name& name, const std::string& text, FcConfig* config = nullptr);
// The file to hand over for the face, a face of a collection cut out into a file of its own;
// nothing when the face is not installed.
std::optional<std::filesystem::path> faceFile(const Name& name, FcConfig* config = nullptr);

}  // namespace bv::Fonts
