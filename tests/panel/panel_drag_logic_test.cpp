// The web view's drag decisions, without a display: which drags are taken, which data wins,
// what a drop record holds, hover reports and the armed offer.
#include "panel/panel_drag_logic.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/bv_error.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {

using Answer = PanelDragLogic::Answer;
using Kind = PanelDragLogic::Plan::Kind;

// The type used for most pasteboard rows, and for the drops that `pasteboardDrop` makes.
const std::string kV11 = "com.apple.finalcutpro.xml.v1-11";
const std::string kGeneric = "com.apple.finalcutpro.xml";
// The file-list format, taken from `kUriListType`.
const std::string kUriList(kUriListType);
// The exact message a too-large document's error must carry.
const std::string kDropTooLarge = "That project is larger than 64 MB, more than Brelvo can read.";

// Stands in for a drag. `own` marks a drag started in the panel, `formats` are the offered types,
// and `list` is the file-list text, or `nullopt` while it has not been read.
struct FakeDrag : DragData {
  FakeDrag(bool own, std::set<std::string> formats, std::optional<std::string> list)
      : own(own), formats(std::move(formats)), list(std::move(list)) {}

  bool own;
  std::set<std::string> formats;
  std::optional<std::string> list;

  bool fromPanel() const override { return own; }
  // `count` is 0 or 1 on a set, converted to the bool `offers` returns.
  bool offers(std::string_view type) const override { return formats.count(std::string(type)); }
  std::optional<std::string> uriList() const override { return list; }
};

// Helpers for the three kinds of drag: a foreign pasteboard, a foreign file list already read, and
// the panel's own drag.
FakeDrag pasteboard(std::set<std::string> formats) { return FakeDrag(false, std::move(formats), std::nullopt); }
FakeDrag files(std::string list) { return FakeDrag(false, {kUriList}, std::move(list)); }
FakeDrag own(std::set<std::string> formats) { return FakeDrag(true, std::move(formats), std::nullopt); }

TEST(FcpxmlTypes, AreTheEightFinalCutTypesNewestFirst) {
  // The order matters: the first of these that a drag offers is the one read, as the "newest
  // offered type wins" row shows.
  const std::vector<std::string> want = {
      "com.apple.finalcutpro.xml.v1-14", "com.apple.finalcutpro.xml.v1-13",
      "com.apple.finalcutpro.xml.v1-12", "com.apple.finalcutpro.xml.v1-11",
      "com.apple.finalcutpro.xml.v1-10", "com.apple.finalcutpro.xml.v1-9",
      "com.apple.finalcutpro.xml.v1-8",  "com.apple.finalcutpro.xml"};
  EXPECT_EQ(fcpxmlTypes(), want);
}

struct DropCase {
  const char* name;
  FakeDrag drag;
  // The answer expected from both `entered` and `updated`, which must agree with each other and
  // with the planned kind.
  Answer enter;
  Kind plan;
  std::string type;  // Pasteboard: the type read
  XmlFile file;      // File: the file read
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

const DropCase kDrops[] = {
    {"v1-11 and generic: v1-11 wins", pasteboard({kGeneric, kV11}), Answer::Copy, Kind::Pasteboard,
     kV11, {}},
    {"newest offered type wins", pasteboard({"com.apple.finalcutpro.xml.v1-8",
                                             "com.apple.finalcutpro.xml.v1-14"}),
     Answer::Copy, Kind::Pasteboard, "com.apple.finalcutpro.xml.v1-14", {}},
    {"generic type alone", pasteboard({kGeneric}), Answer::Copy, Kind::Pasteboard, kGeneric, {}},
    {"v1-7 alone goes to the web view", pasteboard({"com.apple.finalcutpro.xml.v1-7"}), Answer::Pass,
     Kind::Pass, "", {}},
    {"plain text goes to the web view", pasteboard({"text/plain", "text/html"}), Answer::Pass,
     Kind::Pass, "", {}},
    {"own drag of FCPXML is refused", own({kV11}), Answer::Refuse, Kind::Refuse, "", {}},
    {"own drag of text is refused", own({"text/plain"}), Answer::Refuse, Kind::Refuse, "", {}},
    {"pasteboard type wins over a file",
     FakeDrag(false, {kUriList, "com.apple.finalcutpro.xml.v1-10"}, "file:///x/a.fcpxml\r\n"),
     Answer::Copy, Kind::Pasteboard, "com.apple.finalcutpro.xml.v1-10", {}},
    {"upper-case extension qualifies", files("file:///x/Project.FCPXML\r\n"), Answer::Copy,
     Kind::File, "", {"/x/Project.FCPXML", "Project.FCPXML"}},
    {"first qualifying file in list order",
     files("file:///x/a.png\r\nfile:///x/Show.fcpxmld\r\nfile:///x/c.fcpxml\r\n"), Answer::Copy,
     Kind::File, "", {"/x/Show.fcpxmld", "Show.fcpxmld"}},
    {"bundle with a trailing slash keeps its name", files("file:///x/Show.fcpxmld/"), Answer::Copy,
     Kind::File, "", {"/x/Show.fcpxmld/", "Show.fcpxmld"}},
    {"comment lines and LF endings", files("# from a file manager\nfile:///x/b.fcpxml\n"),
     Answer::Copy, Kind::File, "", {"/x/b.fcpxml", "b.fcpxml"}},
    {"escaped name is decoded", files("file:///x/My%20Show.fcpxml"), Answer::Copy, Kind::File, "",
     {"/x/My Show.fcpxml", "My Show.fcpxml"}},
    {"other files go to the web view", files("file:///x/a.png\r\nfile:///x/b.xml\r\n"),
     Answer::Pass, Kind::Pass, "", {}},
    {"remote URI is no file", files("https://example.invalid/a.fcpxml\r\n"), Answer::Pass,
     Kind::Pass, "", {}},
    {"file URI of another host is no local file", files("file://server/x/a.fcpxml\r\n"),
     Answer::Pass, Kind::Pass, "", {}},
    {"file URI of localhost is local", files("file://localhost/x/a.fcpxml\r\n"), Answer::Copy,
     Kind::File, "", {"/x/a.fcpxml", "a.fcpxml"}},
    {"unread file list goes to the web view", FakeDrag(false, {kUriList}, std::nullopt), Answer::Pass,
     Kind::Pass, "", {}},
    {"extension only in the folder name", files("file:///x/a.fcpxml/clip.mov"), Answer::Pass,
     Kind::Pass, "", {}},
};

class Drops : public testing::TestWithParam<DropCase> {};

TEST_P(Drops, EnterUpdateAndDropAgree) {
  const auto& c = GetParam();
  // No hover reporter is given; these rows check only the answers and the plan.
  PanelDragLogic logic({});
  EXPECT_EQ(logic.entered(c.drag), c.enter);
  EXPECT_EQ(logic.updated(c.drag), c.enter);
  auto plan = logic.performed(c.drag);
  EXPECT_EQ(plan.kind, c.plan);
  // `type` is checked only for pasteboard plans, and `file` only for file plans, since the other
  // field is unused.
  if (c.plan == Kind::Pasteboard) {
    EXPECT_EQ(plan.type, c.type);
  }
  if (c.plan == Kind::File) {
    EXPECT_EQ(plan.file, c.file);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Drops, testing::ValuesIn(kDrops),
                         test::rowName<DropCase>);

struct FollowCase {
  const char* name;
  FakeDrag drag;
  // Whether the drag's motion should be tracked at all.
  bool follow;
  // True only when a file list is offered but not yet read and no FCPXML type already decides the
  // drag.
  bool needsList;
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

const FollowCase kFollows[] = {
    {"FCPXML type", pasteboard({kV11}), true, false},
    {"own drag", own({"text/plain"}), true, false},
    {"unread file list", FakeDrag(false, {kUriList}, std::nullopt), true, true},
    {"read file list", files("file:///x/a.png"), true, false},
    {"FCPXML type and unread file list", FakeDrag(false, {kUriList, kV11}, std::nullopt), true, false},
    {"text only", pasteboard({"text/plain"}), false, false},
};

class Follows : public testing::TestWithParam<FollowCase> {};

TEST_P(Follows, FollowsOnlyWhatMayConcernIt) {
  const auto& c = GetParam();
  EXPECT_EQ(PanelDragLogic::worthFollowing(c.drag), c.follow);
  EXPECT_EQ(PanelDragLogic::needsFileList(c.drag), c.needsList);
}

INSTANTIATE_TEST_SUITE_P(Table, Follows, testing::ValuesIn(kFollows),
                         test::rowName<FollowCase>);

enum class Step { Enter, Update, Exit, Drop };

struct HoverCase {
  const char* name;
  FakeDrag drag;
  std::vector<Step> steps;
  // The on/off notifications expected, in order. Each change is reported once, and a drop or exit
  // after the hover has ended adds nothing.
  std::vector<bool> reports;
};

void PrintTo(const HoverCase& c, std::ostream* os) { *os << c.name; }

// Only drags the panel would take start a hover. Own drags and plain text never report, and an
// exit with no enter reports nothing.
const HoverCase kHovers[] = {
    {"enter, updates, leave", pasteboard({kV11}),
     {Step::Enter, Step::Update, Step::Update, Step::Exit}, {true, false}},
    {"repeated enter reports once", pasteboard({kV11}), {Step::Enter, Step::Enter, Step::Exit},
     {true, false}},
    {"drop ends the hover once", pasteboard({kV11}), {Step::Enter, Step::Update, Step::Drop,
     Step::Exit}, {true, false}},
    {"leave before drop ends it once", files("file:///x/a.fcpxml"),
     {Step::Enter, Step::Exit, Step::Drop}, {true, false}},
    {"own drag never hovers", own({kV11}), {Step::Enter, Step::Update, Step::Exit, Step::Drop},
     {}},
    {"other drag never hovers", pasteboard({"text/plain"}),
     {Step::Enter, Step::Update, Step::Drop}, {}},
    {"leave without enter reports nothing", pasteboard({kV11}), {Step::Exit}, {}},
};

class Hovers : public testing::TestWithParam<HoverCase> {};

TEST_P(Hovers, ReportEachChangeOnce) {
  const auto& c = GetParam();
  std::vector<bool> reports;
  PanelDragLogic logic([&](bool on) { reports.push_back(on); });
  for (auto step : c.steps) {
    switch (step) {
      case Step::Enter: logic.entered(c.drag); break;
      case Step::Update: logic.updated(c.drag); break;
      case Step::Exit: logic.exited(); break;
      case Step::Drop: logic.performed(c.drag); break;
    }
  }
  EXPECT_EQ(reports, c.reports);
  // Whatever the steps, the hover must have ended by the end of each row.
  EXPECT_FALSE(logic.hovering());
}

INSTANTIATE_TEST_SUITE_P(Table, Hovers, testing::ValuesIn(kHovers),
                         test::rowName<HoverCase>);

TEST(DropHover, EndsBeforeTheDropIsPlanned) {
  std::vector<bool> reports;
  PanelDragLogic logic([&](bool on) { reports.push_back(on); });
  auto drag = pasteboard({kV11});
  logic.entered(drag);
  auto plan = logic.performed(drag);
  // The hover's end is reported before `performed` returns the plan, so the view is already back
  // to normal when the drop is handled.
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  EXPECT_EQ(plan.kind, Kind::Pasteboard);
}

struct BytesCase {
  const char* name;
  std::string bytes;
  bool accepted;
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

// `pasteboardDrop` takes only non-empty, valid UTF-8. A sequence cut short at the end is refused
// like any invalid byte.
const BytesCase kBytes[] = {
    {"XML text", "<fcpxml version=\"1.11\"/>", true},
    {"non-ASCII UTF-8", "<fcpxml><!-- caf\xc3\xa9 --></fcpxml>", true},
    {"empty text is refused", "", false},
    {"not UTF-8 is refused", "<fcpxml>\xff\xfe</fcpxml>", false},
    {"cut inside a character is refused", "<fcpxml>caf\xc3", false},
};

class PasteboardBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(PasteboardBytes, MakeAFinalCutDropOnlyFromUtf8Text) {
  const auto& c = GetParam();
  auto drop = pasteboardDrop(kV11, c.bytes);
  if (!c.accepted) {
    EXPECT_FALSE(drop);
    return;
  }
  ASSERT_TRUE(drop);
  // A pasteboard drop records the type read, a fixed source, and no file name.
  EXPECT_EQ(*drop, (PanelDrop{c.bytes, kV11, "finalcut", std::nullopt}));
}

INSTANTIATE_TEST_SUITE_P(Table, PasteboardBytes, testing::ValuesIn(kBytes),
                         test::rowName<BytesCase>);

// Files made on disk for each row: relative path to contents; a path ending in "/" is a folder.
struct FileCase {
  const char* name;
  // Each entry is a relative path and its contents; a path ending in "/" makes a folder instead.
  std::vector<std::pair<std::string, std::string>> made;
  std::string dropped;  // relative to the row's folder
  // The XML expected from the document, or `nullopt` when `readDocument` must refuse it.
  std::optional<std::string> xml;
  std::string fileName;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// An .fcpxml must be a file, and an .fcpxmld a folder, whose Info.fcpxml is read while its other
// files are ignored. An empty file is handed over, though empty pasteboard text is refused.
// Non-UTF-8 text and missing paths are refused.
const FileCase kFiles[] = {
    {"fcpxml file", {{"Cut.fcpxml", "<fcpxml/>"}}, "Cut.fcpxml", "<fcpxml/>", "Cut.fcpxml"},
    {"empty fcpxml is handed over", {{"Empty.fcpxml", ""}}, "Empty.fcpxml", "", "Empty.fcpxml"},
    {"bundle reads its Info.fcpxml",
     {{"Show.fcpxmld/Info.fcpxml", "<fcpxml>show</fcpxml>"}, {"Show.fcpxmld/Other.fcpxml", "x"}},
     "Show.fcpxmld", "<fcpxml>show</fcpxml>", "Show.fcpxmld"},
    {"upper-case bundle", {{"SHOW.FCPXMLD/Info.fcpxml", "<a/>"}}, "SHOW.FCPXMLD", "<a/>",
     "SHOW.FCPXMLD"},
    {"bundle without Info.fcpxml is refused", {{"Show.fcpxmld/", ""}}, "Show.fcpxmld",
     std::nullopt, ""},
    {"bundle that is a plain file is refused", {{"Flat.fcpxmld", "<fcpxml/>"}}, "Flat.fcpxmld",
     std::nullopt, ""},
    {"fcpxml that is a folder is refused", {{"Odd.fcpxml/", ""}}, "Odd.fcpxml", std::nullopt, ""},
    {"not UTF-8 is refused", {{"Latin.fcpxml", "<fcpxml>caf\xe9</fcpxml>"}}, "Latin.fcpxml",
     std::nullopt, ""},
    {"missing file is refused", {}, "Gone.fcpxml", std::nullopt, ""},
};

class Documents : public testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    // The folder is named per process and per test. A parameterized test's name includes "/" and
    // the row index, so each row gets its own nested folder.
    root = std::filesystem::temp_directory_path() /
           ("bv-drop-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that stopped before its `TearDown`.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::filesystem::path root;
};

TEST_P(Documents, ReadWholeUtf8DocumentsOrRefuse) {
  const auto& c = GetParam();
  for (const auto& [relative, contents] : c.made) {
    auto path = root / relative;
    // A path ending in "/" is made as a folder.
    if (relative.back() == '/') {
      std::filesystem::create_directories(path);
      continue;
    }
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the bytes unchanged, so the non-UTF-8 row stays invalid.
    std::ofstream(path, std::ios::binary) << contents;
  }
  // Built as a file-list line, so the file is found the same way a dragged file is.
  auto list = "file://" + (root / c.dropped).string() + "\r\n";
  auto file = xmlFileIn(list);
  // Every dropped name has a qualifying extension, so any refusal comes from `readDocument`, not
  // from finding the file.
  ASSERT_TRUE(file);
  auto drop = readDocument(*file);
  if (!c.xml) {
    EXPECT_FALSE(drop);
    return;
  }
  ASSERT_TRUE(drop);
  // File drops carry "file" as both type and source, with the dropped item's name.
  EXPECT_EQ(*drop, (PanelDrop{*c.xml, "file", "file", c.fileName}));
}

INSTANTIATE_TEST_SUITE_P(Table, Documents, testing::ValuesIn(kFiles),
                         test::rowName<FileCase>);

// A drop is held whole in memory, so a document past the limit is refused with its reason.
struct SizeCase {
  const char* name;
  // The document's size in bytes, written to disk exactly.
  std::uintmax_t bytes;
  bool taken;

  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

const SizeCase kSizes[] = {
    {"at the limit", kMaxDropBytes, true},
    {"one byte past the limit", kMaxDropBytes + 1, false},
};

class DocumentSize : public testing::TestWithParam<SizeCase> {};

TEST_P(DocumentSize, IsTakenUpToTheLimit) {
  const SizeCase& c = GetParam();
  test::TempFolder folder;
  std::string xml = "<fcpxml/>";
  // Padding with spaces keeps the text valid UTF-8, so only the size decides the result.
  xml.resize(c.bytes, ' ');
  std::ofstream(folder / "Big.fcpxml", std::ios::binary) << xml;
  XmlFile file{(folder / "Big.fcpxml").string(), "Big.fcpxml"};
  if (c.taken) {
    auto drop = readDocument(file);
    ASSERT_TRUE(drop);
    // `EXPECT_TRUE` keeps a mismatch from printing both multi-megabyte strings.
    EXPECT_TRUE(drop->xml == xml);
    return;
  }
  // Unlike a refusal for bad text, which returns empty, a document past the limit throws a
  // `BVError` carrying the reason.
  try {
    readDocument(file);
    ADD_FAILURE() << "a document past the limit was read";
  } catch (const BVError& refused) {
    EXPECT_EQ(refused.code, "READ_FAILED");
    EXPECT_EQ(refused.message, kDropTooLarge);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DocumentSize, testing::ValuesIn(kSizes),
                         test::rowName<SizeCase>);

TEST(ArmedOffer, ServesOneDragOnly) {
  PanelDragLogic logic({});
  PanelOffer offer{{{kV11, "<fcpxml/>"}}, "Project"};
  // The first `takeArmed` returns the offer and clears it, so a second drag gets nothing.
  logic.arm(offer);
  EXPECT_EQ(logic.takeArmed(), offer);
  EXPECT_EQ(logic.takeArmed(), std::nullopt);
}

TEST(ArmedOffer, MouseUpDisarms) {
  PanelDragLogic logic({});
  logic.arm(PanelOffer{{{kV11, "<fcpxml/>"}}, "Project"});
  // Releasing the mouse drops the armed offer before any drag takes it.
  logic.mouseUp();
  EXPECT_EQ(logic.takeArmed(), std::nullopt);
}

TEST(ArmedOffer, ArmingNothingDisarmsAndArmingAgainReplaces) {
  PanelDragLogic logic({});
  logic.arm(PanelOffer{{{kV11, "one"}}, "One"});
  // Arming `nullopt` disarms; arming again with an offer replaces the one held.
  logic.arm(std::nullopt);
  EXPECT_FALSE(logic.armed());
  logic.arm(PanelOffer{{{kV11, "one"}}, "One"});
  logic.arm(PanelOffer{{{kV11, "two"}}, "Two"});
  EXPECT_EQ(logic.takeArmed()->label, "Two");
}

}  // namespace
}  // namespace bv
