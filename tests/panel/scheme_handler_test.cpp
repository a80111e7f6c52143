// The "bvpanel" server's core, without a web view: routing, answers, ranges, types and tokens.
#include "panel/scheme_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "scheme_test_support.h"

namespace bv {
namespace {

using test::ScratchFolder;
using test::serve;

// Builds a small panel folder in a scratch directory and drives SchemeHandler through serve(),
// which starts a recording task, pumps the main queue until it is answered and reads the body to
// its end. Table-driven suites cover URL routing, handlers whose root resolves to nothing, Range
// headers and MIME types. Each table row names its own instance through the instantiate lambda and
// PrintTo. Single tests pin down exact header sets, the form of vended and held URLs, files that
// vanish, shrink, are FIFOs or carry a NUL, stopped tasks, and a gigabyte body read in chunks.
const std::string kIndex = "<!doctype html><title>panel</title>";
const std::string kScript = "console.log('panel');";

// Every byte tells its position, so a wrong offset shows.
std::string thousandBytes() {
  // Letters 'A' to 'W' repeat every 23 bytes, so byte 900 is 'A' + 900 % 23 = 'D'. A range that
  // starts at a wrong offset differs from the expected substring unless the error is a multiple of
  // 23.
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 23);
  return bytes;
}

// The canonical 8-4-4-4-12 form of a random (version 4) UUID, in lower case.
bool isLowerUuid(const std::string& text) {
  // Index 14 holds the version digit and must be '4'; index 19 holds the variant and must be 8, 9,
  // a or b. In "7d1c7a0e-0000-4000-8000-000000000000" these are '4' and '8'.
  if (text.size() != 36 || text[14] != '4' ||
      std::string("89ab").find(text[19]) == std::string::npos) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // Dashes sit at 8, 13, 18 and 23; each other character must be a hex digit that is not upper
    // case, so 'A'–'F' fail.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The unsigned char casts keep bytes above 127 from reaching isxdigit and isupper as negative
    // values, which is undefined.
    if (dash ? text[i] != '-'
             : !std::isxdigit(static_cast<unsigned char>(text[i])) ||
                   std::isupper(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

class SchemeHandlerTest : public ::testing::Test {
 protected:
  // secret.txt sits beside the panel folder to catch escapes from the root. panel-evil's path
  // begins with the same text as the root, and the routes table expects it refused.
  SchemeHandlerTest() {
    scratch.write("panel/index.html", kIndex);
    scratch.write("panel/js/app.js", kScript);
    scratch.write("panel/my page.html", "spaced");
    scratch.write("secret.txt", "outside the panel");
    scratch.write("panel-evil/x.txt", "a sibling whose name starts like the panel's");
  }

  // Members initialise in declaration order, so scratch exists before handler uses its path. The
  // constructor body writes the panel files only after handler is built.
  ScratchFolder scratch;
  // Given with dot segments and a trailing slash, which the server resolves.
  SchemeHandler handler{scratch.path() / "panel" / "js" / ".." / ""};
};

struct RouteCase {
  const char* name;
  const char* url;
  int status;
  const char* body;  // null for failure answers
};
// gtest calls PrintTo when it prints the parameter in failure messages, so a failing row shows
// only its name.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routing : public SchemeHandlerTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, AnswersWithStatusAndBody) {
  const RouteCase& c = GetParam();
  auto served = serve(handler, c.url);
  EXPECT_EQ(served.status, c.status);
  // A null body in the table stands for the empty body every failure answer has.
  EXPECT_EQ(served.body, c.body ? c.body : "");
}

// Percent escapes are decoded before the root check, so %2e%2e and %2F can still climb out and get
// 403. A double slash keeps the path below the root, so //etc/hostname is looked up inside the
// panel and is missing (404). A decoded NUL does not cut index.html%00.png down to index.html.
// Hosts match case-sensitively, and local or blob tokens that were never issued give 404.
const RouteCase kRoutes[] = {
    {"AppWithoutPath", "bvpanel://app", 200, kIndex.c_str()},
    {"AppSlash", "bvpanel://app/", 200, kIndex.c_str()},
    {"AppIndex", "bvpanel://app/index.html", 200, kIndex.c_str()},
    {"AppScriptBelowRoot", "bvpanel://app/js/app.js", 200, kScript.c_str()},
    {"QueryAndFragmentIgnored", "bvpanel://app/js/app.js?v=2#top", 200, kScript.c_str()},
    {"EncodedName", "bvpanel://app/my%20page.html", 200, "spaced"},
    {"DotsThatStayInside", "bvpanel://app/js/../index.html", 200, kIndex.c_str()},
    {"DoubleSlashStaysInside", "bvpanel://app//js/app.js", 200, kScript.c_str()},
    {"AbsoluteLookingPathStaysInside", "bvpanel://app//etc/hostname", 404, nullptr},
    {"RootItself", "bvpanel://app/.", 403, nullptr},
    {"EncodedRootItself", "bvpanel://app/%2E", 403, nullptr},
    {"OutOfRoot", "bvpanel://app/../secret.txt", 403, nullptr},
    {"EncodedDotsOutOfRoot", "bvpanel://app/%2e%2e/secret.txt", 403, nullptr},
    {"EncodedSlashesOutOfRoot", "bvpanel://app/js%2F..%2F..%2Fsecret.txt", 403, nullptr},
    {"DeepOutOfRoot", "bvpanel://app/js/../../../../etc/passwd", 403, nullptr},
    {"SiblingWithRootPrefix", "bvpanel://app/../panel-evil/x.txt", 403, nullptr},
    {"MissingFile", "bvpanel://app/nothing.html", 404, nullptr},
    {"Directory", "bvpanel://app/js", 404, nullptr},
    {"DirectoryWithSlash", "bvpanel://app/js/", 404, nullptr},
    {"DecodedNulCutsNoName", "bvpanel://app/index.html%00.png", 404, nullptr},
    {"DecodedNulOutOfRoot", "bvpanel://app/../secret.txt%00", 403, nullptr},
    {"MalformedEscape", "bvpanel://app/index%zz.html", 400, nullptr},
    {"NoHost", "bvpanel:/index.html", 400, nullptr},
    {"EmptyHost", "bvpanel:///index.html", 400, nullptr},
    {"NotAUrl", "index.html", 400, nullptr},
    {"NoUrl", "", 400, nullptr},
    {"UnknownHost", "bvpanel://files/index.html", 404, nullptr},
    {"HostIsCaseSensitive", "bvpanel://APP/index.html", 404, nullptr},
    {"LocalWithoutPath", "bvpanel://local", 404, nullptr},
    {"LocalSlashOnly", "bvpanel://local/", 404, nullptr},
    {"LocalNeverVended", "bvpanel://local/7d1c7a0e-0000-4000-8000-000000000000/x.mp4", 404,
     nullptr},
    {"BlobNeverHeld", "bvpanel://blob/7d1c7a0e-0000-4000-8000-000000000000", 404, nullptr},
};

// The third argument turns each row's name into the instance's test name, so names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(Urls, Routing, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// A handler whose root is given relative to a working folder that was removed: it resolves
// to nothing.
std::unique_ptr<SchemeHandler> handlerWithoutWorkingFolder(const ScratchFolder& scratch) {
  // The handler is built while the working folder exists only as a removed directory, so the
  // relative root "panel" has nothing to resolve against.
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::path gone = scratch.path() / "gone";
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  auto handler = std::make_unique<SchemeHandler>(std::filesystem::path("panel"));
  // The previous working folder is put back before returning, so later tests see the usual current
  // path.
  std::filesystem::current_path(previous);
  return handler;
}

// Roots that name no folder; the request names a file that is there, by its absolute path.
struct NoRootCase {
  const char* name;
  bool workingFolderGone;  // else the root is given empty
  const char* file;        // below the scratch folder
};
void PrintTo(const NoRootCase& c, std::ostream* os) { *os << c.name; }

class NoRoot : public SchemeHandlerTest, public ::testing::WithParamInterface<NoRootCase> {};

TEST_P(NoRoot, ServesNothingAsForAMissingFile) {
  const NoRootCase& c = GetParam();
  auto rootless = c.workingFolderGone ? handlerWithoutWorkingFolder(scratch)
                                      : std::make_unique<SchemeHandler>(std::filesystem::path());
  // Both ways of giving a root that names no folder must leave root() empty.
  ASSERT_EQ(rootless->root(), std::filesystem::path());
  auto served = serve(*rootless, "bvpanel://app" + (scratch.path() / c.file).string());
  EXPECT_EQ(served.status, 404);
  EXPECT_EQ(served.body, "");
  // The panel's index URL fails the same way.
  EXPECT_EQ(serve(*rootless, "bvpanel://app/").status, 404);
}

const NoRootCase kNoRoots[] = {
    {"EmptyRootFileOutsideThePanel", false, "secret.txt"},
    {"EmptyRootPanelIndex", false, "panel/index.html"},
    {"UnresolvableRootFileOutsideThePanel", true, "secret.txt"},
    {"UnresolvableRootPanelIndex", true, "panel/index.html"},
};

INSTANTIATE_TEST_SUITE_P(Roots, NoRoot, ::testing::ValuesIn(kNoRoots),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchemeHandlerTest, FailureAnswerHasOnlyAZeroContentLength) {
  // The three URLs fail for different reasons: out of root (403), missing (404) and no host (400).
  for (const char* url : {"bvpanel://app/../secret.txt", "bvpanel://app/none", "bvpanel:/x"}) {
    auto served = serve(handler, url);
    // The whole header list is compared, so a failure answer must carry exactly one header,
    // Content-Length 0.
    EXPECT_EQ(served.headers, (SchemeHeaders{{"Content-Length", "0"}})) << url;
    EXPECT_EQ(served.body, "") << url;
  }
}

TEST_F(SchemeHandlerTest, FileAnswerCarriesTheStandardHeaders) {
  auto served = serve(handler, "bvpanel://app/js/app.js");
  EXPECT_EQ(served.headers, (SchemeHeaders{{"Content-Type", "text/javascript; charset=utf-8"},
                                           {"Content-Length", std::to_string(kScript.size())},
                                           {"Cache-Control", "no-store"},
                                           {"Access-Control-Allow-Origin", "bvpanel://app"},
                                           {"Accept-Ranges", "bytes"}}));
}

struct RangeCase {
  const char* name;
  const char* range;  // null: no Range header
  int status;
  int64_t first, last;  // the bytes served, inclusive
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class Ranges : public SchemeHandlerTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, ServeTheRangeOrTheWholeFile) {
  const RangeCase& c = GetParam();
  const std::string bytes = thousandBytes();
  std::string url = handler.vend(scratch.write("clip.mp4", bytes));
  std::map<std::string, std::string> headers;
  // The name is given in lower case. RecordingTask::header compares names with g_ascii_strcasecmp,
  // so the handler's lookup of "Range" still finds it.
  if (c.range) headers["range"] = c.range;  // header names match in any case
  auto served = serve(handler, url, headers);

  // first and last are inclusive, so the length is last - first + 1. Suffix gives 900..999, a
  // 100-byte substring.
  std::string want =
      bytes.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.last - c.first + 1));
  EXPECT_EQ(served.status, c.status);
  EXPECT_EQ(served.body, want);
  EXPECT_EQ(served.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(served.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(served.header("Content-Type"), "video/mp4");
  if (c.status == 206) {
    // Only a 206 answer names its range, with the file's full size as the total, e.g. "bytes
    // 900-999/1000"; a 200 answer has no Content-Range.
    EXPECT_EQ(served.header("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000");
  } else {
    EXPECT_EQ(served.header("Content-Range"), std::nullopt);
  }
}

// Only an exact lower-case "bytes=" prefix is honoured, and only the first non-empty piece is
// used. An end past the file or an unreadable end runs to the last byte, and a suffix longer than
// the file starts at 0. A start at or after the end, a zero or empty suffix, or an unreadable
// start falls back to the whole file with 200.
const RangeCase kRanges[] = {
    {"FirstHundred", "bytes=0-99", 206, 0, 99},
    {"OpenEnd", "bytes=900-", 206, 900, 999},
    {"Suffix", "bytes=-100", 206, 900, 999},
    {"SuffixLongerThanFile", "bytes=-5000", 206, 0, 999},
    {"EndPastFile", "bytes=500-5000", 206, 500, 999},
    {"OnlyFirstOfSeveral", "bytes=0-99,200-299", 206, 0, 99},
    {"EmptyPiecesSkipped", "bytes=,,10-19", 206, 10, 19},
    {"OneByte", "bytes=0-0", 206, 0, 0},
    {"UnreadableEndIsOpen", "bytes=0-abc", 206, 0, 999},
    {"EndBeyond64Bits", "bytes=10-99999999999999999999", 206, 10, 999},
    {"PlusSigns", "bytes=+5-+9", 206, 5, 9},
    {"LastByte", "bytes=999-", 206, 999, 999},
    {"StartAtEnd", "bytes=1000-", 200, 0, 999},
    {"StartAfterEnd", "bytes=5-2", 200, 0, 999},
    {"ZeroSuffix", "bytes=-0", 200, 0, 999},
    {"DashOnly", "bytes=-", 200, 0, 999},
    {"NothingAfterEquals", "bytes=", 200, 0, 999},
    {"SpaceAfterEquals", "bytes= 0-99", 200, 0, 999},
    {"CapitalB", "Bytes=0-99", 200, 0, 999},
    {"SpaceBeforeBytes", " bytes=0-99", 200, 0, 999},
    {"TwoDashes", "bytes=0-9-9", 200, 0, 999},
    {"OtherUnit", "items=0-99", 200, 0, 999},
    {"StartNotANumber", "bytes=x-9", 200, 0, 999},
    {"StartBeyond64Bits", "bytes=99999999999999999999-", 200, 0, 999},
    {"DoublePlus", "bytes=++5-9", 200, 0, 999},
    {"SuffixNotANumber", "bytes=-x", 200, 0, 999},
    {"NoRangeHeader", nullptr, 200, 0, 999},
};

INSTANTIATE_TEST_SUITE_P(Headers, Ranges, ::testing::ValuesIn(kRanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ByteRange, NeedsAFileWithBytes) {
  // A size of 0 or below gives no range whatever the header says.
  EXPECT_EQ(SchemeHandler::byteRange("bytes=0-99", 0), std::nullopt);
  EXPECT_EQ(SchemeHandler::byteRange("bytes=-1", -1), std::nullopt);
  // For a one-byte file the suffix -1 is byte 0, yet the pair is (0, 1). The second number is
  // therefore not the inclusive last byte.
  EXPECT_EQ(SchemeHandler::byteRange("bytes=-1", 1), std::make_pair(int64_t{0}, int64_t{1}));
}

TEST_F(SchemeHandlerTest, EmptyFileIsWholeWhateverTheRange) {
  // An empty file has no byte a range could name, so each header still gets 200 and length 0.
  std::string url = handler.vend(scratch.write("empty.txt", ""));
  for (const char* range : {"bytes=0-99", "bytes=-1", "bytes=0-"}) {
    auto served = serve(handler, url, {{"Range", range}});
    EXPECT_EQ(served.status, 200) << range;
    EXPECT_EQ(served.header("Content-Length"), "0") << range;
    EXPECT_EQ(served.header("Accept-Ranges"), "bytes") << range;
  }
}

TEST_F(SchemeHandlerTest, VendedUrlHasALowerCaseTokenAndTheEncodedName) {
  auto file = scratch.write("My Clip #1.mp4", "clip");
  std::string url = handler.vend(file);
  const std::string prefix = "bvpanel://local/";
  // The URL is the 16-character prefix, a 36-character token, then "/" and the encoded file name.
  // Here the space becomes %20 and '#' becomes %23.
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(isLowerUuid(url.substr(prefix.size(), 36))) << url;
  EXPECT_EQ(url.substr(prefix.size() + 36), "/My%20Clip%20%231.mp4");
  EXPECT_NE(handler.vend(file), url) << "every vend makes a new token";
}

TEST(SchemeVend, EncodesAllButPathCharacters) {
  SchemeHandler handler("/panel");
  // The lambda keeps what follows the URL's last slash, the encoded name segment.
  auto name = [&](const std::string& file) {
    std::string url = handler.vend(file);
    return url.substr(url.rfind('/', url.size() - 1) + 1);
  };
  // Unreserved characters, sub-delimiters, ':' and '@' pass through unencoded.
  EXPECT_EQ(name("/m/a-b_c.d~e!$&'()*+,;=:@.mov"), "a-b_c.d~e!$&'()*+,;=:@.mov");
  // Non-ASCII names are encoded byte by byte from their UTF-8 form, and '%' itself becomes %25.
  EXPECT_EQ(name("/m/Café ünd %.m4a"), "Caf%C3%A9%20%C3%BCnd%20%25.m4a");
  EXPECT_EQ(name("/m/q?x[1]\"<>.srt"), "q%3Fx%5B1%5D%22%3C%3E.srt");
  // A trailing slash on the vended path leaves the folder's own name as the last segment.
  EXPECT_EQ(name("/m/folder/"), "folder");
}

TEST_F(SchemeHandlerTest, VendedFileIsServedWhateverItsNameSegment) {
  std::string url = handler.vend(scratch.write("clip.mov", "moving"));
  std::string token = url.substr(0, url.rfind('/'));
  for (const std::string& variant : {url, token, token + "/", token + "/other.name"}) {
    auto served = serve(handler, variant);
    EXPECT_EQ(served.status, 200) << variant;
    EXPECT_EQ(served.body, "moving") << variant;
    // The type comes from the vended file's .mov, not from the name segment in the request, so
    // "other.name" still gets video/quicktime.
    EXPECT_EQ(served.header("Content-Type"), "video/quicktime") << variant;
  }
}

TEST_F(SchemeHandlerTest, VendedFileThatVanishedAnswers404) {
  auto file = scratch.write("gone.m4a", "audio");
  std::string url = handler.vend(file);
  // The file is removed after vend, so the token outlives the file and the request gets 404.
  std::filesystem::remove(file);
  EXPECT_EQ(serve(handler, url).status, 404);
}

TEST_F(SchemeHandlerTest, VendedNameWithANulIsNotCutShort) {
  auto file = scratch.write("clip.mp4", "clip");
  // clip.mp4 exists, so a 200 here would mean the vended name had been cut at its NUL.
  std::string url = handler.vend(file.string() + std::string(1, '\0') + ".srt");
  EXPECT_EQ(serve(handler, url).status, 404);
}

// A sysfs attribute claims a page of bytes but holds only a few: the same as a file that shrank
// after its size was taken.
class ShrunkFile : public SchemeHandlerTest {
 protected:
  void SetUp() override {
    // SetUp fails on a host where this attribute does not report 4096 bytes or does not hold
    // between 1 and 99 bytes.
    ASSERT_EQ(std::filesystem::file_size(kFile), 4096u) << kFile;
    std::ifstream in(kFile);
    held.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(held.empty());
    ASSERT_LT(held.size(), 100u);
  }

  static constexpr const char* kFile = "/sys/devices/system/cpu/online";
  // This initialiser runs when the fixture is constructed, after the base constructor and before
  // SetUp.
  std::string url = handler.vend(kFile);
  std::string held;
};

TEST_F(ShrunkFile, RangeGetsTheBytesThatAreThere) {
  auto served = serve(handler, url, {{"Range", "bytes=0-999"}});
  EXPECT_EQ(served.status, 206);
  EXPECT_EQ(served.body, held);
  EXPECT_EQ(served.header("Content-Length"), std::to_string(held.size()));
  // The total in Content-Range stays the stated 4096 while the last byte is the last one there. If
  // 4 bytes were there, it would read "bytes 0-3/4096".
  EXPECT_EQ(served.header("Content-Range"), "bytes 0-" + std::to_string(held.size() - 1) + "/4096");
}

TEST_F(ShrunkFile, RangePastTheBytesThatAreThereAnswers404) {
  // Byte 1000 lies inside the stated size but past the real bytes, so the answer is 404 with no
  // Content-Range.
  auto served = serve(handler, url, {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(served.status, 404);
  EXPECT_EQ(served.header("Content-Range"), std::nullopt);
}

TEST_F(ShrunkFile, WholeFileIsWhatIsThere) {
  auto served = serve(handler, url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, held);
  // Without a range the length is what was read, not the stated size.
  EXPECT_EQ(served.header("Content-Length"), std::to_string(held.size()));
}

TEST_F(SchemeHandlerTest, VendedPipeAnswers404WithoutWaitingForAWriter) {
  auto fifo = scratch.path() / "pipe.mp4";
  // No writer ever opens the FIFO, so any answer at all shows the handler did not block opening
  // it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(serve(handler, handler.vend(fifo)).status, 404);
}

TEST_F(SchemeHandlerTest, HeldTextIsPlainUtf8AndIgnoresRanges) {
  const std::string text = "<fcpxml>Café</fcpxml>";
  std::string url = handler.hold(text);
  EXPECT_EQ(url.substr(0, 15), "bvpanel://blob/");
  EXPECT_TRUE(isLowerUuid(url.substr(15))) << url;
  auto served = serve(handler, url, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, text);
  // A held blob's headers, unlike a file's, have no Accept-Ranges, in line with the ignored Range.
  EXPECT_EQ(served.headers, (SchemeHeaders{{"Content-Type", "text/plain; charset=utf-8"},
                                           {"Content-Length", std::to_string(text.size())},
                                           {"Cache-Control", "no-store"},
                                           {"Access-Control-Allow-Origin", "bvpanel://app"}}));
}

TEST_F(SchemeHandlerTest, ReleaseForgetsOnlyThatBlob) {
  std::string kept = handler.hold("kept");
  std::string dropped = handler.hold("dropped");
  // Each of these fails to name a held blob, and releasing it must leave both blobs in place.
  for (const char* noise : {"not a url at all", "bvpanel://blob", "bvpanel://blob/", "%zz", ""}) {
    handler.release(noise);
  }
  handler.release(dropped);
  handler.release(dropped);  // twice is harmless
  EXPECT_EQ(serve(handler, dropped).status, 404);
  EXPECT_EQ(serve(handler, kept).body, "kept");
}

TEST_F(SchemeHandlerTest, StoppedTaskGetsNothingAndLaterTasksAreAnswered) {
  std::string url = handler.vend(scratch.write("clip.mp4", thousandBytes()));
  // Each task is stopped right after start. The second URL has an unknown host, so its answer
  // would have been a 404.
  auto stopped = std::make_shared<test::RecordingTask>(url);
  handler.start(stopped);
  handler.stop(*stopped);
  auto failing = std::make_shared<test::RecordingTask>("bvpanel://nowhere");
  handler.start(failing);
  handler.stop(*failing);

  auto served = serve(handler, url);
  EXPECT_EQ(served.status, 200);
  // The later serve and this 50 ms pump give any answer already queued for the stopped tasks time
  // to arrive.
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(stopped->answers, 0);
  EXPECT_EQ(failing->answers, 0);
}

struct MimeCase {
  const char* name;
  const char* file;
  const char* type;
};
void PrintTo(const MimeCase& c, std::ostream* os) { *os << c.name; }

class Mime : public ::testing::TestWithParam<MimeCase> {};

TEST_P(Mime, FollowsTheTableThenThePlatform) {
  // mime is static and takes only a path, so no handler is needed.
  EXPECT_EQ(SchemeHandler::mime(GetParam().file), GetParam().type);
}

// Extensions match in any case, and text types carry a UTF-8 charset. Subtitle and fcpxml files
// are plain text, and pdf is left to the platform. An unknown extension, no extension, or a
// well-known name without one all give application/octet-stream.
const MimeCase kMimes[] = {
    {"Html", "/p/index.html", "text/html; charset=utf-8"},
    {"HtmUpper", "/p/OLD.HTM", "text/html; charset=utf-8"},
    {"Module", "/p/app.mjs", "text/javascript; charset=utf-8"},
    {"Css", "/p/style.css", "text/css; charset=utf-8"},
    {"Json", "/p/data.json", "application/json; charset=utf-8"},
    {"Svg", "/p/icon.svg", "image/svg+xml"},
    {"Jpeg", "/p/still.jpeg", "image/jpeg"},
    {"Woff2", "/p/face.woff2", "font/woff2"},
    {"Collection", "/p/faces.ttc", "font/collection"},
    {"M4v", "/p/clip.m4v", "video/mp4"},
    {"MovUpper", "/p/CLIP.MOV", "video/quicktime"},
    {"M4a", "/p/mix.m4a", "audio/mp4"},
    {"Wav", "/p/mix.wav", "audio/wav"},
    {"Mp3", "/p/mix.mp3", "audio/mpeg"},
    {"Srt", "/p/captions.srt", "text/plain; charset=utf-8"},
    {"FcpxmlUpper", "/p/notes.FCPXML", "text/plain; charset=utf-8"},
    {"PlatformPdf", "/p/manual.pdf", "application/pdf"},
    {"UnknownExtension", "/p/data.zzqqxy", "application/octet-stream"},
    {"NoExtension", "/p/README", "application/octet-stream"},
    {"NoExtensionKnownName", "/p/Makefile", "application/octet-stream"},
};

INSTANTIATE_TEST_SUITE_P(Files, Mime, ::testing::ValuesIn(kMimes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchemeHandlerTest, GigabyteFileIsStreamedNotHeld) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  auto file = scratch.path() / "big.mov";
  // Four bytes are written and the file is then extended to 1 GiB, so most of it is a hole that
  // reads as zeros.
  std::filesystem::resize_file(scratch.write("big.mov", "head"), kGiB);
  std::string url = handler.vend(file);
  // Taken after vend and before the request, so only serving and reading count toward the growth.
  const int64_t before = test::residentBytes();

  auto task = std::make_shared<test::RecordingTask>(url);
  handler.start(task);
  ASSERT_TRUE(pumpUntil([&] { return task->answers > 0; }));
  ASSERT_EQ(task->received->status, 200);
  EXPECT_EQ(task->received->header("Content-Length"), std::to_string(kGiB));
  std::vector<char> chunk(1 << 20);
  int64_t total = 0;
  while (std::size_t n = task->received->body.read(chunk)) total += static_cast<int64_t>(n);

  EXPECT_EQ(total, kGiB);
  // Growth under 64 MiB for a 1 GiB body shows the body was read piece by piece, not held whole.
  EXPECT_LT(test::residentBytes() - before, 64 << 20);
}

TEST(SchemeBody, FileThatEndsEarlyFailsTheRead) {
  ScratchFolder scratch;
  auto file = scratch.write("short.bin", std::string(10, 'x'));
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  SchemeBody body("head", std::move(fd), 0, 100);  // promises more than the file has
  // size() is the head's 4 bytes plus the promised 100, not the 10 the file holds.
  EXPECT_EQ(body.size(), 104);
  EXPECT_THROW(body.readAll(), std::runtime_error);
}

}  // namespace
}  // namespace bv
