/*
 * Reads one face's tables out of a standalone font file or a collection, and writes a list of
 * tables as a standalone file of its own. Both readers end in readDirectory, which checks each
 * count, offset and length against the bytes before any table is copied. write sorts the tables
 * and lays out header, records and padded table data in that order. isWritten reads a standalone
 * file and writes its tables again, so a file passes only when it comes back byte for byte.
 */
#include "finalcut/sfnt.h"

#include <algorithm>
#include <fstream>

namespace bv::Sfnt {
namespace {

constexpr std::uint64_t kHeaderSize = 12;
constexpr std::uint64_t kRecordSize = 16;
constexpr std::uint64_t kCollectionHeaderSize = 12;
// With 4096 tables the header's 16 × power would be 16 × 4096 = 65536, past a 16-bit field; at
// 4095 it is 16 × 2048 = 32768.
constexpr std::size_t kMostTables = 4095;
// Offsets and lengths are written as 32-bit numbers, so the whole file may not pass 2^32 bytes.
constexpr std::uint64_t kLargestFile = std::uint64_t{1} << 32;

// No bounds check here: callers first prove with fits that the four bytes exist.
std::uint32_t read32(std::string_view bytes, std::uint64_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

std::uint16_t read16(std::string_view bytes, std::uint64_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

void put32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// Written as a subtraction after at <= size so that at + length can never wrap.
bool fits(std::string_view bytes, std::uint64_t at, std::uint64_t length) {
  return at <= bytes.size() && length <= bytes.size() - at;
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
std::uint64_t padded(std::uint64_t length) { return (length + 3) & ~std::uint64_t{3}; }

// One face's tables from the directory at `at`. A face's tables never overlap, so tables that
// add up to more than the whole file are refused before anything is copied.
std::optional<std::vector<Table>> readDirectory(std::string_view file, std::uint64_t at) {
  if (!fits(file, at, kHeaderSize)) return std::nullopt;
  // The table count sits 4 bytes into the directory, after the 32-bit version.
  const std::uint16_t count = read16(file, at + 4);
  const std::uint64_t records = at + kHeaderSize;
  // At most 16 × 65535 bytes of records, so the product cannot overflow.
  if (!fits(file, records, kRecordSize * count)) return std::nullopt;
  std::uint64_t total = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t record = records + kRecordSize * i;
    const std::uint32_t offset = read32(file, record + 8);
    const std::uint32_t length = read32(file, record + 12);
    if (!fits(file, offset, length)) return std::nullopt;
    total += length;
  }
  // Each table fitting on its own is not enough; this sum bounds what the copies below allocate.
  if (total > file.size()) return std::nullopt;
  std::vector<Table> tables;
  tables.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t record = records + kRecordSize * i;
    tables.push_back(
        Table{read32(file, record),
              std::string(file.substr(read32(file, record + 8), read32(file, record + 12)))});
  }
  return tables;
}

bool isCff(std::uint32_t t) { return t == tag("CFF ") || t == tag("CFF2"); }

}  // namespace

std::uint32_t checksum(std::string_view bytes) {
  std::uint32_t sum = 0;
  std::size_t at = 0;
  for (; at + 4 <= bytes.size(); at += 4) sum += read32(bytes, at);
  // Trailing bytes fill the high end of a zeroed word: one last byte 0x01 adds 0x01000000.
  if (at < bytes.size()) {
    char last[4] = {0, 0, 0, 0};
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), last);
    sum += read32(std::string_view(last, 4), 0);
  }
  return sum;
}

bool isCollection(std::string_view file) { return file.substr(0, 4) == "ttcf"; }

bool isCollection(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char start[4];
  if (!in.read(start, sizeof start)) return false;
  return isCollection(std::string_view(start, sizeof start));
}

std::optional<std::vector<Table>> collectionFace(std::string_view file, std::uint32_t index) {
  if (!fits(file, 0, kCollectionHeaderSize) || !isCollection(file)) return std::nullopt;
  // The face count follows the tag and the version; the face offsets start at byte 12.
  const std::uint32_t faces = read32(file, 8);
  // A count of up to 2^32 − 1 times 4 fits in 64 bits, so a huge count is refused here, not
  // wrapped.
  if (!fits(file, kCollectionHeaderSize, std::uint64_t{4} * faces)) return std::nullopt;
  if (index >= faces) return std::nullopt;
  return readDirectory(file, read32(file, kCollectionHeaderSize + std::uint64_t{4} * index));
}

std::optional<std::vector<Table>> standaloneFace(std::string_view file) {
  if (isCollection(file)) return std::nullopt;
  return readDirectory(file, 0);
}

std::optional<std::string> write(std::vector<Table> tables) {
  const std::size_t count = tables.size();
  if (count == 0 || count > kMostTables) return std::nullopt;
  std::stable_sort(tables.begin(), tables.end(),
                   [](const Table& a, const Table& b) { return a.tag < b.tag; });
  std::uint64_t size = kHeaderSize + kRecordSize * count;
  for (const Table& table : tables) size += padded(table.bytes.size());
  if (size > kLargestFile) return std::nullopt;

  // power becomes the largest power of two not above count and selector its log2: 5 tables give
  // power 4, selector 2, fields 64 and 16.
  std::size_t power = 1;
  std::uint16_t selector = 0;
  while (power * 2 <= count) {
    power *= 2;
    ++selector;
  }
  const bool cff = std::any_of(tables.begin(), tables.end(),
                               [](const Table& table) { return isCff(table.tag); });
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  put32(out, cff ? tag("OTTO") : 0x00010000u);
  put16(out, static_cast<std::uint16_t>(count));
  put16(out, static_cast<std::uint16_t>(16 * power));
  put16(out, selector);
  put16(out, static_cast<std::uint16_t>(16 * (count - power)));
  // The first table starts right after the header and the records.
  std::uint64_t offset = kHeaderSize + kRecordSize * count;
  for (const Table& table : tables) {
    put32(out, table.tag);
    put32(out, checksum(table.bytes));
    put32(out, static_cast<std::uint32_t>(offset));
    put32(out, static_cast<std::uint32_t>(table.bytes.size()));
    offset += padded(table.bytes.size());
  }
  for (const Table& table : tables) {
    out += table.bytes;
    out.append(padded(table.bytes.size()) - table.bytes.size(), '\0');
  }
  return out;
}

bool isWritten(std::string_view file) {
  std::optional<std::vector<Table>> tables = standaloneFace(file);
  if (!tables) return false;
  std::optional<std::string> again = write(std::move(*tables));
  // An unsorted directory, stale checksum or different padding makes the bytes differ, and the
  // file fails.
  return again && *again == file;
}

}  // namespace bv::Sfnt
