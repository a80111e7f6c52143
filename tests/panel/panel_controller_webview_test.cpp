// The panel controller in a real WebKitGTK view with the sample panel page: the page and its
// host facts (also after the web process ends), drops as "fcp" events, links and new windows,
// and script confirms answered through the GTK dialog.
#include "panel/panel_controller.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/glib_ptr.h"
#include "base/main_queue.h"
#include "panel/bridge.h"
#include "support/table/row_name.h"
#include "support/workspace/fake_workspace.h"
#include "panel_page_support.h"

namespace bv {
namespace {

// The address the panel page is served from; tests compare `location.href` with it to show that a
// reload, a link or a dialog never moved the panel away.
constexpr const char* kPage = "bvpanel://app/index.html";

// Builds the nth drop. Its project name carries n and non-ASCII characters, so byte counts and
// text read back are checked beyond ASCII. Drop 1 has no file name, so its event's `fileName` must
// be null. Drop 3, for example, is named "cut3.fcpxml".
PanelWebView::Drop dropOf(int n) {
  return {"<fcpxml version=\"1.11\"><project name=\"Schnitt " + std::to_string(n) +
              " – ü\"/></fcpxml>",
          "com.apple.finalcutpro.xml.v1-11", "finalcut",
          n == 1 ? std::nullopt : std::optional<std::string>("cut" + std::to_string(n) + ".fcpxml")};
}

// The dialog windows on screen now.
std::vector<GtkWindow*> messageDialogs() {
  // Walks every toplevel window and keeps only message dialogs, which is how the panel's alert and
  // confirm show up.
  std::vector<GtkWindow*> found;
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    // `g_list_model_get_item` returns a new reference, which the unref below balances.
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
    if (GTK_IS_MESSAGE_DIALOG(window)) found.push_back(window);
    g_object_unref(window);
  }
  return found;
}

// Clicks the dialog's button with this label; false when it has none.
bool clickButton(GtkWindow* dialog, const std::string& label) {
  // Only the OK and Cancel responses are looked at, since alert and confirm dialogs carry no other
  // buttons the tests use.
  for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button && GTK_IS_BUTTON(button) && gtk_button_get_label(GTK_BUTTON(button)) == label) {
      // Emitting "clicked" goes through the dialog's own response handling, as a real click would.
      g_signal_emit_by_name(button, "clicked");
      return true;
    }
  }
  return false;
}

// Opens the panel page with a fake workspace, so URLs the controller hands to the desktop are
// recorded rather than opened.
class PanelControllerView : public test::PanelPage {
 protected:
  void SetUp() override {
    PanelOptions options;
    // The fixture's `workspace` is read here, so a subclass that replaces it before calling this
    // `SetUp` gets its own workspace into the controller.
    options.workspace = workspace;
    ASSERT_NO_FATAL_FAILURE(open(options));
  }

  // Dialogs are destroyed before `PanelPage` tears down the view they belong to.
  void TearDown() override {
    // A failed dialog test must not leave its dialog to the next test.
    for (GtkWindow* dialog : messageDialogs()) gtk_window_destroy(dialog);
    PanelPage::TearDown();
  }

  WebKitWebView* view() { return controller->webView().webView(); }

  // Shared between the controller and the test, so the test can read what the controller opened.
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
};

// The facts of a run outside any bundle: version "0.0.0" and an empty host version, the same as
// the display-free facts test.
const json kHostFacts = {{"appVersion", "0.0.0"}, {"hostApp", "finalcut"}, {"hostVersion", ""}};

TEST_F(PanelControllerView, LoadsThePanelPageWithTheHostFacts) {
  // The URL of the page as loaded.
  EXPECT_EQ(page->eval("location.href"), json(kPage));
  EXPECT_EQ(page->eval("window.__bvHost"), kHostFacts);
  // The page's own script ran, and a command outside the table answers UNKNOWN_CMD, even in an
  // area the table knows.
  EXPECT_TRUE(page->waitFor("document.querySelector('#signin button') !== null"));
  // `BV.call` rejects with an error whose `code` names the failure; "eyecontact:blink" is unknown
  // although the "eyecontact" area has commands.
  EXPECT_EQ(page->evalAsync("try { await BV.call('eyecontact:blink', {}); return 'answered'; }"
                            " catch (e) { return e.code; }"),
            json("UNKNOWN_CMD"));
}

TEST_F(PanelControllerView, RegistersTheWholeCommandTableInItsOrder) {
  // The whole list is compared in order, so adding, removing or moving a command in the table
  // means changing this list too.
  EXPECT_EQ(controller->bridge().registrationOrder(),
            (std::vector<std::string>{
                "app:info",          "app:front",          "app:openExternal",  "app:copyText",
                "net:request",       "net:cancel",         "fcp:state",         "fcp:playhead",
                "fcp:movePlayhead",  "fcp:offer",          "fcp:armDrag",       "fcp:disarm",
                "fcp:copy",          "fcp:import",         "fcp:releaseDrop",   "fcp:chooseXML",
                "media:mixAudio",    "media:probe",        "media:resolve",     "media:vend",
                "captions:mp3",      "captions:transcribe", "captions:cancel",  "captions:saveSrt",
                "captions:discard",  "tools:detectSilence", "tools:cancel",     "eyecontact:frame",
                "eyecontact:probe",  "eyecontact:stat",    "eyecontact:render", "eyecontact:upload",
                "eyecontact:download", "eyecontact:discard", "eyecontact:cancel", "fonts:list",
                "fonts:file",        "fonts:covers",       "fonts:check",       "fcp:templates",
                "fonts:status",      "updater:setBusy"}));
}

TEST_F(PanelControllerView, ReloadsWithTheHostFactsWhenTheWebProcessEnds) {
  // The flag marks the old page; after the web process ends, its absence shows a fresh page was
  // loaded.
  page->eval("window.__bvBefore = true");
  // `loadBy` waits for the load that follows the lambda; ending the web process must make the
  // controller load the page again.
  ASSERT_TRUE(page->loadBy([this] { webkit_web_view_terminate_web_process(view()); }));
  EXPECT_EQ(page->eval("location.href"), json(kPage));
  EXPECT_EQ(page->eval("window.__bvBefore === undefined"), json(true));
  // The host facts are injected again into the reloaded page, not only into the first load.
  EXPECT_EQ(page->eval("window.__bvHost"), kHostFacts);
}

TEST_F(PanelControllerView, DropsReachThePageAndTheFifthReleasesTheFirst) {
  page->eval("window.__bvDrops = []; BV.on('fcp', (e) => window.__bvDrops.push(e)); true");
  // Five drops are sent straight through the web view, one more than the page is expected to keep
  // readable.
  for (int n = 1; n <= 5; ++n) controller->webView().onDrop(dropOf(n));
  ASSERT_TRUE(page->waitFor("window.__bvDrops.length === 5"));
  json drops = page->eval("window.__bvDrops").value_or(json());
  ASSERT_EQ(drops.size(), 5u);
  for (int n = 1; n <= 5; ++n) {
    const json& event = drops[n - 1];
    PanelWebView::Drop drop = dropOf(n);
    EXPECT_EQ(event["type"], "drop");
    EXPECT_TRUE(event["url"].get<std::string>().starts_with("bvpanel://blob/")) << event;
    // `bytes` is the UTF-8 byte count of the XML, which is larger than its character count because
    // of the non-ASCII characters.
    EXPECT_EQ(event["bytes"], drop.xml.size());
    EXPECT_EQ(event["pasteboardType"], drop.type);
    EXPECT_EQ(event["source"], "finalcut");
    EXPECT_EQ(event["fileName"], drop.fileName ? json(*drop.fileName) : json());
    // Drops from the web view carry no `sequence`, so the field is null.
    EXPECT_EQ(event["sequence"], json());
  }
  // `INDEX` is a placeholder, replaced with the drop's position before each run.
  std::string read =
      "try { const r = await fetch(__bvDrops[INDEX].url); return await r.text(); }"
      " catch (e) { return 'unreadable'; }";
  auto readDrop = [&](int index) {
    std::string script = read;
    // 5 is the length of "INDEX".
    script.replace(script.find("INDEX"), 5, std::to_string(index));
    return page->evalAsync(script);
  };
  // The first drop's blob URL no longer reads once the fifth drop arrives, while the second and
  // the fifth still read back whole.
  EXPECT_EQ(readDrop(0), json("unreadable"));
  EXPECT_EQ(readDrop(1), json(dropOf(2).xml));
  EXPECT_EQ(readDrop(4), json(dropOf(5).xml));
  // The sample page takes a drop that comes alone as its project.
  controller->received(dropOf(6));
  EXPECT_TRUE(page->waitFor("document.querySelector('#project').textContent.includes('Schnitt 6')"));
}

struct LinkCase {
  const char* name;
  const char* html;  // one link, clicked by script
  // The URLs expected to reach the workspace, in order.
  std::vector<std::string> opened;

  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

// Only https links, in any letter case and recorded in lower case, go to the workspace, whether
// clicked in place or opened in a new window. http, file, data, blob and other-scheme links open
// nothing. No row may move the panel or raise a dialog.
const LinkCase kLinks[] = {
    {"http link", "<a href='http://example.com/page'>x</a>", {}},
    {"https link", "<a href='https://example.com/page'>x</a>", {"https://example.com/page"}},
    {"file link", "<a href='file:///etc/hostname'>x</a>", {}},
    {"https new window", "<a target='_blank' href='https://example.com/new'>x</a>",
     {"https://example.com/new"}},
    {"http new window", "<a target='_blank' href='http://example.com/new'>x</a>", {}},
    {"data link", "<a href='data:text/html,<p>elsewhere</p>'>x</a>", {}},
    {"blob link", "<a href='blob:bvpanel://app/0'>x</a>", {}},
    {"other scheme link", "<a href='brelvo-other://app/index.html'>x</a>", {}},
    {"upper-case https link", "<a href='HTTPS://example.com/upper'>x</a>",
     {"https://example.com/upper"}},
};

class PanelControllerLinks : public PanelControllerView,
                             public ::testing::WithParamInterface<LinkCase> {};

// Each row's link is followed by a last https link, so once that one has reached the workspace
// the row's own navigation has been decided.
TEST_P(PanelControllerLinks, OnlyHttpsLeavesForTheDefaultBrowserAndThePanelStays) {
  const LinkCase& c = GetParam();
  page->eval("window.__bvStayed = true; true");
  // The row's HTML is JSON-encoded, so its quotes arrive in the script as one string literal.
  std::string click = "(() => { const box = document.createElement('div'); box.innerHTML = " +
                      json(std::string(c.html)).dump() +
                      "; document.body.append(box); box.querySelector('a').click(); "
                      "const last = document.createElement('a'); "
                      "last.href = 'https://example.com/last'; document.body.append(last); "
                      "last.click(); return true; })()";
  page->eval(click);
  std::vector<std::string> want = c.opened;
  want.push_back("https://example.com/last");
  // Waits until at least as many URLs as expected have arrived, ending with the last https link.
  ASSERT_TRUE(pumpUntil([&] { return workspace->openedURLs().size() >= want.size(); }));
  // A short further pump lets any late, unexpected open arrive before the list is compared.
  pumpFor(std::chrono::milliseconds(50));
  std::vector<std::string> opened;
  for (const auto& url : workspace->openedURLs()) opened.push_back(url.url);
  EXPECT_EQ(opened, want);
  EXPECT_EQ(page->eval("location.href"), json(kPage));
  EXPECT_EQ(page->eval("window.__bvStayed"), json(true));
  EXPECT_EQ(messageDialogs().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelControllerLinks, testing::ValuesIn(kLinks),
                         test::rowName<LinkCase>);

// A workspace whose open throws, as a broken desktop launcher may.
class ThrowingWorkspace : public test::FakeWorkspace {
 public:
  // The URL is recorded before the throw, so the test can see that the decision reached the
  // workspace and then failed.
  void openURL(std::string url, OpenConfiguration configuration, OpenDone done) override {
    FakeWorkspace::openURL(std::move(url), configuration, std::move(done));
    throw std::runtime_error("no browser to open it with");
  }
};

class PanelControllerFailingDecision : public PanelControllerView {
 protected:
  void SetUp() override {
    // Replaces the workspace before the base `SetUp` hands it to the controller.
    workspace = std::make_shared<ThrowingWorkspace>();
    ASSERT_NO_FATAL_FAILURE(PanelControllerView::SetUp());
    // Records the URI of each load that starts. The `+` turns the captureless lambda into a plain
    // function pointer, which `G_CALLBACK` can cast.
    g_signal_connect(view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer seen) {
                       if (event != WEBKIT_LOAD_STARTED) return;
                       static_cast<std::vector<std::string>*>(seen)->push_back(
                           webkit_web_view_get_uri(view));
                     }),
                     &started);
  }
  void TearDown() override {
    // Disconnected only when a controller exists, since a failed `open` leaves no view. The
    // handler points at `started`, which dies with the fixture.
    if (controller) g_signal_handlers_disconnect_by_data(view(), &started);
    PanelControllerView::TearDown();
  }

  std::vector<std::string> started;
};

// A decision that fails must not fall back to WebKit's default, which lets the navigation go.
TEST_F(PanelControllerFailingDecision, IgnoresTheNavigation) {
  page->eval("window.__bvStayed = true; const away = document.createElement('a');"
             " away.href = 'https://example.com/away'; document.body.append(away);"
             " away.click(); true");
  // Exactly one open shows that the decision ran and reached the throwing workspace.
  ASSERT_TRUE(pumpUntil([&] { return workspace->openedURLs().size() == 1; }));
  // A navigation let through starts its load soon after the decision.
  EXPECT_FALSE(pumpUntil([&] { return !started.empty(); }, std::chrono::seconds(2)))
      << "a load started, showing " << started.front();
  EXPECT_EQ(page->eval("location.href"), json(kPage));
  EXPECT_EQ(page->eval("window.__bvStayed"), json(true));
}

struct ConfirmCase {
  const char* name;
  const char* button;
  // The value `confirm()` must return after this button is clicked.
  bool answer;

  friend void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << c.name; }
};

const ConfirmCase kConfirms[] = {
    {"OK", "OK", true},
    {"Cancel", "Cancel", false},
};

class PanelControllerConfirm : public PanelControllerView,
                               public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(PanelControllerConfirm, AnswersWithTheChosenButton) {
  const ConfirmCase& c = GetParam();
  // `confirm` runs from a timer, so this `eval` returns before the dialog holds the page's script.
  page->eval("setTimeout(() => { window.__bvAnswer = confirm('Replace the captions?'); }, 0); true");
  ASSERT_TRUE(pumpUntil([] { return messageDialogs().size() == 1; }));
  GtkWindow* dialog = messageDialogs()[0];
  gchar* text = nullptr;
  // `g_object_get` hands back a copy of the dialog's text. `GCharPtr` takes ownership of it, so it
  // is freed when the test ends.
  g_object_get(dialog, "text", &text, nullptr);
  GCharPtr owned(text);
  EXPECT_STREQ(text, "Replace the captions?");
  // The click answers the dialog. The page then goes on and stores the result, which is waited for
  // before it is read.
  ASSERT_TRUE(clickButton(dialog, c.button));
  ASSERT_TRUE(page->waitFor("window.__bvAnswer !== undefined"));
  EXPECT_EQ(page->eval("window.__bvAnswer"), json(c.answer));
  // The dialog must close itself after answering, so nothing is left for the next test.
  EXPECT_TRUE(pumpUntil([] { return messageDialogs().empty(); }));
}

// While the alert is up the page's script is held, so nothing may be evaluated in it.
TEST_F(PanelControllerView, AnAlertLetsThePageGoOnOnceClosed) {
  // The flag is set only after `alert` returns, so seeing it proves the page went on once the
  // dialog closed.
  page->eval("setTimeout(() => { alert('Saved.'); window.__bvAfter = true; }, 0); true");
  ASSERT_TRUE(pumpUntil([] { return messageDialogs().size() == 1; }));
  GtkWindow* dialog = messageDialogs()[0];
  // An alert has only an OK button, so it is fetched directly, not by label.
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_NE(button, nullptr);
  g_signal_emit_by_name(button, "clicked");
  EXPECT_TRUE(page->waitFor("window.__bvAfter === true"));
  EXPECT_TRUE(pumpUntil([] { return messageDialogs().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelControllerConfirm, testing::ValuesIn(kConfirms),
                         test::rowName<ConfirmCase>);

}  // namespace
}  // namespace bv
