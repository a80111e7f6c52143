#include "commands/commands_fcp.h"

#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bv_error.h"
#include "base/glib_ptr.h"
#include "base/pending.h"
#include "base/uuid.h"
#include "base/workspace.h"
#include "commands/command_panel.h"
#include "finalcut/fcp_host.h"
#include "finalcut/final_cut.h"
#include "panel/bridge.h"
#include "panel/panel_drag_logic.h"
#include "panel/panel_web_view.h"

namespace bv {
namespace {

using Panel = std::shared_ptr<CommandPanel>;
using Types = std::map<std::string, std::string>;

// Ticks a second of a playhead position given in seconds.
constexpr int32_t kSecondsTimescale = 240000;
constexpr const char* kChooseMessage =
    "Choose an XML file exported from Final Cut Pro (File > Export XML)";

bool fitsInt32(int64_t number) {
  return number >= std::numeric_limits<int32_t>::min() &&
         number <= std::numeric_limits<int32_t>::max();
}

// The string-valued entries of "types": pasteboard type to text. Other values are skipped.
Types stringTypes(const Args& args) {
  Types types;
  auto given = args.object("types");
  if (!given) return types;
  for (const auto& [type, text] : given->items()) {
    if (text.is_string()) types[type] = text.get<std::string>();
  }
  return types;
}

Task<json> state(Panel panel, Args) {
  FCPHost* fcp = panel->fcp();
  co_return fcp ? fcp->state() : json{{"connected", false}};
}

Task<json> playhead(Panel panel, Args) {
  FCPHost* fcp = panel->fcp();
  co_return fcp ? fcp->playhead().value_or(json()) : json();
}

Task<json> movePlayhead(Panel panel, Args args) {
  PlayheadTarget target = playheadTarget(args);
  FCPHost* fcp = panel->fcp();
  co_return fcp && fcp->movePlayhead(target.value, target.timescale);
}

// Prepares the one offer the next drag may carry; an earlier one is forgotten, armed or not.
Task<json> offer(Panel panel, Args args) {
  Types types = stringTypes(args);
  if (types.empty()) throw BVError(code::kBadArgs, "Nothing to offer.");
  auto* offers = panel->offers();
  if (!offers) co_return json();
  std::string id = newUuid();
  offers->clear();
  offers->emplace(id, PanelOffer{std::move(types), args.string("label").value_or("Brelvo")});
  co_return json{{"id", id}};
}

Task<json> armDrag(Panel panel, Args args) {
  auto* offers = panel->offers();
  PanelWebView* view = panel->webView();
  auto id = args.string("id");
  if (!offers || !view || !id) co_return false;
  auto found = offers->find(*id);
  if (found == offers->end()) co_return false;
  view->arm(found->second);
  co_return true;
}

Task<json> disarm(Panel panel, Args) {
  if (PanelWebView* view = panel->webView()) view->arm(std::nullopt);
  co_return true;
}

Task<json> copy(Args args) {
  Types types = stringTypes(args);
  if (types.empty()) throw BVError(code::kBadArgs, "Nothing to copy.");
  co_return PanelWebView::copy(types);
}

Task<json> importProject(std::shared_ptr<Workspace> workspace, Args args) {
  std::string xml = args.require("xml");
  auto importing = FinalCut::importProject(
      std::move(xml), args.string("name").value_or("Brelvo project"), std::move(workspace));
  std::filesystem::path file = co_await importing;
  co_return json{{"file", file.string()}};
}

// The page is done with a dropped document; its blob URL stays in the controller's list of
// recent drops and is released again, harmlessly, when it ages out.
Task<json> releaseDrop(Panel panel, Args args) {
  auto url = args.string("url");
  if (url) panel->release(*url);
  co_return true;
}

using Chosen = std::optional<XmlFile>;

void fileChosen(GtkNativeDialog* chooser, int response, gpointer resolver) {
  // The panel is released once its signal has been handled, which also forgets the resolver.
  postToMain([chooser] { g_object_unref(chooser); });
  const auto& chosen = *static_cast<Resolver<Chosen>*>(resolver);
  GObjectPtr<GFile> file(response == GTK_RESPONSE_ACCEPT
                             ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser))
                             : nullptr);
  GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
  GCharPtr name(file ? g_file_get_basename(file.get()) : nullptr);
  if (!path || !name) {
    chosen.resolve(std::nullopt);
    return;
  }
  chosen.resolve(XmlFile{path.get(), name.get()});
}

void forgetResolver(gpointer resolver, GClosure*) { delete static_cast<Resolver<Chosen>*>(resolver); }

// The file the editor picks in a modal open panel; none when the panel is cancelled. Any file
// may be picked, folders cannot be.
Pending<Chosen> chooseFile(GtkWindow* parent) {
  return Pending<Chosen>([parent](Resolver<Chosen> chosen, CancelToken) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        kChooseMessage, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect_data(chooser, "response", G_CALLBACK(fileChosen), new Resolver<Chosen>(chosen),
                          forgetResolver, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

GtkWindow* windowOf(PanelWebView& view) {
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view.webView()));
  return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// An exported FCPXML file picked by hand, handed to the page as a drop from a file.
Task<json> chooseXML(Panel panel, Args) {
  PanelWebView* view = panel->webView();
  if (!view) co_return false;
  // The view may be gone by the time the file has been read.
  std::function<void(std::string_view)> log = view->log;
  auto choosing = chooseFile(windowOf(*view));
  Chosen file = co_await choosing;
  if (!file) co_return false;
  auto read = [file = *file] { return readDocument(file); };
  auto reading = onBackground(std::move(read));
  std::optional<PanelDrop> drop;
  try {
    drop = co_await reading;
  } catch (const BVError& refused) {
    // A document past the bound of a drop gets the same answer as any unreadable one; why it
    // was refused goes to the log.
    log("Brelvo: chosen file refused: " + refused.message);
  }
  if (!drop) throw BVError(code::kReadFailed, "Brelvo couldn't read that file.");
  co_return panel->received(*drop);
}

}  // namespace

PlayheadTarget playheadTarget(const Args& args) {
  auto value = args.intValue("value");
  auto timescale = value ? args.intValue("timescale") : std::nullopt;
  if (value && timescale && fitsInt32(*timescale)) {
    return {*value, static_cast<int32_t>(*timescale)};
  }
  if (auto seconds = args.doubleValue("seconds")) {
    // std::round takes halves away from zero.
    if (auto ticks = integerValue(json(std::round(*seconds * kSecondsTimescale)))) {
      return {*ticks, kSecondsTimescale};
    }
  }
  throw BVError(code::kBadArgs, "Where should the playhead go?");
}

void registerFcpCommands(Bridge& bridge, Panel panel) {
  std::shared_ptr<Workspace> workspace = panel->workspace();
  auto withPanel = [&bridge, panel](std::string name, Task<json> (*handler)(Panel, Args)) {
    bridge.add(std::move(name),
               [panel, handler](Args args) { return handler(panel, std::move(args)); });
  };
  withPanel("fcp:state", state);
  withPanel("fcp:playhead", playhead);
  withPanel("fcp:movePlayhead", movePlayhead);
  withPanel("fcp:offer", offer);
  withPanel("fcp:armDrag", armDrag);
  withPanel("fcp:disarm", disarm);
  bridge.add("fcp:copy", copy);
  bridge.add("fcp:import",
             [workspace](Args args) { return importProject(workspace, std::move(args)); });
  withPanel("fcp:releaseDrop", releaseDrop);
  withPanel("fcp:chooseXML", chooseXML);
}

}  // namespace bv
