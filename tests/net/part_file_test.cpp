/*
 * Tests PartFile, which collects written bytes in a hidden file beside a destination path and
 * moves them into place on commit. Each test makes a fresh TempFolder, drives the constructor,
 * write, truncateAt, close or commit, and then inspects the folder with the test_files.h helpers.
 * The name table checks how the part file's name is shortened. The other tests check that an
 * uncommitted PartFile, a failed commit and a failed constructor each leave behind no part file
 * and none of the folders PartFile created.
 */
#include "net/part_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "net/test_files.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

// One row of the name table: name labels the case through PrintTo and rowName, and fileName is the
// destination's last path component.
struct NameCase {
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::string fileName;
};

class PartFileName : public testing::TestWithParam<NameCase> {};

// The part file is hidden beside the destination, starts with as much of its name as fits
// without splitting a character, and fits the file-name limit itself.
TEST_P(PartFileName, FitsTheLimitAndKeepsWholeCharacters) {
  test::TempFolder folder;
  const std::string& name = GetParam().fileName;
  PartFile part(folder / name);
  EXPECT_EQ(part.path().parent_path(), folder.path());
  std::string partName = part.path().filename().string();
  EXPECT_LE(partName.size(), static_cast<size_t>(NAME_MAX));
  size_t suffix = partName.rfind(".bv-part-");
  ASSERT_NE(suffix, std::string::npos);
  ASSERT_EQ(partName.front(), '.');
  // The kept prefix lies between the leading dot and the last ".bv-part-". rfind finds that last
  // occurrence.
  std::string kept = partName.substr(1, suffix - 1);
  EXPECT_EQ(name.compare(0, kept.size(), kept), 0) << kept;
  // All of the name that leaves room for ".bv-part-" and a UUID, less at most a split character.
  EXPECT_GE(kept.size(), std::min<size_t>(name.size(), 206));
  // When the name was cut, the first byte dropped must not be a UTF-8 continuation byte
  // (10xxxxxx), so the cut fell between whole characters.
  if (kept.size() < name.size()) {
    EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80)
        << "split at " << kept.size();
  }
  EXPECT_TRUE(fs::exists(part.path()));
}

// Each multi-byte row repeats one character to 254, 255 or 252 bytes (2×127, 3×85, 4×63). A cut
// near 206 bytes then falls on a boundary for two-byte characters but inside a character for the
// three- and four-byte rows, where the cut has to move back.
const NameCase kNames[] = {
    {"short", "pkg.bin"},
    {"ascii_209_bytes_kept_whole", std::string(209, 'a')},
    {"ascii_255_bytes", std::string(255, 'a')},
    {"two_byte_characters", test::repeated("\xc3\xa9", 127)},
    {"three_byte_characters", test::repeated("\xe2\x82\xac", 85)},
    {"four_byte_characters", test::repeated("\xf0\x9f\x8e\xac", 63)},
};
INSTANTIATE_TEST_SUITE_P(Cases, PartFileName, testing::ValuesIn(kNames), test::rowName<NameCase>);

TEST(PartFile, CommitMovesTheBytesIntoPlaceAndKeepsTheFolders) {
  test::TempFolder folder;
  auto to = folder / "a/b/pkg.bin";
  {
    PartFile part(to);
    part.write("he", 2);
    part.write("llo", 3);
    // Before commit the destination does not exist yet; the bytes are only in the part file.
    EXPECT_FALSE(fs::exists(to));
    // Committing inside the scope means the destructor runs afterwards, so the test also shows
    // that destroying a committed PartFile keeps the moved file and the folders it made.
    part.commit();
  }
  EXPECT_EQ(test::readFile(to), "hello");
  // Only pkg.bin is left in a/b, so no part file survives the commit.
  EXPECT_EQ(test::namesIn(to.parent_path()), std::vector<std::string>{"pkg.bin"});
}

TEST(PartFile, CommitReplacesAFileAtTheDestination) {
  test::TempFolder folder;
  test::writeFile(folder / "pkg.bin", "old");
  PartFile part(folder / "pkg.bin");
  part.write("new", 3);
  part.commit();
  EXPECT_EQ(test::readFile(folder / "pkg.bin"), "new");
  EXPECT_EQ(test::namesIn(folder.path()), std::vector<std::string>{"pkg.bin"});
}

// Bytes still buffered beyond the offset go as surely as those already on disk.
TEST(PartFile, TruncateDropsTheBytesPastTheOffsetAndWritesOnFromThere) {
  test::TempFolder folder;
  PartFile part(folder / "pkg.bin");
  part.write("0123456789", 10);
  // Trace: ten bytes cut at 4 leave "0123"; "ab" makes six bytes; cutting at 6 keeps all six; "cd"
  // then gives "0123abcd".
  part.truncateAt(4);
  part.write("ab", 2);
  part.truncateAt(6);
  part.write("cd", 2);
  part.commit();
  EXPECT_EQ(test::readFile(folder / "pkg.bin"), "0123abcd");
}

TEST(PartFile, TruncateOfAClosedFileThrows) {
  test::TempFolder folder;
  PartFile part(folder / "pkg.bin");
  part.close();
  EXPECT_THROW(part.truncateAt(0), std::system_error);
}

TEST(PartFile, UncommittedTakesBackItselfAndOnlyTheFoldersItMade) {
  test::TempFolder folder;
  fs::create_directory(folder / "kept");
  {
    // "kept" exists beforehand, so PartFile makes only "new" and "deeper". The uncommitted
    // destructor removes those and its own file, and "kept" stays, empty.
    PartFile part(folder / "kept/new/deeper/pkg.bin");
    part.write("x", 1);
    EXPECT_TRUE(fs::exists(folder / "kept/new/deeper"));
  }
  EXPECT_TRUE(fs::exists(folder / "kept"));
  EXPECT_TRUE(test::namesIn(folder / "kept").empty());
}

TEST(PartFile, AMadeFolderThatWasFilledMeanwhileStays) {
  test::TempFolder folder;
  {
    PartFile part(folder / "new/deeper/pkg.bin");
    // A file is put into "new" while the PartFile is alive. On destruction "deeper" is removed,
    // but "new" stays because it is no longer empty.
    test::writeFile(folder / "new/other", "someone else's");
  }
  EXPECT_EQ(test::namesIn(folder / "new"), std::vector<std::string>{"other"});
}

TEST(PartFile, FailedMoveLeavesTheDestinationAndTakesBackThePartFile) {
  test::TempFolder folder;
  fs::path part;
  {
    PartFile file(folder / "made/pkg.bin");
    part = file.path();
    file.write("x", 1);
    // A folder sitting at the destination path makes the move fail. commit throws, the destructor
    // still removes the part file, and the folder keeps its contents.
    fs::create_directories(folder / "made/pkg.bin/inside");
    EXPECT_THROW(file.commit(), std::system_error);
  }
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(test::namesIn(folder / "made/pkg.bin"), std::vector<std::string>{"inside"});
}

TEST(PartFile, UnmakeableFolderThrowsAndLeavesNothing) {
  test::TempFolder folder;
  test::writeFile(folder / "plain", "x");
  // "plain" is a regular file, so no folder can be made under it and no file can be placed inside
  // it. Both constructors throw and leave only "plain".
  EXPECT_THROW(PartFile(folder / "plain/new/pkg.bin"), std::system_error);
  EXPECT_THROW(PartFile(folder / "plain/pkg.bin"), std::system_error);
  EXPECT_EQ(test::namesIn(folder.path()), std::vector<std::string>{"plain"});
}

TEST(PartFile, FailureAfterMakingFoldersTakesThemBack) {
  test::TempFolder folder;
  // "new" is made, then the folder inside it cannot be.
  EXPECT_THROW(PartFile(folder / "new" / std::string(NAME_MAX + 1, 'a') / "pkg.bin"),
               std::system_error);
  // The name component of NAME_MAX + 1 bytes cannot be created, and the folder already made for
  // "new" is removed again.
  EXPECT_TRUE(test::namesIn(folder.path()).empty());
}

}  // namespace
}  // namespace bv
