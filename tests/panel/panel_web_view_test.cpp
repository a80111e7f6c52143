// The panel web view in a real GTK session under Xvfb: clipboard copies and the view itself.
#include "panel/panel_web_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/main_queue.h"
#include "base/process_runner.h"
#include "foreign_drop_target.h"
#include "panel/offer_provider.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/webkit/webkit_harness.h"
#include "x_pointer.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

const std::string kV11 = "com.apple.finalcutpro.xml.v1-11";
const std::string kText = "public.utf8-plain-text";

}  // namespace

// Google Test finds this printer by argument-dependent lookup in bv, so a failed comparison of
// drops shows each field instead of raw bytes; a drop without a file name prints "(none)".
void PrintTo(const PanelDrop& drop, std::ostream* os) {
  *os << "{xml " << ::testing::PrintToString(drop.xml) << ", type " << drop.type << ", source "
      << drop.source << ", fileName " << drop.fileName.value_or("(none)") << "}";
}

namespace {

// The default display's clipboard, the one PanelWebView::copy is checked against.
GdkClipboard* clipboard() { return gdk_display_get_clipboard(gdk_display_get_default()); }

// Shared between the asynchronous read callbacks and the waiting test: done is set on success and
// on failure alike so the wait ends, and text stays empty when the read failed.
struct ReadBack {
  bool done = false;
  std::optional<std::string> text;
};

// Last step of a read: the splice has drained the source into a growable memory stream.
void spliced(GObject* out, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<ReadBack*>(data);
  // A result of zero still sets text, to an empty string, so empty data stays distinct from a
  // failed read; the buffer is copied by its size, not up to a terminating null.
  if (g_output_stream_splice_finish(G_OUTPUT_STREAM(out), result, nullptr) >= 0) {
    auto* memory = G_MEMORY_OUTPUT_STREAM(out);
    read->text.emplace(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                       g_memory_output_stream_get_data_size(memory));
  }
  // Drops the memory stream made in streamReady, whose reference was handed to this callback.
  g_object_unref(out);
  read->done = true;
}

// First step of a clipboard read: a null stream means the clipboard offers no matching type, which
// ends the read with no text.
void streamReady(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<ReadBack*>(data);
  GInputStream* in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, nullptr);
  if (!in) {
    read->done = true;
    return;
  }
  // Both streams are closed when the splice finishes, so nothing else has to close them.
  auto flags = static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                     G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET);
  // The whole stream is copied into memory; the new memory stream's only reference goes to
  // spliced, which releases it.
  g_output_stream_splice_async(g_memory_output_stream_new_resizable(), in, flags,
                               G_PRIORITY_DEFAULT, nullptr, spliced, read);
  // Releases the reference gdk_clipboard_read_finish handed over.
  g_object_unref(in);
}

// The clipboard's data for one type, read the way any receiver reads it.
std::optional<std::string> readClipboard(const std::string& type) {
  // The callbacks write into this local, so the wait below has to run before it goes out of scope.
  ReadBack read;
  // GDK takes the wanted MIME types as a null-terminated array.
  const char* types[] = {type.c_str(), nullptr};
  gdk_clipboard_read_async(clipboard(), types, G_PRIORITY_DEFAULT, nullptr, streamReady, &read);
  // The callbacks only run while the main context is pumped; EXPECT rather than ASSERT lets a
  // timeout still return, giving nullopt.
  EXPECT_TRUE(pumpUntil([&] { return read.done; }, 5s));
  return read.text;
}

// The MIME types the clipboard now offers, sorted so they compare equal to the ordered keys of a
// std::map.
std::vector<std::string> clipboardTypes() {
  gsize count = 0;
  const char* const* types =
      gdk_content_formats_get_mime_types(gdk_clipboard_get_formats(clipboard()), &count);
  // Builds strings from the count GDK reported rather than relying on a terminator.
  std::vector<std::string> result(types, types + count);
  std::sort(result.begin(), result.end());
  return result;
}

class PanelWebViewTest : public ::testing::Test {
 protected:
  // Every test here makes GTK calls that need a display.
  void SetUp() override { test::requireDisplay(); }
};

// Two given types must come back as six offered names: each type under its own name and under an
// "application/x-" form, and the plain text also under the two text/plain forms.
TEST_F(PanelWebViewTest, CopyPutsEveryTypeOnTheClipboardAndReadsBackTheSameTexts) {
  const std::map<std::string, std::string> types = {
      {kV11, "<fcpxml version=\"1.11\"><!-- caf\xc3\xa9 --></fcpxml>"}, {kText, "Project One"}};
  // ASSERT so that no read-back is tried when the copy itself failed.
  ASSERT_TRUE(PanelWebView::copy(types));
  // Each also under a MIME type other X clients can ask for; the plain text also as text.
  const std::map<std::string, std::string> offered = {
      {kV11, types.at(kV11)},
      {"application/x-com.apple.finalcutpro.xml.v1-11", types.at(kV11)},
      {kText, "Project One"},
      {"application/x-public.utf8-plain-text", "Project One"},
      {"text/plain;charset=utf-8", "Project One"},
      {"text/plain", "Project One"},
  };
  std::vector<std::string> names;
  // A std::map iterates in key order, so names is already sorted like clipboardTypes().
  for (const auto& [type, text] : offered) names.push_back(type);
  EXPECT_EQ(clipboardTypes(), names);
  // Each read is compared byte for byte; the streamed type names the failing row.
  for (const auto& [type, text] : offered) EXPECT_EQ(readClipboard(type), text) << type;
}

// A second copy drops every type of the first; only the new type and its "application/x-" name
// remain.
TEST_F(PanelWebViewTest, CopyReplacesWhatTheClipboardHeld) {
  ASSERT_TRUE(PanelWebView::copy({{kV11, "<old/>"}, {kText, "old"}}));
  ASSERT_TRUE(PanelWebView::copy({{"com.apple.finalcutpro.xml", "<new/>"}}));
  EXPECT_EQ(clipboardTypes(), (std::vector<std::string>{"application/x-com.apple.finalcutpro.xml",
                                                         "com.apple.finalcutpro.xml"}));
  EXPECT_EQ(readClipboard("com.apple.finalcutpro.xml"), "<new/>");
  // The earlier types are gone, so the read gets no stream and streamReady leaves text empty.
  EXPECT_EQ(readClipboard(kV11), std::nullopt);
  EXPECT_EQ(readClipboard("text/plain;charset=utf-8"), std::nullopt);
}

// A document of more than 8 MiB must come back whole through the clipboard's streams.
TEST_F(PanelWebViewTest, CopiesALargeDocumentWhole) {
  std::string xml = "<fcpxml>";
  while (xml.size() < (8u << 20)) xml += "<clip name=\"caf\xc3\xa9\"/>";
  xml += "</fcpxml>";
  ASSERT_TRUE(PanelWebView::copy({{kV11, xml}}));
  auto back = readClipboard(kV11);
  ASSERT_TRUE(back);
  // Sizes first, so a mismatch reports two lengths; the full comparison sits inside EXPECT_TRUE so
  // megabytes of text are not printed.
  EXPECT_EQ(back->size(), xml.size());
  EXPECT_TRUE(*back == xml);
}

// The view must use the context and content manager it was given, load a page once shown in a
// window, and take its own event controllers away when the panel is destroyed.
TEST_F(PanelWebViewTest, UsesTheGivenContextAndContentManagerAndShowsPages) {
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  auto panel = std::make_unique<PanelWebView>(context.get(), manager.get());
  // Compared by pointer: the very objects passed in, not equal copies.
  EXPECT_EQ(webkit_web_view_get_context(panel->webView()), context.get());
  EXPECT_EQ(webkit_web_view_get_user_content_manager(panel->webView()), manager.get());

  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(panel->webView()));
  gtk_window_present(GTK_WINDOW(window));
  bool loaded = false;
  // The unary plus turns the capture-less lambda into a plain function pointer for G_CALLBACK; the
  // flag is the local loaded.
  g_signal_connect(panel->webView(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(panel->webView(), "<p>panel</p>", "about:blank");
  // The wait allows for the web process starting and the first load.
  EXPECT_TRUE(pumpUntil([&] { return loaded; }, 30s));
  // Disconnected before loaded goes out of scope, so no later load event writes into a dead stack
  // variable.
  g_signal_handlers_disconnect_by_data(panel->webView(), &loaded);
  // No drag has entered the view, so it must not report hovering.
  EXPECT_FALSE(panel->hovering());

  // The window still holds the widget; the panel's own controllers leave with the panel.
  GObjectPtr<GtkWidget> widget(GTK_WIDGET(g_object_ref(panel->webView())));
  auto count = [&] {
    // gtk_widget_observe_controllers returns a new reference to a list model, released right after
    // counting.
    GListModel* controllers = gtk_widget_observe_controllers(widget.get());
    guint n = g_list_model_get_n_items(controllers);
    g_object_unref(controllers);
    return n;
  };
  guint withPanel = count();
  panel.reset();
  // Destroying the panel must remove exactly two controllers and leave the window's others in
  // place.
  EXPECT_EQ(count(), withPanel - 2);
  gtk_window_destroy(GTK_WINDOW(window));
  // A short pump lets the window's destruction run before the next test starts.
  pumpFor(10ms);
}

// Real drags under X, the pointer moved and pressed through the X server's test extension.
class RealDrags : public ::testing::Test {
 protected:
  // Lays out source, panel view and receiver side by side in one window, each callback of the
  // panel recording into a vector so tests compare whole sequences.
  void SetUp() override {
    test::requireDisplay();
    // Empty when the X server lacks its test extension, which the assertion below reports.
    pointer_ = test::XPointer::of(gdk_display_get_default());
    ASSERT_TRUE(pointer_) << "real drags need an X display with its test extension";

    context_.reset(webkit_web_context_new());
    manager_.reset(webkit_user_content_manager_new());
    panel_ = std::make_unique<PanelWebView>(context_.get(), manager_.get());
    // Each hover change is appended, so a drag that enters and leaves the view records {true,
    // false}.
    panel_->onHover = [this](bool on) { hovers_.push_back(on); };
    panel_->onDrop = [this](const PanelWebView::Drop& drop) { drops_.push_back(drop); };
    panel_->onDragEnded = [this](bool dropped) { ended_.push_back(dropped); };
    panel_->log = [this](std::string_view line) { logged_.emplace_back(line); };

    source_ = gtk_label_new("source");
    gtk_widget_set_size_request(source_, 200, 200);
    // The provider is built in prepare, when a drag starts, so a test can fill sourceTypes_ after
    // SetUp.
    GtkDragSource* drag = gtk_drag_source_new();
    g_signal_connect(drag, "prepare",
                     G_CALLBACK(+[](GtkDragSource*, double, double, gpointer self) {
                       auto* test = static_cast<RealDrags*>(self);
                       // release() hands ownership of the provider to GTK, which takes the
                       // prepared content.
                       return GDK_CONTENT_PROVIDER(
                           newOfferProvider(test->sourceTypes_).release());
                     }),
                     this);
    gtk_widget_add_controller(source_, GTK_EVENT_CONTROLLER(drag));

    GtkWidget* view = GTK_WIDGET(panel_->webView());
    // Widths 200, 300 and 200 in a box with no spacing put the three widgets side by side, so each
    // one's centre is a distinct point.
    gtk_widget_set_size_request(view, 300, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    receiver_ = gtk_label_new("receiver");
    gtk_widget_set_size_request(receiver_, 200, 200);
    // The receiver accepts only the v1-11 type, with a copy; the array's data() gives the const
    // char* const* that GDK wants, with a count of 1.
    GtkDropTargetAsync* target = gtk_drop_target_async_new(
        gdk_content_formats_new(std::array{kV11.c_str()}.data(), 1), GDK_ACTION_COPY);
    g_signal_connect(target, "drop", G_CALLBACK(receive), &received_);
    gtk_widget_add_controller(receiver_, GTK_EVENT_CONTROLLER(target));

    gtk_box_append(GTK_BOX(box), source_);
    gtk_box_append(GTK_BOX(box), view);
    gtk_box_append(GTK_BOX(box), receiver_);
    window_ = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_child(GTK_WINDOW(window_), box);
    gtk_window_present(GTK_WINDOW(window_));
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(panel_->webView(), "<body style='margin:0'>panel</body>",
                              "about:blank");
    // Pointer positions are only meaningful once the view is mapped, so the wait covers both the
    // load and the mapping.
    ASSERT_TRUE(pumpUntil([&] { return loaded && gtk_widget_get_mapped(view); }, 30s));
    g_signal_handlers_disconnect_by_data(view, &loaded);
    // Extra pumping lets pending events run before the first drag.
    pumpFor(100ms);
  }

  // The window goes first, then the panel, then a short pump so pending callbacks run while the
  // objects they use are gone but nothing waits on them.
  void TearDown() override {
    if (window_) gtk_window_destroy(GTK_WINDOW(window_));
    panel_.reset();
    pumpFor(20ms);
  }

  // Another application's drop target: it reads the drag's FCPXML the way a receiver does.
  static gboolean receive(GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer read) {
    const char* types[] = {kV11.c_str(), nullptr};
    gdk_drop_read_async(
        drop, types, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* read = static_cast<ReadBack*>(data);
          GdkDrop* drop = GDK_DROP(source);
          GInputStream* in = gdk_drop_read_finish(drop, result, nullptr, nullptr);
          // The drop is finished before the data is copied: with a stream it reports a copy to the
          // dragging side; with none, action 0 tells it nothing was taken.
          gdk_drop_finish(drop, in ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0));
          if (!in) {
            read->done = true;
            return;
          }
          auto flags = static_cast<GOutputStreamSpliceFlags>(
              G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET);
          g_output_stream_splice_async(g_memory_output_stream_new_resizable(), in, flags,
                                       G_PRIORITY_DEFAULT, nullptr, spliced, read);
          g_object_unref(in);
        },
        read);
    // TRUE claims the drop for this target.
    return TRUE;
  }

  // Screen point at fractions of the widget's size: 0.5, 0.5 is the centre, 0, 0 the top-left and
  // 1, 1 the bottom-right corner.
  std::pair<int, int> pointOf(GtkWidget* widget, float fx = 0.5f, float fy = 0.5f) const {
    return pointer_->pointOf(widget, fx, fy);
  }
  void dragBetween(std::pair<int, int> from, std::pair<int, int> to) const {
    pointer_->drag(from, to);
  }

  GtkWidget* view() const { return GTK_WIDGET(panel_->webView()); }

  // Empty only when SetUp failed on a missing test extension.
  std::optional<test::XPointer> pointer_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> manager_;
  std::unique_ptr<PanelWebView> panel_;
  GtkWidget* window_ = nullptr;
  GtkWidget* source_ = nullptr;
  GtkWidget* receiver_ = nullptr;
  // Filled by receive; done stays false when nothing was dropped on the receiver.
  ReadBack received_;
  // Read when a drag from the source starts; the types and texts that drag offers.
  std::map<std::string, std::string> sourceTypes_;
  std::vector<bool> hovers_;
  std::vector<PanelWebView::Drop> drops_;
  std::vector<bool> ended_;
  std::vector<std::string> logged_;
};

// Drags from another application; "@" in a type's text stands for the row's own folder.
struct DropInCase {
  const char* name;
  // Types to texts; each "@" is replaced by the row's temporary folder before the drag.
  std::map<std::string, std::string> offered;
  std::vector<std::pair<std::string, std::string>> files;  // relative path to contents
  // Nullopt when the panel must take no drop.
  std::optional<PanelDrop> want;
  // Expected hover changes; empty when the panel never reports the drag at all.
  std::vector<bool> hovers;
  // Each FCPXML text and file padded with spaces to one byte past the limit of a drop.
  bool pastTheLimit = false;
};

// Names the row in test output instead of dumping its maps.
void PrintTo(const DropInCase& c, std::ostream* os) { *os << c.name; }

// The FCPXML used as dropped and offered text in the rows and tests below.
const std::string kCafe = "<fcpxml version=\"1.11\">caf\xc3\xa9</fcpxml>";

// Each row is one drag from the source onto the panel's view: what it offers, the files behind any
// uri-list, and the drop, hovers and log the panel must give.
const DropInCase kDropsIn[] = {
    {"v1-11 and the generic type: v1-11 is dropped",
     {{"com.apple.finalcutpro.xml", "<generic/>"}, {kV11, kCafe}},
     {},
     PanelDrop{kCafe, kV11, "finalcut", std::nullopt},
     {true, false}},
    {"bundle from a file manager: its Info.fcpxml",
     {{"text/uri-list", "file://@/notes.txt\r\nfile://@/Show.fcpxmld\r\n"}},
     {{"notes.txt", "notes"}, {"Show.fcpxmld/Info.fcpxml", kCafe}},
     PanelDrop{kCafe, "file", "file", "Show.fcpxmld"},
     {true, false}},
    {"bundle without Info.fcpxml is refused",
     {{"text/uri-list", "file://@/Show.fcpxmld\r\n"}},
     {{"Show.fcpxmld/Other.fcpxml", kCafe}},
     std::nullopt,
     {true, false}},
    {"empty pasteboard text is refused", {{kV11, ""}}, {}, std::nullopt, {true, false}},
    {"v1-7 alone is the web view's", {{"com.apple.finalcutpro.xml.v1-7", kCafe}}, {},
     std::nullopt, {}},
    {"pasteboard text past the limit is refused", {{kV11, kCafe}}, {}, std::nullopt,
     {true, false}, true},
    {"file past the limit is refused",
     {{"text/uri-list", "file://@/Big.fcpxml\r\n"}},
     {{"Big.fcpxml", kCafe}},
     std::nullopt,
     {true, false},
     true},
};

// What the system log is told of a drop refused for its size.
const std::string kTooLargeLine =
    "Brelvo: drop refused: That project is larger than 64 MB, more than Brelvo can read.";

// Resizes to one byte more than kMaxDropBytes, filling with spaces, so the text is exactly one
// byte too large for a drop.
std::string paddedPastTheLimit(std::string text) {
  text.resize(kMaxDropBytes + 1, ' ');
  return text;
}

// Only texts under FCPXML types are padded, so a uri-list keeps paths that still parse.
bool isFcpxmlType(const std::string& type) {
  return std::find(fcpxmlTypes().begin(), fcpxmlTypes().end(), type) != fcpxmlTypes().end();
}

class RealDropsIn : public RealDrags, public ::testing::WithParamInterface<DropInCase> {};

std::string replaced(std::string text, const std::string& folder) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size())) {
    text.replace(at, 1, folder);
  }
  return text;
}

TEST_P(RealDropsIn, DropOnceOrRefuse) {
  const auto& c = GetParam();
  // A fresh folder per row; GCharPtr frees the returned name, and the folder itself is removed at
  // the end of the test.
  GCharPtr made(g_dir_make_tmp("bv-real-drop-XXXXXX", nullptr));
  ASSERT_TRUE(made);
  std::filesystem::path folder(made.get());
  for (const auto& [relative, contents] : c.files) {
    // Creates any parent folders first, such as the bundle folder holding Info.fcpxml.
    std::filesystem::create_directories((folder / relative).parent_path());
    std::ofstream(folder / relative, std::ios::binary)
        << (c.pastTheLimit ? paddedPastTheLimit(contents) : contents);
  }
  for (const auto& [type, text] : c.offered) {
    std::string offered = replaced(text, folder.string());
    // Only FCPXML texts are padded, never the uri-list naming the files.
    bool padded = c.pastTheLimit && isFcpxmlType(type);
    sourceTypes_[type] = padded ? paddedPastTheLimit(offered) : offered;
  }

  dragBetween(pointOf(source_), pointOf(view()));
  // A wanted drop is waited for; otherwise a fixed pump gives an unwanted drop time to show up.
  if (c.want) {
    EXPECT_TRUE(pumpUntil([&] { return !drops_.empty(); }, 5s));
  } else {
    pumpFor(500ms);
  }
  // The refusal is logged after the drag, so its line is waited for separately.
  if (c.pastTheLimit) {
    EXPECT_TRUE(pumpUntil([&] { return !logged_.empty(); }, 10s));
  }
  EXPECT_EQ(drops_.size(), c.want ? 1u : 0u);
  // The guard keeps drops_[0] from being read when the size check above failed.
  if (c.want && drops_.size() == 1) {
    EXPECT_EQ(drops_[0], *c.want);
  }
  EXPECT_EQ(hovers_, c.hovers);
  // The log holds exactly the size refusal in rows past the limit, and nothing in the others.
  EXPECT_EQ(logged_, c.pastTheLimit ? std::vector<std::string>{kTooLargeLine}
                                    : std::vector<std::string>{});
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Table, RealDropsIn, ::testing::ValuesIn(kDropsIn), test::rowName<DropInCase>);

// An armed offer leaves with the next drag from the view: the receiver reads its FCPXML, the drag
// ends as dropped, and no hover is reported for the panel's own drag.
TEST_F(RealDrags, ArmedOfferIsDraggedOutOnceAndItsTextReceived) {
  panel_->arm(PanelWebView::Offer{{{kV11, kCafe}, {kText, "Project"}}, "Project"});
  dragBetween(pointOf(view()), pointOf(receiver_));
  // Both the receiver's read and the drag's end must happen; either alone is not enough.
  ASSERT_TRUE(pumpUntil([&] { return received_.done && !ended_.empty(); }, 5s));
  EXPECT_EQ(received_.text, kCafe);
  EXPECT_EQ(ended_, std::vector<bool>{true});
  EXPECT_TRUE(hovers_.empty());

  // The offer served that one drag: the next drag is the page's own and carries nothing.
  received_ = {};
  dragBetween(pointOf(view()), pointOf(receiver_));
  pumpFor(300ms);
  EXPECT_FALSE(received_.done);
  // Still one entry: the second drag reported no end of its own.
  EXPECT_EQ(ended_, std::vector<bool>{true});
}

// A press and release without motion disarms the offer, so the drag that follows carries nothing
// and reports no end.
TEST_F(RealDrags, ClickWithoutDraggingDisarms) {
  panel_->arm(PanelWebView::Offer{{{kV11, kCafe}}, "Project"});
  auto [x, y] = pointOf(view());
  pointer_->moveTo(x, y);
  pointer_->button(true);
  pointer_->button(false);
  dragBetween(pointOf(view()), pointOf(receiver_));
  pumpFor(300ms);
  EXPECT_FALSE(received_.done);
  EXPECT_TRUE(ended_.empty());
}

TEST_F(RealDrags, OwnDragBackOverThePanelIsRefused) {
  panel_->arm(PanelWebView::Offer{{{kV11, "<fcpxml/>"}}, "Project"});
  // From a quarter to three quarters of the view's width, so the drag starts and ends inside the
  // panel.
  dragBetween(pointOf(view(), 0.25f), pointOf(view(), 0.75f));
  pumpFor(300ms);
  EXPECT_TRUE(drops_.empty());
  EXPECT_TRUE(hovers_.empty());
  // The panel's own drag dropped back on itself gives no drop and no hover, and ends as not
  // dropped.
  EXPECT_EQ(ended_, std::vector<bool>{false});
}

// Drags out to another application, which answers as the row says.
struct DragOutCase {
  const char* name;
  test::ForeignDropTarget::Answer answer;
  // How many drops the other application saw.
  int drops;
  std::vector<bool> ended;
};

void PrintTo(const DragOutCase& c, std::ostream* os) { *os << c.name; }

// Refusing while hovering means nothing is ever dropped, so the count is 0; refusing at the drop
// still counts the drop.
const DragOutCase kDragsOut[] = {
    {"taken", test::ForeignDropTarget::Answer::Take, 1, {true}},
    {"refused at the drop", test::ForeignDropTarget::Answer::RefuseDrop, 1, {false}},
    {"refused while hovering", test::ForeignDropTarget::Answer::RefuseHover, 0, {false}},
};

class RealDragsOut : public RealDrags, public ::testing::WithParamInterface<DragOutCase> {};

TEST_P(RealDragsOut, EndsDroppedOnlyWhenTheOtherApplicationTookIt) {
  const auto& c = GetParam();
  // The other application's window covers exactly the receiver's rectangle, corner to corner.
  auto [left, top] = pointOf(receiver_, 0, 0);
  auto [right, bottom] = pointOf(receiver_, 1, 1);
  test::ForeignDropTarget target(c.answer, left, top, right - left, bottom - top);
  panel_->arm(PanelWebView::Offer{{{kV11, kCafe}}, "Project"});
  dragBetween(pointOf(view()), pointOf(receiver_));
  ASSERT_TRUE(pumpUntil([&] { return !ended_.empty(); }, 5s));
  EXPECT_EQ(target.drops(), c.drops);
  EXPECT_EQ(ended_, c.ended);
  // The covering window takes the drag, so the receiver beneath it must get nothing.
  EXPECT_FALSE(received_.done) << "the receiver under the other application's window saw the drag";
}

INSTANTIATE_TEST_SUITE_P(Table, RealDragsOut, ::testing::ValuesIn(kDragsOut),
                         test::rowName<DragOutCase>);

// Another application in a process of its own, over a rectangle of the screen, that takes the
// drop dropped on it by asking for one target. Gone, and its window with it, with the object.
class ForeignDropReader {
 public:
  // folder_ is declared before run_, so it exists when run_'s initializer names its ready file;
  // the arguments are x, y, width, height, the target name and the ready file path.
  ForeignDropReader(std::pair<int, int> topLeft, std::pair<int, int> bottomRight,
                    const std::string& target)
      : run_(start(read({std::to_string(topLeft.first), std::to_string(topLeft.second),
                         std::to_string(bottomRight.first - topLeft.first),
                         std::to_string(bottomRight.second - topLeft.second), target,
                         (folder_ / "ready").string()}))) {}
  // Cancels a running reader and waits up to 5 s for it to end, so its window is gone before the
  // next test.
  ~ForeignDropReader() {
    if (!run_.done()) run_.cancel();
    pumpUntil([&] { return run_.done(); }, 5s);
  }
  ForeignDropReader(const ForeignDropReader&) = delete;
  ForeignDropReader& operator=(const ForeignDropReader&) = delete;

  // Its window is on the screen; false when it ended or did not come up in time.
  bool ready() const {
    // True only when the ready file appeared while the process still runs; a reader that exited
    // reports false even if the file exists.
    return pumpUntil([&] { return std::filesystem::exists(folder_ / "ready") || run_.done(); },
                     10s) &&
           !run_.done();
  }
  bool done() const { return run_.done(); }
  ProcessOutput output() const { return run_.result(); }

 private:
  static Task<ProcessOutput> read(std::vector<std::string> arguments) {
    // Runs the reader program as its own process and yields its output and status.
    co_return co_await runProcess(BV_FOREIGN_DROP_READER, std::move(arguments));
  }

  test::TempFolder folder_;
  TaskHandle<ProcessOutput> run_;
};

// The targets a reader's output says the drag offered.
std::vector<std::string> offeredIn(const std::string& output) {
  std::vector<std::string> offered;
  std::istringstream lines(output);
  // Only lines before the "received" line are read, so received data is never taken for a type.
  for (std::string line; std::getline(lines, line) && line != "received";) {
    // substr(8) drops the eight characters of "offered ", so "offered text/plain" gives
    // "text/plain".
    if (line.rfind("offered ", 0) == 0) offered.push_back(line.substr(8));
  }
  return offered;
}

// The data a reader's output says it received; none when it received nothing.
std::optional<std::string> receivedIn(const std::string& output) {
  const std::string mark = "received\n";
  auto at = output.find(mark);
  if (at == std::string::npos) return std::nullopt;
  // Everything after the first "received" line: "offered a\nreceived\nProject" gives "Project".
  return output.substr(at + mark.size());
}

// Drags out read by another application through the X server, by a name the drag lists.
struct ReadOutCase {
  const char* name;
  // The name the other process asks the drag for.
  std::string target;
  std::string want;
};

void PrintTo(const ReadOutCase& c, std::ostream* os) { *os << c.name; }

// Each row asks for one name among those the drag lists and expects the text of the type behind
// it.
const ReadOutCase kReadsOut[] = {
    {"FCPXML under its X11 name", "application/x-com.apple.finalcutpro.xml.v1-11", kCafe},
    {"plain text as MIME text", "text/plain;charset=utf-8", "Project"},
    {"plain text as plain MIME text", "text/plain", "Project"},
};

class RealDragsReadOut : public RealDrags, public ::testing::WithParamInterface<ReadOutCase> {};

TEST_P(RealDragsReadOut, AnotherProcessReadsTheTypeByTheNameItAsksFor) {
  const auto& c = GetParam();
  ForeignDropReader reader(pointOf(receiver_, 0, 0), pointOf(receiver_, 1, 1), c.target);
  // If the reader already exited, its output shows why it never came up.
  ASSERT_TRUE(reader.ready()) << (reader.done() ? reader.output().output : "");
  panel_->arm(PanelWebView::Offer{{{kV11, kCafe}, {kText, "Project"}}, "Project"});
  dragBetween(pointOf(view()), pointOf(receiver_));
  ASSERT_TRUE(pumpUntil([&] { return reader.done() && !ended_.empty(); }, 10s));
  ProcessOutput read = reader.output();
  // The asked-for name must be among those the drag listed.
  EXPECT_THAT(offeredIn(read.output), ::testing::Contains(c.target));
  EXPECT_EQ(receivedIn(read.output), c.want);
  // Zero status: the reader program exited without an error.
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(ended_, std::vector<bool>{true});
  EXPECT_FALSE(received_.done) << "the receiver under the other application's window saw the drag";
}

INSTANTIATE_TEST_SUITE_P(Table, RealDragsReadOut, ::testing::ValuesIn(kReadsOut),
                         test::rowName<ReadOutCase>);

}  // namespace
}  // namespace bv
