// The standalone font file ("sfnt") and the font collection ("ttcf") as bytes: reading one face's
// tables out of a collection, and writing tables as a file of their own. Every offset, length and
// count read from a file is checked against the file's size before it is used. Stateless; any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::Sfnt {

struct Table {
  std::uint32_t tag = 0;
  std::string bytes;
};

// The tag's four characters read big-endian: "head" is 0x68656164.
constexpr std::uint32_t tag(const char (&text)[5]) {
  return (std::uint32_t{static_cast<unsigned char>(text[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(text[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(text[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(text[3])};
}

// The sum of the bytes as big-endian 32-bit words, the last one completed with zero bytes on the
// right, wrapping at 2^32.
std::uint32_t checksum(std::string_view bytes);

// Whether the bytes start with "ttcf".
bool isCollection(std::string_view file);
// The same for a file: one that cannot be opened or holds fewer than 4 bytes is no collection.
bool isCollection(const std::filesystem::path& file);

// The tables of the collection's face at `index`, in the order of its directory; absent when the
// bytes are no collection, the index is past its faces, or any count, offset or length points
// outside the bytes.
std::optional<std::vector<Table>> collectionFace(std::string_view file, std::uint32_t index);

// The tables of a standalone font file, in the order of its directory; absent on the same
// grounds as for a collection's face.
std::optional<std::vector<Table>> standaloneFace(std::string_view file);

// A standalone font file of the tables, sorted by tag (stable), each table padded to 4 bytes, with
// exact checksums and search fields; its version is "OTTO" when a table is "CFF " or "CFF2".
// Absent for no tables, more than 4095, or a file that would pass 4 GiB.
std::optional<std::string> write(std::vector<Table> tables);

// Whether the bytes are exactly what `write` makes of their own tables.
bool isWritten(std::string_view file);

}  // namespace bv::Sfnt
