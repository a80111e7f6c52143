#include "panel/commands_fcp.h"

#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/bv_error.h"
#include "base/glib_ptr.h"
#include "base/pending.h"
#include "base/uuid.h"
#include "base/workspace.h"
#include "finalcut/fcp_host.h"
#include "finalcut/final_cut.h"
#include "panel/bridge.h"
#include "panel/panel_controller.h"
#include "panel/panel_drag_logic.h"
#include "panel/scheme_handler.h"

namespace bv {
namespace {

using Weak = std::weak_ptr<PanelController>;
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

Task<json> state(Weak weak, Args) {
  auto controller = weak.lock();
  co_return controller ? controller->fcp().state() : json{{"connected", false}};
}

Task<json> playhead(Weak weak, Args) {
  auto controller = weak.lock();
  co_return controller ? controller->fcp().playhead().value_or(json()) : json();
}

Task<json> movePlayhead(Weak weak, Args args) {
  PlayheadTarget target = playheadTarget(args);
  auto controller = weak.lock();
  co_return controller && controller->fcp().movePlayhead(target.value, target.timescale);
}

// Prepares the one offer the next drag may carry; an earlier one is forgotten, armed or not.
Task<json> offer(Weak weak, Args args) {
  Types types = stringTypes(args);
  if (types.empty()) throw BVError(code::kBadArgs, "Nothing to offer.");
  auto controller = weak.lock();
  if (!controller) co_return json();
  std::string id = newUuid();
  auto& offers = controller->offers();
  offers.clear();
  offers.emplace(id, PanelOffer{std::move(types), args.string("label").value_or("Brelvo")});
  co_return json{{"id", id}};
}

Task<json> armDrag(Weak weak, Args args) {
  auto controller = weak.lock();
  auto id = args.string("id");
  if (!controller || !id) co_return false;
  auto found = controller->offers().find(*id);
  if (found == controller->offers().end()) co_return false;
  controller->webView().arm(found->second);
  co_return true;
}

Task<json> disarm(Weak weak, Args) {
  if (auto controller = weak.lock()) controller->webView().arm(std::nullopt);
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
Task<json> releaseDrop(Weak weak, Args args) {
  auto url = args.string("url");
  auto controller = weak.lock();
  if (url && controller) controller->scheme().release(*url);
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

GtkWindow* windowOf(PanelController& controller) {
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(controller.webView().webView()));
  return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// An exported FCPXML file picked by hand, handed to the page as a drop from a file.
Task<json> chooseXML(Weak weak, Args) {
  auto controller = weak.lock();
  if (!controller) co_return false;
  auto choosing = chooseFile(windowOf(*controller));
  // Held weakly again while the editor chooses.
  controller.reset();
  Chosen file = co_await choosing;
  if (!file) co_return false;
  auto read = [file = *file] { return readDocument(file); };
  auto reading = onBackground(std::move(read));
  std::optional<PanelDrop> drop = co_await reading;
  if (!drop) throw BVError(code::kReadFailed, "Brelvo couldn't read that file.");
  controller = weak.lock();
  if (!controller) co_return false;
  controller->received(*drop);
  co_return true;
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

void registerFcpCommands(Bridge& bridge, Weak controller, std::shared_ptr<Workspace> workspace) {
  auto withController = [&bridge, controller](std::string name, Task<json> (*handler)(Weak, Args)) {
    bridge.add(std::move(name),
               [controller, handler](Args args) { return handler(controller, std::move(args)); });
  };
  withController("fcp:state", state);
  withController("fcp:playhead", playhead);
  withController("fcp:movePlayhead", movePlayhead);
  withController("fcp:offer", offer);
  withController("fcp:armDrag", armDrag);
  withController("fcp:disarm", disarm);
  bridge.add("fcp:copy", copy);
  bridge.add("fcp:import",
             [workspace](Args args) { return importProject(workspace, std::move(args)); });
  withController("fcp:releaseDrop", releaseDrop);
  withController("fcp:chooseXML", chooseXML);
}

}  // namespace bv
