/*
 * Checks the helpers that write files through a temporary aside file. replaceFile writes new
 * content and renames it over the target, writeAside creates a uniquely named file with a given
 * prefix, and renameWithoutReplacing moves a file only onto a name that is free. Counting folder
 * entries shows that no aside file is left over, whether the replace succeeds or its final rename
 * fails.
 */
#include "base/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/file_text.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

std::size_t entriesIn(const fs::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

// Reads at most 1 MiB; a placeholder stands in for a failed read so that it never compares equal
// to real content.
std::string contentOf(const fs::path& file) { return readWholeFile(file, 1 << 20).value_or("<unreadable>"); }

TEST(FileWriteTest, ReplacingGivesTheNewContentWithTheAskedModeAndNothingAside) {
  test::TempFolder folder;
  const fs::path target = folder / "status.json";
  ASSERT_TRUE(replaceFile(target, "old", std::nullopt));
  ASSERT_TRUE(replaceFile(target, "new", 0640));
  EXPECT_EQ(contentOf(target), "new");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits, leaving the file-type bits out of the
  // comparison.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(entriesIn(folder.path()), 1u);
}

TEST(FileWriteTest, AReplaceThatCannotLandLeavesTheOldFileAndNoAsideFile) {
  test::TempFolder folder;
  // A folder where the file should be: the rename fails after the aside file was written.
  const fs::path target = folder / "taken";
  fs::create_directory(target);
  fs::path inside = target / "kept";
  ASSERT_TRUE(replaceFile(inside, "kept", std::nullopt));

  EXPECT_FALSE(replaceFile(target, "new", std::nullopt));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(contentOf(inside), "kept");
  // Only the folder standing in the way remains, so the aside file was removed after the failed
  // rename.
  EXPECT_EQ(entriesIn(folder.path()), 1u);
}

TEST(FileWriteTest, AnAsideFileInAMissingFolderIsAnErrorWithItsErrno) {
  test::TempFolder folder;
  errno = 0;
  // The folder does not exist, so no aside file can be created, and errno is left at ENOENT for
  // the caller.
  EXPECT_FALSE(writeAside(folder / "missing", ".x-", "bytes", std::nullopt));
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileWriteTest, MovingWithoutReplacingRefusesATakenNameAndKeepsBothFiles) {
  test::TempFolder folder;
  auto first = writeAside(folder.path(), ".a-", "first", std::nullopt);
  auto second = writeAside(folder.path(), ".a-", "second", std::nullopt);
  ASSERT_TRUE(first && second);
  ASSERT_NE(*first, *second);
  const fs::path name = folder / "project.fcpxml";

  // Returns 0 on success and the errno value on failure, which is why the second move onto the
  // taken name yields EEXIST.
  EXPECT_EQ(renameWithoutReplacing(*first, name), 0);
  EXPECT_EQ(renameWithoutReplacing(*second, name), EEXIST);
  EXPECT_EQ(contentOf(name), "first");
  EXPECT_EQ(contentOf(*second), "second");
}

}  // namespace
}  // namespace bv
