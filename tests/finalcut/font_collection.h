// Font collections assembled in the test from the installed single-face fonts. Any thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_text.h"
#include "finalcut/sfnt.h"

namespace bv::test {

inline const std::filesystem::path kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const std::filesystem::path kLatoBold = "/usr/share/fonts/truetype/lato/Lato-Bold.ttf";
inline const std::filesystem::path kBebasNeue =
    "/usr/share/fonts/opentype/bebas-neue/BebasNeue-Regular.otf";

inline void appendBig(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(value >> shift));
  }
}

// The tables of an installed single-face font, in its directory's order.
inline std::vector<Sfnt::Table> fontTables(const std::filesystem::path& font) {
  std::optional<std::string> bytes = readWholeFile(font);
  if (!bytes) ADD_FAILURE() << "cannot read " << font;
  std::optional<std::vector<Sfnt::Table>> tables = Sfnt::standaloneFace(bytes.value_or(""));
  if (!tables) ADD_FAILURE() << "not a font: " << font;
  return tables.value_or(std::vector<Sfnt::Table>{});
}

// A "ttcf" file holding the faces: its header and offsets, then every face's directory, then
// every table's bytes, each at a multiple of 4. Each face keeps its kind of outlines; the search
// fields are left zero, as no reader of a collection needs them.
inline std::string collection(const std::vector<std::vector<Sfnt::Table>>& faces) {
  std::string head = "ttcf";
  appendBig(head, 0x00010000, 4);
  appendBig(head, static_cast<std::uint32_t>(faces.size()), 4);
  std::uint32_t directories = 12 + 4 * static_cast<std::uint32_t>(faces.size());
  std::uint32_t data = directories;
  for (const auto& face : faces) data += 12 + 16 * static_cast<std::uint32_t>(face.size());
  std::string dirs;
  std::string tables;
  for (const auto& face : faces) {
    appendBig(head, directories + static_cast<std::uint32_t>(dirs.size()), 4);
    const bool cff = std::any_of(face.begin(), face.end(), [](const Sfnt::Table& table) {
      return table.tag == Sfnt::tag("CFF ");
    });
    appendBig(dirs, cff ? Sfnt::tag("OTTO") : 0x00010000, 4);
    appendBig(dirs, static_cast<std::uint32_t>(face.size()), 2);
    appendBig(dirs, 0, 6);
    for (const Sfnt::Table& table : face) {
      appendBig(dirs, table.tag, 4);
      appendBig(dirs, Sfnt::checksum(table.bytes), 4);
      appendBig(dirs, data + static_cast<std::uint32_t>(tables.size()), 4);
      appendBig(dirs, static_cast<std::uint32_t>(table.bytes.size()), 4);
      tables += table.bytes;
      tables.append((4 - tables.size() % 4) % 4, '\0');
    }
  }
  return head + dirs + tables;
}

}  // namespace bv::test
