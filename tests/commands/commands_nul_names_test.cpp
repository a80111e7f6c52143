// Every panel command that takes a file, a path, an address or a font's name from the page,
// given a string with a NUL in it, through a real bridge: the system's calls would read such a
// string only up to the NUL, where it names another file, so each command answers as it does
// for a name that does not exist, and nothing is read, sent, made or removed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_panel_support.h"
#include "commands/commands_captions.h"
#include "commands/commands_eyecontact.h"
#include "commands/commands_fonts.h"
#include "commands/commands_media.h"
#include "commands/commands_tools.h"
#include "finalcut/files.h"
#include "media/bookmark.h"
#include "media/clip_fixtures.h"
#include "media/media_fixtures.h"
#include "panel/private_fonts.h"
#include "support/table/row_name.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

using test::answered;
using test::refused;
using test::Reply;

// These are the answers for names that do not exist, shared by several rows.
const json kSourceMissing = refused("SOURCE_MISSING", "Source file not found on disk.");
const json kNoFont = refused("NO_FONT", "That font isn't installed.");
const json kNotAFile = refused("NO_MEDIA", "This clip's media isn't a file on this Mac.");

// In the rows' strings: "{nul}" is a NUL; "{tone}", "{clip}" and "{notes}" are readable files
// (a sound, a video, a text), "{ours}" a file in the system's temporary folder, "{mark}" a
// bookmark of the tone, and "{url}" an address on the loopback server that answers 200.
struct NulCase {
  const char* name;
  const char* command;
  json args;
  // want is filled in like args, so an expected detail can repeat the same paths.
  json want;

  friend void PrintTo(const NulCase& c, std::ostream* os) { *os << c.name; }
};

// In every row the part before the NUL names something real: a real file, an installed font, a
// live address. A command that stopped at the NUL would therefore succeed. In the expected probe
// messages the NUL appears as the two characters "\0".
const NulCase kCases[] = {
    {"media probe", "media:probe", {{"path", "{tone}{nul}.txt"}},
     refused("INTERNAL", "Cannot open \"tone.wav\\0.txt\": No such file or directory")},
    {"media vend", "media:vend", {{"path", "{notes}{nul}.mp4"}},
     refused("NO_MEDIA", "That file isn't there any more.")},
    {"media resolve of a file address", "media:resolve", {{"src", "file://{tone}{nul}.txt"}},
     kNotAFile},
    {"media resolve of a bookmark", "media:resolve", {{"bookmark", "{mark}{nul}"}}, kNotAFile},
    {"media mixdown of a piece", "media:mixAudio",
     {{"pieces",
       {{{"t0", 0}, {"t1", 1}, {"mediaIn", 0}, {"mediaOut", 1}, {"src", "file://{tone}{nul}.txt"}}}},
      {"duration", 1}},
     {{"ok", false},
      {"code", "NO_MEDIA"},
      {"message", "This clip's media isn't a file on this Mac."},
      {"detail", "file://{tone}{nul}.txt"}}},
    {"captions mixdown file", "captions:mp3", {{"file", "{ours}{nul}.txt"}},
     refused("BAD_ARGS", "Brelvo can't find the mixed audio.")},
    {"captions transcription of a file", "captions:transcribe",
     {{"file", "{ours}{nul}.txt"}, {"token", "t"}},
     refused("BAD_ARGS", "Brelvo can't find the audio to transcribe.")},
    {"captions discard", "captions:discard", {{"files", {"{ours}{nul}.txt"}}}, answered(0)},
    {"silence detection of a file", "tools:detectSilence",
     {{"audio", "{ours}{nul}.txt"}, {"token", "t"}},
     refused("BAD_ARGS", "That audio file is not one Brelvo made.")},
    {"eye contact frame", "eyecontact:frame", {{"path", "{clip}{nul}.txt"}}, kSourceMissing},
    {"eye contact probe", "eyecontact:probe", {{"path", "{clip}{nul}.txt"}},
     refused("INTERNAL", "Cannot open \"clip.mov\\0.txt\": No such file or directory")},
    {"eye contact stat", "eyecontact:stat", {{"path", "{notes}{nul}.mp4"}},
     answered({{"exists", false}, {"size", 0}})},
    {"eye contact render", "eyecontact:render", {{"path", "{clip}{nul}.txt"}, {"end", 1}},
     kSourceMissing},
    {"eye contact upload of a file", "eyecontact:upload",
     {{"url", "{url}"}, {"file", "{clip}{nul}.txt"}}, kSourceMissing},
    {"eye contact upload to an address", "eyecontact:upload",
     {{"url", "{url}{nul}.txt"}, {"file", "{clip}"}},
     refused("BAD_ARGS", "The upload address is missing.")},
    {"eye contact download from an address", "eyecontact:download", {{"url", "{url}{nul}.txt"}},
     refused("BAD_ARGS", "The download address is missing.")},
    {"eye contact discard", "eyecontact:discard", {{"file", "{ours}{nul}.txt"}}, answered(false)},
    {"font file of a family", "fonts:file", {{"family", "Lato{nul}x"}}, kNoFont},
    {"font file of a style", "fonts:file", {{"family", "Lato"}, {"style", "Bold{nul}x"}},
     kNoFont},
    {"font file of a postscript name", "fonts:file", {{"postscript", "Lato-Bold{nul}x"}},
     kNoFont},
    {"font coverage of a family", "fonts:covers", {{"family", "Lato{nul}x"}, {"chars", "A"}},
     answered({{"installed", false}, {"covers", nullptr}})},
    {"font check of a family", "fonts:check", {{"family", "Lato{nul}x"}}, answered(false)},
    {"font check of a style", "fonts:check", {{"family", "Lato"}, {"style", "Bold{nul}x"}},
     answered(false)},
};

// The search resumes after the inserted text, so a replacement that contains from is not scanned
// again.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class NulNames : public ::testing::TestWithParam<NulCase> {
 protected:
  // The media files, made once: every row only reads them.
  static void SetUpTestSuite() {
    // The media files are made once per suite in their own folder, apart from each row's roots,
    // since the rows only read them.
    media = std::make_unique<test::TempFolder>();
    test::makeTone(*media / "tone.wav", test::Tone{});
    test::makeClip(*media / "clip.mov", test::ClipSpec{});
    std::ofstream(*media / "notes.txt") << "not a clip";
  }
  static void TearDownTestSuite() { media.reset(); }

  void SetUp() override {
    Files::overrideRoots(Files::Roots{folder / "tmp", folder / "home"});
    registerMediaCommands(*calls.bridge, test::unowned(panel));
    registerCaptionCommands(*calls.bridge, test::unowned(panel));
    registerToolCommands(*calls.bridge, test::unowned(panel));
    registerEyeContactCommands(*calls.bridge, test::unowned(panel));
    // No controller: "fonts:file" answers as it does once the panel is gone.
    registerFontsCommands(*calls.bridge, test::gonePanel());
    // A file named like one of the system's mixdowns, in the temporary root. It must still be the
    // only entry there after each row.
    ours = Files::temp() / "brelvo-audio-0A1B2C3D.m4a";
    std::ofstream(ours) << "the system's own mixdown";
    // The route is named after the current test, so one row's requests never count against
    // another's.
    test::service().route(path("put"), Reply::text(200, ""));
  }
  void TearDown() override { Files::overrideRoots(std::nullopt); }

  std::string path(const std::string& name) const {
    return "/nul-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "/" + name;
  }

  json filledIn(json value) const {
    if (value.is_string()) {
      std::string text = value.get<std::string>();
      // The NUL is built with std::string(1, '\0'), because a "\0" literal read as a C string
      // would be empty.
      replaceAll(text, "{nul}", std::string(1, '\0'));
      replaceAll(text, "{tone}", (*media / "tone.wav").string());
      replaceAll(text, "{clip}", (*media / "clip.mov").string());
      replaceAll(text, "{notes}", (*media / "notes.txt").string());
      replaceAll(text, "{ours}", ours.string());
      replaceAll(text, "{mark}", Bookmark::make(*media / "tone.wav"));
      replaceAll(text, "{url}", test::service().url(path("put")));
      return text;
    }
    // Iterating an object visits its values, so only values are filled in, never keys; arrays are
    // filled element by element.
    if (value.is_structured()) {
      for (auto& element : value) element = filledIn(element);
    }
    return value;
  }

  std::vector<std::string> namesIn(const fs::path& place) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(place)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static inline std::unique_ptr<test::TempFolder> media;
  test::TempFolder folder;
  // The private font set is installed, so the names before the NUL in the font rows exist in it.
  test::PrivateFonts fonts{folder.path()};
  fs::path ours;
  test::PageCalls calls;
  std::shared_ptr<test::StandalonePanel> panel =
      std::make_shared<test::StandalonePanel>(calls.bridge, test::service().url("/"));
};

TEST_P(NulNames, AnswerAsForANameThatDoesNotExist) {
  // Both the arguments and the expected answer are filled in with the same paths before they are
  // compared.
  EXPECT_EQ(calls.call(GetParam().command, filledIn(GetParam().args)), filledIn(GetParam().want));
  EXPECT_TRUE(test::service().requests(path("put")).empty()) << "nothing was sent";
  // The temporary root must still hold ours and nothing else: no file was made and ours was not
  // removed.
  EXPECT_EQ(namesIn(Files::temp()), std::vector<std::string>{ours.filename().string()})
      << "nothing was made or removed";
}

INSTANTIATE_TEST_SUITE_P(Rows, NulNames, testing::ValuesIn(kCases), test::rowName<NulCase>);

}  // namespace
}  // namespace bv
