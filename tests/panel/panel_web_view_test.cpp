// The panel web view in a real GTK session under Xvfb: clipboard copies and the view itself.
#include "panel/panel_web_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/main_queue.h"
#include "support/webkit/webkit_harness.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

const std::string kV11 = "com.apple.finalcutpro.xml.v1-11";
const std::string kText = "public.utf8-plain-text";

GdkClipboard* clipboard() { return gdk_display_get_clipboard(gdk_display_get_default()); }

struct ReadBack {
  bool done = false;
  std::optional<std::string> text;
};

void spliced(GObject* out, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<ReadBack*>(data);
  if (g_output_stream_splice_finish(G_OUTPUT_STREAM(out), result, nullptr) >= 0) {
    auto* memory = G_MEMORY_OUTPUT_STREAM(out);
    read->text.emplace(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                       g_memory_output_stream_get_data_size(memory));
  }
  g_object_unref(out);
  read->done = true;
}

void streamReady(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<ReadBack*>(data);
  GInputStream* in = gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, nullptr);
  if (!in) {
    read->done = true;
    return;
  }
  auto flags = static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                     G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET);
  g_output_stream_splice_async(g_memory_output_stream_new_resizable(), in, flags,
                               G_PRIORITY_DEFAULT, nullptr, spliced, read);
  g_object_unref(in);
}

// The clipboard's data for one type, read the way any receiver reads it.
std::optional<std::string> readClipboard(const std::string& type) {
  ReadBack read;
  const char* types[] = {type.c_str(), nullptr};
  gdk_clipboard_read_async(clipboard(), types, G_PRIORITY_DEFAULT, nullptr, streamReady, &read);
  EXPECT_TRUE(pumpUntil([&] { return read.done; }, 5s));
  return read.text;
}

std::vector<std::string> clipboardTypes() {
  gsize count = 0;
  const char* const* types =
      gdk_content_formats_get_mime_types(gdk_clipboard_get_formats(clipboard()), &count);
  std::vector<std::string> result(types, types + count);
  std::sort(result.begin(), result.end());
  return result;
}

class PanelWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::requireDisplay(); }
};

TEST_F(PanelWebViewTest, CopyPutsEveryTypeOnTheClipboardAndReadsBackTheSameTexts) {
  const std::map<std::string, std::string> types = {
      {kV11, "<fcpxml version=\"1.11\"><!-- caf\xc3\xa9 --></fcpxml>"}, {kText, "Project One"}};
  ASSERT_TRUE(PanelWebView::copy(types));
  EXPECT_EQ(clipboardTypes(), (std::vector<std::string>{kV11, kText}));
  for (const auto& [type, text] : types) EXPECT_EQ(readClipboard(type), text) << type;
}

TEST_F(PanelWebViewTest, CopyReplacesWhatTheClipboardHeld) {
  ASSERT_TRUE(PanelWebView::copy({{kV11, "<old/>"}, {kText, "old"}}));
  ASSERT_TRUE(PanelWebView::copy({{"com.apple.finalcutpro.xml", "<new/>"}}));
  EXPECT_EQ(clipboardTypes(), std::vector<std::string>{"com.apple.finalcutpro.xml"});
  EXPECT_EQ(readClipboard("com.apple.finalcutpro.xml"), "<new/>");
  EXPECT_EQ(readClipboard(kV11), std::nullopt);
}

TEST_F(PanelWebViewTest, CopiesALargeDocumentWhole) {
  std::string xml = "<fcpxml>";
  while (xml.size() < (8u << 20)) xml += "<clip name=\"caf\xc3\xa9\"/>";
  xml += "</fcpxml>";
  ASSERT_TRUE(PanelWebView::copy({{kV11, xml}}));
  auto back = readClipboard(kV11);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), xml.size());
  EXPECT_TRUE(*back == xml);
}

TEST_F(PanelWebViewTest, UsesTheGivenContextAndContentManagerAndShowsPages) {
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  auto panel = std::make_unique<PanelWebView>(context.get(), manager.get());
  EXPECT_EQ(webkit_web_view_get_context(panel->webView()), context.get());
  EXPECT_EQ(webkit_web_view_get_user_content_manager(panel->webView()), manager.get());

  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(panel->webView()));
  gtk_window_present(GTK_WINDOW(window));
  bool loaded = false;
  g_signal_connect(panel->webView(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(panel->webView(), "<p>panel</p>", "about:blank");
  EXPECT_TRUE(pumpUntil([&] { return loaded; }, 30s));
  g_signal_handlers_disconnect_by_data(panel->webView(), &loaded);
  EXPECT_FALSE(panel->hovering());

  // The window still holds the widget; the panel's own controllers leave with the panel.
  GObjectPtr<GtkWidget> widget(GTK_WIDGET(g_object_ref(panel->webView())));
  auto count = [&] {
    GListModel* controllers = gtk_widget_observe_controllers(widget.get());
    guint n = g_list_model_get_n_items(controllers);
    g_object_unref(controllers);
    return n;
  };
  guint withPanel = count();
  panel.reset();
  EXPECT_EQ(count(), withPanel - 3);
  gtk_window_destroy(GTK_WINDOW(window));
  pumpFor(10ms);
}

}  // namespace
}  // namespace bv
