/*
 * Tests the sfnt writer and the collection reader. Checksum sums big-endian words. Write builds a
 * directory with tags in sorted order, padded data and the binary-search fields, and isWritten
 * accepts exactly what write produced. collectionFace pulls one face's tables out of a collection
 * built by test helpers, and must refuse collections whose counts, offsets or lengths have been
 * spoilt. Extracted faces are written back out and loaded with FreeType to show they still work as
 * fonts. The big32, big16 and putBig32 helpers read and patch big-endian fields at byte offsets,
 * so tests can inspect or corrupt headers directly.
 */
#include "finalcut/sfnt.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "base/unique_handle.h"
#include "font_collection.h"
#include "support/table/row_name.h"

namespace bv {
namespace {
using Sfnt::Table;
using Sfnt::tag;
using test::appendBig;
using test::rowName;

// Reads four bytes at `at` as a big-endian unsigned number; for example bytes 00 01 00 00 give
// 0x00010000. Each access goes through at(), so a file too short for the field throws
// std::out_of_range and fails the test instead of reading past the string.
std::uint32_t big32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes.at(at))} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes.at(at + 1))} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes.at(at + 2))} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes.at(at + 3))};
}

std::uint16_t big16(const std::string& bytes, std::size_t at) {
  // Reads a whole 32-bit word and keeps its top half, so four bytes must exist from `at`, not just
  // two.
  return static_cast<std::uint16_t>(big32(bytes, at) >> 16);
}

// Encodes value as a 4-byte word with appendBig and writes it over the bytes at [at, at + 4),
// leaving the string's other bytes in place.
void putBig32(std::string& bytes, std::size_t at, std::uint32_t value) {
  std::string word;
  appendBig(word, value, 4);
  bytes.replace(at, 4, word);
}

// --- checksum

struct ChecksumCase {
  // Row label, handed to rowName to name the instance.
  std::string name;
  std::string bytes;
  std::uint32_t sum;
};

class ChecksumTest : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumTest, SumsBigEndianWords) {
  EXPECT_EQ(Sfnt::checksum(GetParam().bytes), GetParam().sum);
}

// A short tail is padded with zero bytes on the right: 0x00000001 + 0x07000000 = 0x07000001. The
// sum keeps only 32 bits: 0xFFFFFFFF + 2 = 0x100000001, which leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Words, ChecksumTest,
    ::testing::Values(
        ChecksumCase{"empty", "", 0},
        ChecksumCase{"one_word", std::string("\x00\x00\x01\x02", 4), 0x0102},
        ChecksumCase{"two_words", std::string("\x01\x00\x00\x00\x00\x00\x00\x05", 8), 0x01000005},
        ChecksumCase{"fifth_byte_is_high_byte", std::string("\x00\x00\x00\x01\x07", 5), 0x07000001},
        ChecksumCase{"three_bytes_padded_right", "\x01\x02\x03", 0x01020300},
        ChecksumCase{"wraps_at_2_32", std::string("\xff\xff\xff\xff\x00\x00\x00\x02", 8), 1}),
    rowName<ChecksumCase>);

// --- the written file's directory

struct SearchCase {
  std::string name;
  std::size_t tables;
  std::uint16_t searchRange;
  std::uint16_t entrySelector;
  std::uint16_t rangeShift;
};

class SearchFieldsTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchFieldsTest, FollowTheLargestPowerOfTwo) {
  std::vector<Table> tables;
  // Distinct consecutive tags, already ascending, each with one byte of data.
  for (std::size_t i = 0; i < GetParam().tables; ++i) {
    tables.push_back(Table{static_cast<std::uint32_t>(0x61616100 + i), "x"});
  }
  std::optional<std::string> file = Sfnt::write(tables);
  ASSERT_TRUE(file);
  // Offsets 4, 6, 8 and 10 hold the table count, searchRange, entrySelector and rangeShift. Seven
  // tables: the largest power of two not above 7 is 4, so searchRange = 4 * 16 = 64, entrySelector
  // = log2(4) = 2, rangeShift = 7 * 16 - 64 = 48. With 4095 tables: 2048 * 16 = 32768,
  // entrySelector 11, rangeShift 65520 - 32768 = 32752.
  EXPECT_EQ(big16(*file, 4), GetParam().tables);
  EXPECT_EQ(big16(*file, 6), GetParam().searchRange);
  EXPECT_EQ(big16(*file, 8), GetParam().entrySelector);
  EXPECT_EQ(big16(*file, 10), GetParam().rangeShift);
  // A 12-byte header, plus a 16-byte record per table, plus "x" padded to 4 bytes per table.
  EXPECT_EQ(file->size(), 12 + 20 * GetParam().tables);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, SearchFieldsTest,
    ::testing::Values(SearchCase{"one", 1, 16, 0, 0}, SearchCase{"two", 2, 32, 1, 0},
                      SearchCase{"three", 3, 32, 1, 16}, SearchCase{"seven", 7, 64, 2, 48},
                      SearchCase{"eleven", 11, 128, 3, 48}, SearchCase{"sixteen", 16, 256, 4, 0},
                      SearchCase{"most", 4095, 32768, 11, 32752}),
    rowName<SearchCase>);

TEST(SfntWrite, OneTableStartsAfterItsRecord) {
  std::optional<std::string> file = Sfnt::write({Table{tag("head"), "abcd"}});
  ASSERT_TRUE(file);
  // Offset 0 holds the version and offset 12 holds the first record: tag, checksum, offset,
  // length. The data offset is 28 = 12 header + 16 record.
  EXPECT_EQ(big32(*file, 0), 0x00010000u);
  EXPECT_EQ(big32(*file, 12), tag("head"));
  EXPECT_EQ(big32(*file, 16), Sfnt::checksum("abcd"));
  EXPECT_EQ(big32(*file, 20), 28u);
  EXPECT_EQ(big32(*file, 24), 4u);
  EXPECT_EQ(file->substr(28), "abcd");
}

TEST(SfntWrite, SortsByTagAndPadsEachTableToFourBytes) {
  // Tags compare as unsigned numbers: upper case sorts before lower case, and 0xC0 after both.
  std::optional<std::string> file =
      Sfnt::write({Table{tag("glyf"), "12345"}, Table{0xC0616161, "z"}, Table{tag("OS/2"), "ab"}});
  ASSERT_TRUE(file);
  EXPECT_EQ(big32(*file, 12), tag("OS/2"));
  EXPECT_EQ(big32(*file, 28), tag("glyf"));
  EXPECT_EQ(big32(*file, 44), 0xC0616161u);
  // Data starts after the 12-byte header and three 16-byte records, at 60.
  const std::size_t data = 12 + 3 * 16;
  EXPECT_EQ(big32(*file, 12 + 8), data);
  // "ab" takes 4 bytes once padded, so glyf starts at data + 4. Its 5 bytes pad to 8, so the third
  // table starts at data + 12. The recorded length stays 5, not 8.
  EXPECT_EQ(big32(*file, 28 + 8), data + 4);
  EXPECT_EQ(big32(*file, 28 + 12), 5u);
  // The checksum covers the padded words "1234" and "5\0\0\0".
  EXPECT_EQ(big32(*file, 28 + 4), 0x31323334u + 0x35000000u);
  EXPECT_EQ(big32(*file, 44 + 8), data + 4 + 8);
  EXPECT_EQ(file->substr(data), std::string("ab\0\0"
                                            "12345\0\0\0"
                                            "z\0\0\0",
                                            16));
}

// Tables sharing a tag keep their input order ("a" before "b"), so the sort must be stable. Both
// cmap tables still come before name.
TEST(SfntWrite, KeepsTheOrderOfTablesWithOneTag) {
  std::optional<std::string> file =
      Sfnt::write({Table{tag("name"), "second"}, Table{tag("cmap"), "a"}, Table{tag("cmap"), "b"}});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->substr(12 + 3 * 16, 8), std::string("a\0\0\0b\0\0\0", 8));
}

struct VersionCase {
  std::string name;
  std::vector<Table> tables;
  std::uint32_t version;
};

class SfntVersionTest : public ::testing::TestWithParam<VersionCase> {};

// The version is OTTO only for the exact tags "CFF " and "CFF2"; "CFFX" keeps 0x00010000 like a
// TrueType font.
TEST_P(SfntVersionTest, IsOttoForCompactOutlines) {
  std::optional<std::string> file = Sfnt::write(GetParam().tables);
  ASSERT_TRUE(file);
  EXPECT_EQ(big32(*file, 0), GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, SfntVersionTest,
    ::testing::Values(
        VersionCase{"truetype", {Table{tag("glyf"), "g"}, Table{tag("head"), "h"}}, 0x00010000},
        VersionCase{"cff", {Table{tag("head"), "h"}, Table{tag("CFF "), "c"}}, tag("OTTO")},
        VersionCase{"cff2", {Table{tag("CFF2"), "c"}}, tag("OTTO")},
        VersionCase{"cff_without_space", {Table{tag("CFFX"), "c"}}, 0x00010000}),
    rowName<VersionCase>);

// Accepted counts go up to 4095. At 4096 tables searchRange would be 4096 * 16 = 65536, which a
// 16-bit field cannot hold.
TEST(SfntWrite, RefusesNoTablesAndMoreThanTheDirectoryHolds) {
  EXPECT_FALSE(Sfnt::write({}));
  EXPECT_FALSE(Sfnt::write(std::vector<Table>(4096, Table{tag("xxxx"), ""})));
}

TEST(SfntWrite, WhatItWritesIsWritten) {
  std::optional<std::string> file = Sfnt::write({Table{tag("abcd"), "12345"}});
  ASSERT_TRUE(file);
  // Offset 16 is the first record's checksum. Damaging it, a padding byte or the length makes the
  // file no longer count as written.
  EXPECT_TRUE(Sfnt::isWritten(*file));
  std::string stale = *file;
  stale[file->size() - 1] = 'x';  // a padding byte that is not zero
  EXPECT_FALSE(Sfnt::isWritten(stale));
  std::string wrongSum = *file;
  putBig32(wrongSum, 16, 0);
  EXPECT_FALSE(Sfnt::isWritten(wrongSum));
  EXPECT_FALSE(Sfnt::isWritten(file->substr(0, file->size() - 1)));
  EXPECT_FALSE(Sfnt::isWritten(""));
}

// --- faces of real collections

using Library = UniqueHandle<FT_LibraryRec_, FT_Done_FreeType>;
using Face = UniqueHandle<FT_FaceRec_, FT_Done_Face>;

// The defaults (empty name, false, 0) are what a failed load returns, so a font FreeType can't
// open fails every expectation.
struct FaceLook {
  std::string postscript;
  bool scalable = false;
  bool hasGlyphForA = false;
  long faces = 0;
};

// What FreeType makes of a standalone font file.
FaceLook look(const std::string& file) {
  FT_Library raw = nullptr;
  if (FT_Init_FreeType(&raw) != 0) return {};
  // The library is declared before the face, so the face is destroyed first, on every return path.
  Library library(raw);
  FT_Face face = nullptr;
  // FT_New_Memory_Face reads from the caller's buffer rather than a copy, so `file` must outlive
  // the face. It does, because the face is released before look returns.
  if (FT_New_Memory_Face(library.get(), reinterpret_cast<const FT_Byte*>(file.data()),
                         static_cast<FT_Long>(file.size()), 0, &face) != 0) {
    return {};
  }
  Face owned(face);
  // The PostScript name can be null; it becomes "" so the comparison fails rather than crashes.
  const char* name = FT_Get_Postscript_Name(face);
  // num_faces counts the faces in the file; a standalone font written from one face should report
  // 1.
  return FaceLook{name ? name : "", FT_IS_SCALABLE(face) != 0, FT_Get_Char_Index(face, 'A') != 0,
                  face->num_faces};
}

struct ExtractCase {
  std::string name;
  std::filesystem::path font;
  std::uint32_t version;
  std::string postscript;
};

class CollectionFaceTest : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(CollectionFaceTest, EachFaceComesOutAsTheFontItCameFrom) {
  const std::vector<std::filesystem::path> fonts = {test::kDejaVuSans, test::kBebasNeue,
                                                    test::kLatoBold};
  std::vector<std::vector<Table>> faces;
  // The collection holds the three fonts in this order, and index is the parameter font's place in
  // it.
  for (const auto& font : fonts) faces.push_back(test::fontTables(font));
  const std::string ttc = test::collection(faces);
  const std::size_t index = static_cast<std::size_t>(
      std::find(fonts.begin(), fonts.end(), GetParam().font) - fonts.begin());

  std::optional<std::vector<Table>> tables =
      Sfnt::collectionFace(ttc, static_cast<std::uint32_t>(index));
  ASSERT_TRUE(tables);
  // The face's tables come back in the same order, with the same bytes that fontTables gave for
  // that font.
  ASSERT_EQ(tables->size(), faces[index].size());
  for (std::size_t i = 0; i < tables->size(); ++i) {
    EXPECT_EQ((*tables)[i].tag, faces[index][i].tag);
    EXPECT_EQ((*tables)[i].bytes, faces[index][i].bytes);
  }
  // Writing the face back out must give the matching version, and a font FreeType loads with its
  // name and a glyph for 'A'.
  std::optional<std::string> file = Sfnt::write(std::move(*tables));
  ASSERT_TRUE(file);
  EXPECT_EQ(big32(*file, 0), GetParam().version);
  FaceLook face = look(*file);
  EXPECT_EQ(face.postscript, GetParam().postscript);
  EXPECT_TRUE(face.scalable);
  EXPECT_TRUE(face.hasGlyphForA);
  EXPECT_EQ(face.faces, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faces, CollectionFaceTest,
    ::testing::Values(ExtractCase{"truetype_first", test::kDejaVuSans, 0x00010000, "DejaVuSans"},
                      ExtractCase{"cff_middle", test::kBebasNeue, tag("OTTO"), "BebasNeueRegular"},
                      ExtractCase{"truetype_last", test::kLatoBold, 0x00010000, "Lato-Bold"}),
    rowName<ExtractCase>);

// --- hostile collections

// A small collection of two faces: "aaaa" and "bbbb" in the first, "cccc" in the second.
std::string smallCollection() {
  // The first face has two tables: an 8-byte one and a 3-byte one that pads to 4. The second face
  // has one 2-byte table.
  return test::collection(
      {{Table{tag("aaaa"), "12345678"}, Table{tag("bbbb"), "xyz"}}, {Table{tag("cccc"), "cc"}}});
}

// The first face's directory is taken to follow the 12-byte collection header and two 4-byte face
// offsets, at 20. Its first table record follows that directory's own 12-byte header, at 32.
constexpr std::size_t kFirstDirectory = 12 + 2 * 4;
constexpr std::size_t kFirstRecord = kFirstDirectory + 12;

struct HostileCase {
  std::string name;
  std::function<void(std::string&)> spoil;
  // The face requested after spoiling; most cases ask for face 0.
  std::uint32_t index = 0;
};

class HostileCollectionTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCollectionTest, IsRefused) {
  std::string ttc = smallCollection();
  // Both faces read before spoiling, so each refusal comes from the spoil alone.
  ASSERT_TRUE(Sfnt::collectionFace(ttc, 0));
  ASSERT_TRUE(Sfnt::collectionFace(ttc, 1));
  GetParam().spoil(ttc);
  // A copy of exactly the file's size, so a read past its end is a fault the sanitizers see.
  std::unique_ptr<char[]> exact(new char[ttc.size()]);
  std::copy(ttc.begin(), ttc.end(), exact.get());
  EXPECT_FALSE(Sfnt::collectionFace(std::string_view(exact.get(), ttc.size()), GetParam().index));
}

// Offset 8 is the face count, and offsets 12 and 16 are the two face offsets. "offsets_cut" stops
// at 17, inside the second face offset. "directory_cut" stops one byte short of the first
// directory's 12-byte header. "records_cut" ends 20 bytes into the records, past the first 16-byte
// record but inside the second. "huge_table_count" writes a 32-bit word at directory + 4, setting
// the 16-bit table count to 0xFFFF and searchRange to 0.
INSTANTIATE_TEST_SUITE_P(
    Spoilt, HostileCollectionTest,
    ::testing::Values(
        HostileCase{"empty", [](std::string& f) { f.clear(); }},
        HostileCase{"tag_only", [](std::string& f) { f.resize(4); }},
        HostileCase{"header_cut", [](std::string& f) { f.resize(11); }},
        HostileCase{"offsets_cut", [](std::string& f) { f.resize(17); }},
        HostileCase{"directory_cut", [](std::string& f) { f.resize(kFirstDirectory + 11); }},
        HostileCase{"records_cut", [](std::string& f) { f.resize(kFirstRecord + 20); }},
        HostileCase{"tables_cut", [](std::string& f) { f.resize(f.size() - 9); }},
        HostileCase{"not_a_collection", [](std::string& f) { f[0] = 'x'; }},
        HostileCase{"single_face_font", [](std::string& f) { putBig32(f, 0, 0x00010000); }},
        HostileCase{"index_past_faces", [](std::string&) {}, 2},
        HostileCase{"huge_face_count", [](std::string& f) { putBig32(f, 8, 0xFFFFFFFF); }},
        HostileCase{"face_count_past_end",
                    [](std::string& f) { putBig32(f, 8, static_cast<std::uint32_t>(f.size())); }},
        HostileCase{"face_offset_past_end",
                    [](std::string& f) { putBig32(f, 12, static_cast<std::uint32_t>(f.size())); }},
        HostileCase{"face_offset_huge", [](std::string& f) { putBig32(f, 12, 0xFFFFFFF8); }},
        HostileCase{"huge_table_count",
                    [](std::string& f) { putBig32(f, kFirstDirectory + 4, 0xFFFF0000); }},
        HostileCase{"table_offset_past_end",
                    [](std::string& f) {
                      putBig32(f, kFirstRecord + 8, static_cast<std::uint32_t>(f.size()));
                    }},
        HostileCase{"table_length_past_end",
                    [](std::string& f) { putBig32(f, kFirstRecord + 12, 0x7FFFFFFF); }},
        HostileCase{"offset_and_length_wrap",
                    [](std::string& f) {
                      // 0xFFFFFFF0 + 0x20 = 0x100000010, which wraps to 0x10 in 32-bit arithmetic
                      // and would look in range.
                      putBig32(f, kFirstRecord + 8, 0xFFFFFFF0);
                      putBig32(f, kFirstRecord + 12, 0x20);
                    }},
        HostileCase{"overlapping_tables_larger_than_file",
                    [](std::string& f) {
                      // Both records of the first face claim the whole file, so their lengths
                      // together are twice the file's size.
                      const auto all = static_cast<std::uint32_t>(f.size());
                      for (std::size_t record : {kFirstRecord, kFirstRecord + 16}) {
                        putBig32(f, record + 8, 0);
                        putBig32(f, record + 12, all);
                      }
                    }},
        HostileCase{"second_face_offset_past_end",
                    [](std::string& f) { putBig32(f, 16, 0xFFFFFFFF); }, 1}),
    rowName<HostileCase>);

TEST(SfntCollection, TablesReachingTheLastByteAreRead) {
  std::string ttc = smallCollection();
  // The second face's only table is the file's last bytes, "cc" and two bytes of padding.
  ttc.resize(ttc.size() - 2);
  // The last table now ends exactly at the file's end. A table whose end equals the file size must
  // be accepted.
  std::optional<std::vector<Table>> tables = Sfnt::collectionFace(ttc, 1);
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].bytes, "cc");
}

}  // namespace
}  // namespace bv
