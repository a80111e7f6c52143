/*
 * Checks faceFile, which is given a font file, a face index and a PostScript name, and either
 * writes that face as a standalone font into the Brelvo folder under Files' system root or returns
 * the input path. Each test points Files' roots into a temporary folder and builds a two-face
 * collection there, DejaVu Sans at index 0 and Bebas Neue at 1. The rows cover output names and
 * their sanitising, reuse and rebuilding of an earlier output, and the fallbacks to the input path
 * when the collection or the folder is unusable.
 */
#include "finalcut/face_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/file_text.h"
#include "finalcut/files.h"
#include "font_collection.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using test::rowName;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// 0 when stat fails, so a missing file compares as inode 0.
ino_t inode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Errors are ignored: a missing folder iterates as empty and counts 0.
std::size_t entries(const fs::path& folder) {
  std::error_code ignored;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder, ignored), fs::directory_iterator()));
}

class FaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_ / "sys");
    fs::create_directories(folder_ / "home");
    Files::overrideRoots(Files::Roots{folder_ / "sys", folder_ / "home"});
    ttc_ = folder_ / "fonts.ttc";
    writeFile(ttc_, test::collection(
                        {test::fontTables(test::kDejaVuSans), test::fontTables(test::kBebasNeue)}));
  }
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  fs::path tempFolder() const { return folder_ / "sys" / "Brelvo"; }

  test::TempFolder folder_;
  fs::path ttc_;
};

struct FaceCase {
  std::string name;
  std::uint32_t index;
  std::string postscript;
  std::string fileName;
  std::string start;
};

class FaceFileFaceTest : public FaceFileTest, public ::testing::WithParamInterface<FaceCase> {};

TEST_P(FaceFileFaceTest, CutsTheFaceOutUnderItsPostScriptName) {
  const fs::path file = faceFile(ttc_, GetParam().index, GetParam().postscript);
  // The output name is "brelvo-face-" plus the sanitised PostScript name plus ".otf".
  EXPECT_EQ(file, tempFolder() / GetParam().fileName);
  std::optional<std::string> bytes = readWholeFile(file);
  ASSERT_TRUE(bytes);
  // The first four bytes are the sfnt version: 00 01 00 00 for TrueType outlines, "OTTO" for CFF.
  EXPECT_EQ(bytes->substr(0, 4), GetParam().start);
  // Nothing is left beside it from writing it.
  EXPECT_EQ(entries(tempFolder()), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faces, FaceFileFaceTest,
    ::testing::Values(FaceCase{"truetype", 0, "DejaVuSans", "brelvo-face-DejaVuSans.otf",
                               std::string("\0\1\0\0", 4)},
                      FaceCase{"cff", 1, "BebasNeueRegular", "brelvo-face-BebasNeueRegular.otf",
                               "OTTO"},
                      FaceCase{"slash_in_name", 0, "A/B//C.d", "brelvo-face-A-B--C.d.otf",
                               std::string("\0\1\0\0", 4)}),
    rowName<FaceCase>);

struct HostileNameCase {
  std::string name;
  std::string postscript;
  std::string written;  // the file's name in the temporary folder; empty: the collection comes back
};

class FaceFileHostileNameTest : public FaceFileTest,
                                public ::testing::WithParamInterface<HostileNameCase> {};

// The PostScript name comes from the font file: whatever it holds, the output stays one entry of
// the temporary folder, and a name the system cannot take gives the collection back.
TEST_P(FaceFileHostileNameTest, StaysInsideTheTemporaryFolder) {
  const auto& row = GetParam();
  const fs::path file = faceFile(ttc_, 0, row.postscript);
  // An empty written field means faceFile must return the collection path itself.
  EXPECT_EQ(file, row.written.empty() ? ttc_ : tempFolder() / row.written);
  EXPECT_EQ(entries(tempFolder()), row.written.empty() ? 0u : 1u);
  // The system root still holds only the Brelvo folder, so nothing was written above it.
  EXPECT_EQ(entries(folder_ / "sys"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FaceFileHostileNameTest,
    ::testing::Values(HostileNameCase{"parent", "..", "brelvo-face-...otf"},
                      HostileNameCase{"climbing", "../../x", "brelvo-face-..-..-x.otf"},
                      HostileNameCase{"rooted", "/etc/passwd", "brelvo-face--etc-passwd.otf"},
                      HostileNameCase{"overlong", std::string(400, 'A'), ""}),
    rowName<HostileNameCase>);

TEST_F(FaceFileTest, AFontOfItsOwnIsHandedOverAsItIs) {
  // A single font, not a collection, is returned as it is and nothing is written.
  EXPECT_EQ(faceFile(test::kLatoBold, 0, "Lato-Bold"), test::kLatoBold);
  EXPECT_EQ(entries(tempFolder()), 0u);
}

TEST_F(FaceFileTest, AWellFormedEarlierFileIsReused) {
  const fs::path first = faceFile(ttc_, 0, "DejaVuSans");
  // The inode is kept so that replacing the file, even with identical bytes, would show up.
  const ino_t written = inode(first);
  // The collection changes meanwhile: the earlier file is still handed over unchanged.
  writeFile(ttc_, test::collection({test::fontTables(test::kLatoBold)}));
  EXPECT_EQ(faceFile(ttc_, 0, "DejaVuSans"), first);
  EXPECT_EQ(inode(first), written);
  // Still DejaVu Sans from the first collection, not the new Lato content.
  EXPECT_EQ(readWholeFile(first), Sfnt::write(test::fontTables(test::kDejaVuSans)));
}

struct StaleCase {
  std::string name;
  std::string content;
};

class FaceFileStaleTest : public FaceFileTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(FaceFileStaleTest, AnIllFormedEarlierFileIsRebuilt) {
  fs::create_directories(tempFolder());
  const fs::path output = tempFolder() / "brelvo-face-DejaVuSans.otf";
  // An earlier file already holds the output's name with bad content.
  writeFile(output, GetParam().content);
  EXPECT_EQ(faceFile(ttc_, 0, "DejaVuSans"), output);
  EXPECT_EQ(readWholeFile(output), Sfnt::write(test::fontTables(test::kDejaVuSans)));
}

INSTANTIATE_TEST_SUITE_P(
    Earlier, FaceFileStaleTest,
    ::testing::Values(StaleCase{"empty", ""}, StaleCase{"text", "not a font at all"},
                      StaleCase{"cut_short",
                                Sfnt::write(test::fontTables(test::kDejaVuSans))->substr(0, 5000)}),
    rowName<StaleCase>);

TEST_F(FaceFileTest, ACorruptCollectionIsHandedOverAsItIs) {
  std::string ttc = *readWholeFile(ttc_);
  // Halving the collection leaves its faces unreadable, and index 7 lies beyond its two faces;
  // both give the collection back and write nothing.
  ttc.resize(ttc.size() / 2);
  writeFile(ttc_, ttc);
  EXPECT_EQ(faceFile(ttc_, 1, "BebasNeueRegular"), ttc_);
  EXPECT_EQ(faceFile(ttc_, 7, "BebasNeueRegular"), ttc_);
  EXPECT_EQ(entries(tempFolder()), 0u);
}

TEST_F(FaceFileTest, ATemporaryFolderThatIsAFileGivesTheCollection) {
  // A plain file takes the Brelvo folder's place and must be left as it was.
  writeFile(tempFolder(), "x");
  EXPECT_EQ(faceFile(ttc_, 0, "DejaVuSans"), ttc_);
  EXPECT_EQ(readWholeFile(tempFolder()), "x");
}

TEST_F(FaceFileTest, AFolderInTheOutputsPlaceGivesTheCollection) {
  // A directory sits at the output's name, so faceFile falls back; the one entry left is that
  // directory.
  fs::create_directories(tempFolder() / "brelvo-face-DejaVuSans.otf");
  EXPECT_EQ(faceFile(ttc_, 0, "DejaVuSans"), ttc_);
  // The file written aside is gone again.
  EXPECT_EQ(entries(tempFolder()), 1u);
}

TEST_F(FaceFileTest, ARefusedTemporaryDirectoryGivesTheCollection) {
  // With the roots cleared the folder comes from TMPDIR, here pointed at a file; the old value is
  // copied because setenv may overwrite what getenv returned, and it is restored right after the
  // call.
  Files::overrideRoots(std::nullopt);
  const char* previous = std::getenv("TMPDIR");
  const std::string kept = previous ? previous : "";
  const fs::path notAFolder = folder_ / "not-a-folder";
  writeFile(notAFolder, "x");
  ::setenv("TMPDIR", notAFolder.c_str(), 1);
  const fs::path file = faceFile(ttc_, 0, "DejaVuSans");
  if (previous) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(file, ttc_);
}

}  // namespace
}  // namespace bv
