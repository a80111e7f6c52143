/*
 * Table-driven tests of MediaAccess::resolve, which turns a clip's source URL and bookmark text
 * into the path of a readable local file, and of MediaAccess::problem, which gives the sentence
 * for a source that could not be resolved. Each row builds its own Fixture, which writes two files
 * into a fresh temporary folder and moves the working folder to the root. The row's placeholders
 * are then filled before the call. The rows fix the precedence: a usable file URL beats the
 * bookmark, which is tried only when the URL gives nothing. They also cover percent decoding and
 * the refusal of relative, non-file and malformed input.
 */
#include "media/media_access.h"

#include <gtest/gtest.h>

#include <fstream>

#include "media/bookmark.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using test::rowName;

// Every row runs in a fresh folder holding "Clip.mov" and "My Clip.mov"; "{dir}" in a text
// stands for that folder's path, "{rel}" for the same path relative to the working folder
// (the root, so that it needs no ".."), "{mark:NAME}" for a bookmark of the file NAME there.
class Fixture {
 public:
  // The working folder moves to the root only after the files exist. From the root, {rel} names
  // the very folder that holds them, so when resolve refuses a relative file URL, it is refused
  // for being relative and not because the file is absent.
  Fixture() {
    std::ofstream(folder_ / "Clip.mov") << "clip";
    std::ofstream(folder_ / "My Clip.mov") << "clip";
    fs::current_path("/");
  }
  // Puts back the folder held in workingFolder_, which was read during member initialisation,
  // before the constructor body moved to the root.
  ~Fixture() { fs::current_path(workingFolder_); }
  // Replaces every {dir} and {rel}, but only the first {mark:NAME}, which needs a closing brace.
  // For "{mark:My Clip.mov}", at is 0 and end is 17, so the name is the 11 characters from index
  // 6, and the whole 18-character placeholder gives way to the bookmark.
  std::string fill(std::string text) const {
    replace(text, "{dir}", folder_.path().string());
    replace(text, "{rel}", folder_.path().relative_path().string());
    size_t at = text.find("{mark:");
    if (at != std::string::npos) {
      size_t end = text.find('}', at);
      std::string name = text.substr(at + 6, end - at - 6);
      text.replace(at, end - at + 1, Bookmark::make(folder_ / name));
    }
    return text;
  }
  fs::path path(const std::string& name) const { return folder_ / name; }

 private:
  static void replace(std::string& text, std::string_view what, const std::string& with) {
    // Searching again from past the inserted text means a replacement that itself contains the
    // pattern is not matched again, so the loop ends.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
  }
  test::TempFolder folder_;
  fs::path workingFolder_ = fs::current_path();
};

// Keeps an absent text absent, so a row can pass no URL or no bookmark at all.
std::optional<std::string> filled(const Fixture& f, const std::optional<std::string>& text) {
  return text ? std::optional(f.fill(*text)) : std::nullopt;
}

struct ResolveCase {
  const char* name;
  std::optional<std::string> src;
  std::optional<std::string> bookmark;
  std::optional<std::string> want;  // a file name in the folder, or nothing
};

// A twice-encoded name still reaches its file: "%2520" becomes "%20" and then a space. A relative
// path stays refused even when its name decodes to an existing file.
const ResolveCase kResolveCases[] = {
    {"file url", "file://{dir}/Clip.mov", std::nullopt, "Clip.mov"},
    {"file url wins over bookmark", "file://{dir}/Clip.mov", "{mark:My Clip.mov}", "Clip.mov"},
    {"scheme in capitals", "FILE://{dir}/Clip.mov", std::nullopt, "Clip.mov"},
    {"percent-encoded once", "file://{dir}/My%20Clip.mov", std::nullopt, "My Clip.mov"},
    {"percent-encoded twice", "file://{dir}/My%2520Clip.mov", std::nullopt, "My Clip.mov"},
    {"plain path is not a url", "{dir}/Clip.mov", std::nullopt, std::nullopt},
    {"relative path is no local file", "file:{rel}/Clip.mov", std::nullopt, std::nullopt},
    {"relative path encoded twice", "file:{rel}/My%2520Clip.mov", std::nullopt, std::nullopt},
    {"web address", "https://example.com/Clip.mov", std::nullopt, std::nullopt},
    {"missing file", "file://{dir}/Gone.mov", std::nullopt, std::nullopt},
    {"nothing given", std::nullopt, std::nullopt, std::nullopt},
    {"bookmark alone", std::nullopt, "{mark:Clip.mov}", "Clip.mov"},
    {"bookmark after missing url", "file://{dir}/Gone.mov", "{mark:My Clip.mov}", "My Clip.mov"},
    {"bookmark after plain path", "{dir}/Gone.mov", "{mark:Clip.mov}", "Clip.mov"},
    {"bookmark of a missing file", std::nullopt, "{mark:Gone.mov}", std::nullopt},
    {"empty bookmark", std::nullopt, "", std::nullopt},
    {"bookmark that is not ours", std::nullopt, "aGVsbG8gd29ybGQ=", std::nullopt},
    {"bookmark that is not base64", std::nullopt, "***", std::nullopt},
    {"encoded nul in path", "file://{dir}/Clip.mov%00x", std::nullopt, std::nullopt},
    {"invalid escape", "file://{dir}/Clip%zz.mov", std::nullopt, std::nullopt},
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, FindsTheReadableFile) {
  const auto& row = GetParam();
  Fixture f;
  auto got = MediaAccess::resolve(filled(f, row.src), filled(f, row.bookmark));
  if (row.want) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, f.path(*row.want));
  } else {
    // The streamed text is evaluated only when the expectation fails, that is when got holds a
    // path, which it then prints.
    EXPECT_FALSE(got.has_value()) << *got;
  }
}

INSTANTIATE_TEST_SUITE_P(MediaAccess, ResolveTest, ::testing::ValuesIn(kResolveCases), rowName<ResolveCase>);

TEST(MediaAccessTest, BookmarkBrokenByLineBreaksResolves) {
  Fixture f;
  std::string mark = Bookmark::make(f.path("Clip.mov"));
  // Inserting at 8 and then every 9 characters of the growing text puts a CR LF after the first 8
  // bookmark characters and after every 7 after that, so resolve has to skip line breaks inside a
  // bookmark.
  for (size_t at = 8; at < mark.size(); at += 9) mark.insert(at, "\r\n");
  EXPECT_EQ(MediaAccess::resolve(std::nullopt, mark), f.path("Clip.mov"));
}

TEST(MediaAccessTest, OverlongBookmarkIsRefusedUnread) {
  // 1 << 20 is 1,048,576 characters, all of them valid base64, and the call must still give
  // nothing.
  EXPECT_FALSE(Bookmark::resolve(std::string(1 << 20, 'A')).has_value());
}

struct ProblemCase {
  const char* name;
  std::optional<std::string> src;
  std::string want;
};

// The drive name is the percent-decoded component after /Volumes/, so a bare /Volumes/ gives an
// empty name. The missing-file sentence names only the last path component.
const ProblemCase kProblemCases[] = {
    {"absent", std::nullopt, "This clip's media isn't a file on this Mac."},
    {"plain path", "{dir}/Clip.mov", "This clip's media isn't a file on this Mac."},
    {"web address", "https://example.com/a.mov", "This clip's media isn't a file on this Mac."},
    {"not a url", "::", "This clip's media isn't a file on this Mac."},
    {"relative path", "file:{rel}/b.mov", "This clip's media isn't a file on this Mac."},
    {"drive not connected", "file:///Volumes/Media%20Drive/A/b.mov",
     "The drive \"Media Drive\" isn't connected. Connect it, then drag the project in again."},
    {"volumes folder alone", "file:///Volumes/",
     "The drive \"\" isn't connected. Connect it, then drag the project in again."},
    {"exists but unreadable", "file://{dir}/My%20Clip.mov", "Brelvo can't read \"My Clip.mov\"."},
    {"missing", "file://{dir}/b.mov",
     "\"b.mov\" is missing (moved or deleted). Relink it in Final Cut Pro, then drag the project in again."},
};

class ProblemTest : public ::testing::TestWithParam<ProblemCase> {};

// problem() is asked only after resolve() failed, so a file that exists there is one that could
// not be read; the sentence depends on existence alone.
TEST_P(ProblemTest, Explains) {
  const auto& row = GetParam();
  Fixture f;
  EXPECT_EQ(MediaAccess::problem(filled(f, row.src)), row.want);
}

INSTANTIATE_TEST_SUITE_P(MediaAccess, ProblemTest, ::testing::ValuesIn(kProblemCases), rowName<ProblemCase>);

}  // namespace
}  // namespace bv
