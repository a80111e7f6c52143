/*
 * Tests MultipartBody::spool, which writes form fields and then one file part into a uniquely
 * named body file in a given folder, and removes that file when the body is destroyed. Expected
 * layouts use 'B' for the random boundary, which withBoundary fills in before an exact byte
 * comparison. The other tests check that the body file goes away and the errors for a missing
 * source or output folder.
 */
#include "net/multipart_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/bv_error.h"
#include "net/test_files.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using test::readFile;
using test::writeFile;

struct Case {
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string fileName;
  std::string fileBytes;
  std::string want;  // "B" stands for the boundary
};

// Every capital B becomes the boundary, so expected texts must hold no other capital B.
std::string withBoundary(std::string text, const std::string& boundary) {
  std::string out;
  for (char c : text) {
    if (c == 'B') {
      out += boundary;
    } else {
      out += c;
    }
  }
  return out;
}

// Each part is a boundary line, a Content-Disposition header, a blank line, then the value and
// CRLF; the file part adds its Content-Type, and the body ends with the closing boundary and CRLF.
// Field names and file names percent-encode line breaks, and field names also encode quotes, which
// are dropped from the file name. Field values and file bytes, even NUL, CRLF, dashes and 0xFF, go
// through as they are.
const Case kCases[] = {
    {"fields_then_file",
     {{"lang", "en"}, {"mode", "fast"}},
     "clip.m4a",
     "AUDIO",
     "--B\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\nen\r\n"
     "--B\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nfast\r\n"
     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.m4a\"\r\n"
     "Content-Type: audio/mp4\r\n\r\nAUDIO\r\n--B--\r\n"},
    {"no_fields",
     {},
     "clip.m4a",
     "AUDIO",
     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.m4a\"\r\n"
     "Content-Type: audio/mp4\r\n\r\nAUDIO\r\n--B--\r\n"},
    {"empty_source",
     {},
     "clip.m4a",
     "",
     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.m4a\"\r\n"
     "Content-Type: audio/mp4\r\n\r\n\r\n--B--\r\n"},
    {"quotes_dropped_from_file_name_encoded_in_field_name_kept_in_value",
     {{"we\"ird", "va\"lue"}},
     "my \"clip\".m4a",
     std::string("\0\r\n--\xff", 6),
     "--B\r\nContent-Disposition: form-data; name=\"we%22ird\"\r\n\r\nva\"lue\r\n"
     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"my clip.m4a\"\r\n"
     "Content-Type: audio/mp4\r\n\r\n" + std::string("\0\r\n--\xff", 6) + "\r\n--B--\r\n"},
    {"line_breaks_encoded_in_names_kept_in_value",
     {{"a\r\nb", "c\r\nd"}},
     "e\nf\rg.m4a",
     "AUDIO",
     "--B\r\nContent-Disposition: form-data; name=\"a%0D%0Ab\"\r\n\r\nc\r\nd\r\n"
     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e%0Af%0Dg.m4a\"\r\n"
     "Content-Type: audio/mp4\r\n\r\nAUDIO\r\n--B--\r\n"},
};

class MultipartLayout : public testing::TestWithParam<Case> {};

TEST_P(MultipartLayout, BytesExact) {
  const Case& c = GetParam();
  test::TempFolder folder;
  writeFile(folder / "source", c.fileBytes);
  // Form order is the fields, the file part's field name, the source path, the file name sent,
  // then its content type.
  MultipartBody::Form form{c.fields, "file", folder / "source", c.fileName, "audio/mp4"};
  MultipartBody body = MultipartBody::spool(form, folder.path());

  EXPECT_THAT(body.boundary(), testing::MatchesRegex("----Brelvo[0-9A-F]{32}"));
  EXPECT_EQ(body.contentType(), "multipart/form-data; boundary=" + body.boundary());
  EXPECT_THAT(body.path().filename().string(),
              testing::MatchesRegex("bv-upload-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.body"));
  EXPECT_EQ(readFile(body.path()), withBoundary(c.want, body.boundary()));
}

INSTANTIATE_TEST_SUITE_P(Cases, MultipartLayout, testing::ValuesIn(kCases), test::rowName<Case>);

TEST(MultipartBody, DeletedWhenGone) {
  test::TempFolder folder;
  writeFile(folder / "source", "x");
  std::filesystem::path path;
  {
    MultipartBody body = MultipartBody::spool({{}, "file", folder / "source", "a", "b"}, folder.path());
    path = body.path();
    // Moving the body must not remove the file; it is gone once both bodies have ended with the
    // scope.
    MultipartBody moved = std::move(body);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MultipartBody, MissingSourceFailsAndLeavesNothing) {
  test::TempFolder folder;
  try {
    MultipartBody::spool({{}, "file", folder / "absent", "a", "b"}, folder.path());
    FAIL() << "spooled a missing file";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "NETWORK");
    EXPECT_EQ(e.message, "Brelvo couldn't read the audio to upload.");
  }
  // The folder is checked empty, so a failed spool leaves no partial body file behind.
  EXPECT_TRUE(test::namesIn(folder.path()).empty());
}

TEST(MultipartBody, UnwritableFolderFails) {
  test::TempFolder folder;
  writeFile(folder / "source", "x");
  try {
    MultipartBody::spool({{}, "file", folder / "source", "a", "b"}, folder / "missing");
    FAIL() << "spooled into a missing folder";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, "NETWORK");
    EXPECT_EQ(e.message, "Brelvo couldn't prepare the upload.");
  }
}

}  // namespace
}  // namespace bv
