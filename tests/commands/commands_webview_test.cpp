// The app and Final Cut commands from the sample panel page in a real WebKitGTK view, with the
// simulated Final Cut Pro host in the process's global symbol scope as the extension loader
// puts it: the timeline round trip, offers, the clipboard, released drops and a picked file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/glib_ptr.h"
#include "base/main_queue.h"
#include "finalcut/files.h"
#include "panel/foreign_drop_target.h"
#include "panel/panel_controller.h"
#include "panel/panel_drag_logic.h"
#include "panel/panel_page_support.h"
#include "panel/x_pointer.h"
#include "support/simulated_host/simulated_host_control.h"
#include "support/table/row_name.h"
#include "support/workspace/fake_workspace.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WebViewHarness;

// The host's XML pasteboard type and the plain-text type; the clipboard offers each under several
// names below.
const std::string kV11 = "com.apple.finalcutpro.xml.v1-11";
const std::string kText = "public.utf8-plain-text";

// The default display's clipboard, which the panel also writes to, so the tests read back what the
// panel put there.
GdkClipboard* clipboard() { return gdk_display_get_clipboard(gdk_display_get_default()); }

// The state of one async clipboard read: a growable memory stream the bytes are spliced into, and
// the result, which is set once the read ends either way.
struct BytesRead {
  GObjectPtr<GOutputStream> into{g_memory_output_stream_new_resizable()};
  std::optional<std::string> bytes;
};

// Copies the memory stream's contents by its size, so NUL bytes survive. It stores "(unreadable)"
// if splicing failed, so the waiting loop always ends.
void bytesSpliced(GObject* into, GAsyncResult* result, gpointer read) {
  auto* state = static_cast<BytesRead*>(read);
  bool spliced = g_output_stream_splice_finish(G_OUTPUT_STREAM(into), result, nullptr) >= 0;
  auto* memory = G_MEMORY_OUTPUT_STREAM(into);
  state->bytes.emplace(spliced ? std::string(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                                             g_memory_output_stream_get_data_size(memory))
                               : "(unreadable)");
}

// On a failed open it records "(unreadable)" at once. Otherwise it splices the stream into memory
// and closes both streams when done.
void streamOpened(GObject* source, GAsyncResult* result, gpointer read) {
  auto* state = static_cast<BytesRead*>(read);
  GObjectPtr<GInputStream> from(gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, nullptr));
  if (!from) {
    state->bytes.emplace("(unreadable)");
    return;
  }
  auto flags = static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                     G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET);
  g_output_stream_splice_async(state->into.get(), from.get(), flags, G_PRIORITY_DEFAULT, nullptr,
                               bytesSpliced, read);
}

// The clipboard's bytes for one type.
std::optional<std::string> clipboardBytes(const std::string& type) {
  // The callbacks point at this stack object, so the function must not return before they have
  // finished.
  BytesRead read;
  // GDK takes a NULL-terminated list of MIME types.
  const char* types[] = {type.c_str(), nullptr};
  gdk_clipboard_read_async(clipboard(), types, G_PRIORITY_DEFAULT, nullptr, streamOpened, &read);
  // Runs the main loop for up to five seconds. On a timeout, bytes stays empty and nullopt is
  // returned.
  EXPECT_TRUE(pumpUntil([&] { return read.bytes.has_value(); }, 5s));
  return read.bytes;
}

// Whether the clipboard offers exactly these types.
bool clipboardOffersOnly(const std::vector<std::string>& types) {
  GdkContentFormats* formats = gdk_clipboard_get_formats(clipboard());
  gsize count = 0;
  // Equal counts plus containment of each wanted type means the clipboard offers exactly this set,
  // as long as the list has no duplicates.
  gdk_content_formats_get_mime_types(formats, &count);
  return count == types.size() &&
         std::all_of(types.begin(), types.end(), [&](const std::string& type) {
           return gdk_content_formats_contain_mime_type(formats, type.c_str());
         });
}

// Builds the simulated host's scene, opens the panel page with the fake workspace, and records
// every "fcp" event the page gets in window.events.
class PanelCommands : public test::PanelPage {
 protected:
  void SetUp() override {
    scene = sim.buildScene();
    PanelOptions options;
    options.workspace = workspace;
    ASSERT_NO_FATAL_FAILURE(open(options));
    // Recording starts before any test call, so the tests can count events from zero.
    page->eval("window.events = []; BV.on('fcp', (e) => window.events.push(e)); true");
  }

  test::SimulatedHost sim{test::SimulatedHost::Scope::Global};
  test::SimulatedHost::Scene scene{};
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
};

// A successful command reply carrying the given data.
json ok(const json& data) { return {{"ok", true}, {"data", data}}; }

TEST_F(PanelCommands, StatePlayheadAndMovingItRoundTrip) {
  json state = call("fcp:state");
  EXPECT_EQ(state["data"]["connected"], true) << state;
  EXPECT_EQ(state["data"]["sequence"]["name"], "Interview");
  EXPECT_EQ(state["data"]["host"]["versionString"], "10.8.1");
  EXPECT_EQ(call("app:info")["data"]["host"],
            json({{"name", "Final Cut Pro"}, {"versionString", "10.8.1"},
                  {"bundleIdentifier", "com.apple.FinalCut"}}));

  // The scene starts the playhead at 3003/30000s.
  EXPECT_EQ(call("fcp:playhead")["data"]["fcpxml"], "3003/30000s");
  EXPECT_EQ(call("fcp:movePlayhead", {{"seconds", 1.5}}), ok(true));
  // 1.5 seconds are stored at timescale 240000 as 1.5 × 240000 = 360000.
  EXPECT_EQ(sim.playhead().value, 360000);
  EXPECT_EQ(sim.playhead().timescale, 240000);
  EXPECT_EQ(call("fcp:playhead"),
            ok({{"seconds", 1.5}, {"value", 360000}, {"timescale", 240000}, {"fcpxml", "360000/240000s"}}));

  // A value of 1001.9 at timescale 30000 comes back as 1001/30000s, so the fraction is dropped,
  // not rounded.
  EXPECT_EQ(call("fcp:movePlayhead", {{"value", 1001.9}, {"timescale", 30000}}), ok(true));
  EXPECT_EQ(call("fcp:playhead")["data"]["fcpxml"], "1001/30000s");

  // setMoveRefused(1) makes the host refuse the next move. The command then answers ok(false) and
  // the playhead stays where it was.
  sim.setMoveRefused(1);
  EXPECT_EQ(call("fcp:movePlayhead", {{"seconds", 9}}), ok(false));
  EXPECT_EQ(call("fcp:playhead")["data"]["fcpxml"], "1001/30000s");
  // A value with no timescale is refused as BAD_ARGS with this message, instead of a plain false.
  EXPECT_EQ(call("fcp:movePlayhead", {{"value", 1}}),
            json({{"ok", false}, {"code", "BAD_ARGS"}, {"message", "Where should the playhead go?"}}));
}

TEST_F(PanelCommands, OffersAreArmedOneAtATimeAndCopiesLandOnTheClipboardWithEveryType) {
  // One of the three types is a number. It is not among the clipboard's names checked below, so
  // only the string types reach the clipboard.
  const json types = {{kV11, "<fcpxml version=\"1.11\">caf\xc3\xa9</fcpxml>"}, {kText, "Project"},
                      {"com.example.count", 5}};
  json first = call("fcp:offer", {{"types", types}, {"label", "Project"}});
  std::string firstId = first["data"]["id"];
  // The id has 36 characters and none of the lower-case letters a to f.
  EXPECT_EQ(firstId.size(), 36u);
  EXPECT_EQ(firstId.find_first_of("abcdef"), std::string::npos) << firstId;
  EXPECT_EQ(call("fcp:armDrag", {{"id", firstId}}), ok(true));
  json second = call("fcp:offer", {{"types", types}});
  std::string secondId = second["data"]["id"];
  EXPECT_NE(secondId, firstId);
  // Once a second offer exists, the first can no longer be armed; only the newest offer can.
  // Arming without an id answers false.
  EXPECT_EQ(call("fcp:armDrag", {{"id", firstId}}), ok(false));
  EXPECT_EQ(call("fcp:armDrag", {{"id", secondId}}), ok(true));
  EXPECT_EQ(call("fcp:armDrag", json::object()), ok(false));
  EXPECT_EQ(call("fcp:disarm"), ok(true));

  // Each string type is put on the clipboard under its own name and an application/x- name, and
  // plain text also under two text/plain names. Each must read back the type's exact bytes.
  EXPECT_EQ(call("fcp:copy", {{"types", types}}), ok(true));
  const std::vector<std::pair<std::string, std::string>> offered = {
      {kV11, kV11},
      {"application/x-com.apple.finalcutpro.xml.v1-11", kV11},
      {kText, kText},
      {"application/x-public.utf8-plain-text", kText},
      {"text/plain;charset=utf-8", kText},
      {"text/plain", kText},
  };
  std::vector<std::string> names;
  for (const auto& [name, type] : offered) names.push_back(name);
  EXPECT_TRUE(clipboardOffersOnly(names));
  for (const auto& [name, type] : offered) {
    EXPECT_EQ(clipboardBytes(name), types[type].get<std::string>()) << name;
  }
}

TEST_F(PanelCommands, CopyTextEmptiesTheClipboardAndWritesPlainText) {
  EXPECT_EQ(call("app:copyText", {{"text", "caf\xc3\xa9 \xe2\x80\x94 take 2"}}), ok(true));
  EXPECT_EQ(clipboardBytes("text/plain;charset=utf-8"), "caf\xc3\xa9 \xe2\x80\x94 take 2");
  // Copying with no text empties the clipboard, so the plain text reads back as an empty string.
  EXPECT_EQ(call("app:copyText"), ok(true));
  EXPECT_EQ(clipboardBytes("text/plain;charset=utf-8"), "");
}

struct CopiedText {
  const char* name;
  std::string text;
};

// NUL is a character like any other to the page: the clipboard gets the text up to its end,
// never only up to its first NUL. One page serves every row.
TEST_F(PanelCommands, CopyTextHoldingNulCopiesTheWholeText) {
  // Each string is built with an explicit length, so the NUL bytes are part of it.
  const CopiedText texts[] = {
      {"nul inside", std::string("take\0two", 8)},
      {"nul at the end", std::string("caf\xc3\xa9\0", 6)},
      {"nul first", std::string("\0take", 5)},
      {"only nul", std::string("\0", 1)},
  };
  // Each copy replaces the one before it on the same page.
  for (const CopiedText& row : texts) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call("app:copyText", {{"text", row.text}}), ok(true));
    EXPECT_EQ(clipboardBytes("text/plain;charset=utf-8"), row.text);
  }
}

TEST_F(PanelCommands, ReleasedDropIsNoLongerReadable) {
  // Hands the controller a received drop of a document from a file; the page gets one event with a
  // URL to read it from.
  controller->received({"<fcpxml version=\"1.11\"/>", "file", "file", "cut.fcpxml"});
  ASSERT_TRUE(page->waitFor("window.events.length === 1"));
  std::string url = page->eval("window.events[0].url").value_or(json("")).get<std::string>();
  // Gives fetch's status, or 'unreadable' if fetch throws. dump() quotes the URL for the script.
  std::string read = "try { return (await fetch(" + json(url).dump() +
                     ")).status; } catch (e) { return 'unreadable'; }";
  // The URL serves 200 before the release and fails after it. Releasing the same URL again still
  // answers true.
  EXPECT_EQ(page->evalAsync(read), json(200));
  EXPECT_EQ(call("fcp:releaseDrop", {{"url", url}}), ok(true));
  EXPECT_EQ(page->evalAsync(read), json("unreadable"));
  EXPECT_EQ(call("fcp:releaseDrop", {{"url", url}}), ok(true));
}

// ---- a real drag out of the panel into another application

struct DragOutCase {
  const char* name;
  std::vector<std::string> commands;  // after "fcp:offer", each given the offer's id
  int drops;                          // the other application's
  json events;
};

void PrintTo(const DragOutCase& c, std::ostream* os) { *os << c.name; }

// Only an armed offer is carried into the other application. A never-armed or disarmed offer
// brings no drop and no event.
const DragOutCase kDragsOut[] = {
    {"armed offer is carried", {"fcp:armDrag"}, 1,
     json::array({{{"type", "dragEnded"}, {"dropped", true}}})},
    {"offer never armed stays", {}, 0, json::array()},
    {"disarmed offer stays", {"fcp:armDrag", "fcp:disarm"}, 0, json::array()},
};

class RealDragOut : public PanelCommands, public ::testing::WithParamInterface<DragOutCase> {};

// The other application is an X client of its own that takes every drop.
TEST_P(RealDragOut, CarriesOnlyTheArmedOffer) {
  const DragOutCase& c = GetParam();
  // The pointer is moved for real through X's test extension; without it the drag cannot be made.
  auto pointer = test::XPointer::of(gdk_display_get_default());
  ASSERT_TRUE(pointer) << "real drags need an X display with its test extension";
  GtkWidget* view = GTK_WIDGET(controller->webView().webView());
  // pointOf takes fractions of the view: (1, 0) is its top right corner and (1, 1) its bottom
  // right. The target sits 40 pixels right of the view, 200 wide, and as tall as the view.
  auto [right, top] = pointer->pointOf(view, 1, 0);
  auto [unused, bottom] = pointer->pointOf(view, 1, 1);
  test::ForeignDropTarget other(test::ForeignDropTarget::Answer::Take, right + 40, top, 200,
                                bottom - top);
  json offered = call("fcp:offer", {{"types", {{kV11, "<fcpxml/>"}, {kText, "Project"}}}, {"label", "Cut"}});
  ASSERT_EQ(offered["ok"], true) << offered;
  for (const auto& command : c.commands) {
    // Every command in the row gets the offer's id.
    EXPECT_EQ(call(command, {{"id", offered["data"]["id"]}}), ok(true)) << command;
  }

  // Drags from the view to 140 pixels past its right edge, at mid height, which falls inside the
  // target's span of 40 to 240.
  pointer->drag(pointer->pointOf(view), {right + 140, (top + bottom) / 2});
  // When a drop is expected it waits for the event. Otherwise it waits a fixed half second so that
  // a late drop or event would still show.
  if (c.drops) {
    ASSERT_TRUE(page->waitFor("window.events.length > 0"));
  } else {
    pumpFor(500ms);
  }
  EXPECT_EQ(other.drops(), c.drops);
  EXPECT_EQ(page->eval("window.events"), c.events);
}

INSTANTIATE_TEST_SUITE_P(Table, RealDragOut, ::testing::ValuesIn(kDragsOut),
                         test::rowName<DragOutCase>);

// ---- fcp:chooseXML, answered through GTK's own file chooser

// The open panel on screen, once it is there; held, so that it stays a valid object while the
// test answers it.
GObjectPtr<GtkWindow> shownChooser() {
  // Runs the main loop until a mapped file chooser is among the toplevels. Each item is taken with
  // its own reference and kept only if it matches. Returns null if pumpUntil gives up.
  GObjectPtr<GtkWindow> found;
  pumpUntil([&] {
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; !found && i < g_list_model_get_n_items(windows); ++i) {
      GObjectPtr<GtkWindow> window(static_cast<GtkWindow*>(g_list_model_get_item(windows, i)));
      if (GTK_IS_FILE_CHOOSER_DIALOG(window.get()) && gtk_widget_get_mapped(GTK_WIDGET(window.get()))) {
        found = std::move(window);
      }
    }
    return found != nullptr;
  });
  return found;
}

// Picks path in the open panel, or cancels it when there is none.
void answerChooser(GtkFileChooser* chooser, const std::optional<fs::path>& path) {
  if (!path) {
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    return;
  }
  GObjectPtr<GFile> file(g_file_new_for_path(path->c_str()));
  // Waits until the chooser reports that file as chosen before accepting, so the accept carries
  // it.
  ASSERT_TRUE(gtk_file_chooser_set_file(chooser, file.get(), nullptr));
  ASSERT_TRUE(pumpUntil([&] {
    GObjectPtr<GFile> chosen(gtk_file_chooser_get_file(chooser));
    return chosen && g_file_equal(chosen.get(), file.get());
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

// Every file row writes this document; its size is checked against the drop event's bytes.
const std::string kDocument = "<fcpxml version=\"1.11\"><project name=\"Caf\xc3\xa9\"/></fcpxml>";

struct ChooseCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path to contents
  std::optional<std::string> picked;                       // none: cancelled
  json reply;
  std::optional<std::string> fileName;  // of the drop event; none: no event
  bool pastTheLimit = false;            // each file padded with spaces past the limit of a drop
  std::vector<std::string> logged = {};  // the lines the system log is told
};

void PrintTo(const ChooseCase& c, std::ostream* os) { *os << c.name; }

// The reply for any file that can't be read or is refused.
const json kReadFailed = {{"ok", false}, {"code", "READ_FAILED"}, {"message", "Brelvo couldn't read that file."}};

// Any file name is taken. A file that is not UTF-8, or is over the drop limit, gets READ_FAILED
// and no event. Cancelling answers false with no event. Only the over-limit row writes a log line.
const ChooseCase kChoices[] = {
    {"exported file", {{"Cut.fcpxml", kDocument}}, "Cut.fcpxml", ok(true), "Cut.fcpxml"},
    {"any file is taken", {{"notes.xml", kDocument}}, "notes.xml", ok(true), "notes.xml"},
    {"not UTF-8", {{"Cut.fcpxml", "<fcpxml>\xff</fcpxml>"}}, "Cut.fcpxml", kReadFailed, std::nullopt},
    {"cancelled", {{"Cut.fcpxml", kDocument}}, std::nullopt, ok(false), std::nullopt},
    {"past the limit of a drop",
     {{"Big.fcpxml", kDocument}},
     "Big.fcpxml",
     kReadFailed,
     std::nullopt,
     true,
     {"Brelvo: chosen file refused: That project is larger than 64 MB, more than Brelvo can read."}},
};

class ChooseXML : public PanelCommands, public ::testing::WithParamInterface<ChooseCase> {};

TEST_P(ChooseXML, HandsThePickedDocumentToThePageAsADropFromAFile) {
  const ChooseCase& c = GetParam();
  for (const auto& [relative, contents] : c.files) {
    fs::create_directories((folder / relative).parent_path());
    std::string written = contents;
    // Pads the file with spaces to kMaxDropBytes + 1 bytes, one byte past the limit.
    if (c.pastTheLimit) written.resize(kMaxDropBytes + 1, ' ');
    std::ofstream(folder / relative, std::ios::binary) << written;
  }
  std::vector<std::string> logged;
  // Captures the lines the web view logs, to compare with the row's expected lines.
  controller->webView().log = [&logged](std::string_view line) { logged.emplace_back(line); };
  // Stores the call's outcome in window.chosen: the data, or the error's code and message.
  page->eval("window.chosen = undefined; BV.call('fcp:chooseXML', {}).then("
             "(data) => { window.chosen = {ok: true, data}; },"
             "(e) => { window.chosen = {ok: false, code: e.code, message: e.message}; }); true");
  GObjectPtr<GtkWindow> shown = shownChooser();
  ASSERT_TRUE(shown);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(shown.get());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)),
               "Choose an XML file exported from Final Cut Pro (File > Export XML)");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  // A picked name is joined to the test folder; no name cancels the chooser.
  answerChooser(chooser, c.picked ? std::optional<fs::path>(folder / *c.picked) : std::nullopt);
  ASSERT_TRUE(page->waitFor("window.chosen !== undefined"));
  EXPECT_EQ(page->eval("window.chosen"), c.reply);
  EXPECT_EQ(logged, c.logged);
  if (!c.fileName) {
    // Waits 100 ms so that a stray drop event would have time to arrive before the count is
    // checked.
    pumpFor(100ms);
    EXPECT_EQ(page->eval("window.events.length"), json(0));
    return;
  }
  ASSERT_TRUE(page->waitFor("window.events.length === 1"));
  json event = page->eval("window.events[0]").value_or(json());
  EXPECT_EQ(event["type"], "drop");
  EXPECT_EQ(event["pasteboardType"], "file");
  EXPECT_EQ(event["source"], "file");
  EXPECT_EQ(event["fileName"], *c.fileName);
  // The event's byte count is the document's size, and its URL serves the same document.
  EXPECT_EQ(event["bytes"], kDocument.size());
  EXPECT_EQ(event["sequence"]["name"], "Interview");
  EXPECT_EQ(page->evalAsync("return await (await fetch(window.events[0].url)).text();"), json(kDocument));
}

INSTANTIATE_TEST_SUITE_P(Table, ChooseXML, ::testing::ValuesIn(kChoices), test::rowName<ChooseCase>);

}  // namespace
}  // namespace bv
