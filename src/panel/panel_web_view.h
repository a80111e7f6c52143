// The web view that shows the panel page, with Final Cut drag and drop on top of WebKit's own:
// FCPXML dropped in from Final Cut Pro or a file manager, prepared offers dragged out, offers
// copied to the clipboard. The decisions live in PanelDragLogic; this is the GTK glue.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/glib_ptr.h"
#include "base/system_log.h"
#include "base/weak_handle.h"
#include "panel/panel_drag_logic.h"
#include "panel/xdnd_finish_watch.h"

namespace bv {

class PanelWebView {
 public:
  using Drop = PanelDrop;
  using Offer = PanelOffer;

  // context and manager: as the panel's owner configured them (URI schemes, user scripts,
  // script message handlers). The view refers to both for its whole life.
  PanelWebView(WebKitWebContext* context, WebKitUserContentManager* manager);
  ~PanelWebView();
  PanelWebView(const PanelWebView&) = delete;
  PanelWebView& operator=(const PanelWebView&) = delete;

  // The WebKit view, to load pages in, connect the bridge to and place in a window.
  WebKitWebView* webView() const { return view_; }

  // Called for each accepted drop, after its data was read.
  std::function<void(const Drop&)> onDrop;
  // True when an acceptable drag starts hovering over the view, false when it stops.
  std::function<void(bool)> onHover;
  // A drag out of the view ended; true when it was dropped somewhere.
  std::function<void(bool)> onDragEnded;
  // Where the reason goes when a drop is refused for its size: the system log; tests listen.
  std::function<void(std::string_view)> log = systemLog;

  // The offer that the next mouse drag carries; none disarms. A mouse-up also disarms.
  void arm(std::optional<Offer> offer) { logic_.arm(std::move(offer)); }
  bool hovering() const { return logic_.hovering(); }

  static const std::vector<std::string>& fcpxmlTypes() { return bv::fcpxmlTypes(); }
  // Replaces the clipboard's content with one item holding every type, each also under a name
  // other X clients can ask for (clipboardTypes); false when the clipboard refused it or there
  // is no display.
  static bool copy(const std::map<std::string, std::string>& types);
  static GObjectPtr<GdkTexture> dragImage(const std::string& label);

 private:
  class GdkDragData;
  struct Incoming;

  void addDropTarget();
  void addMouseWatch();

  bool accept(GdkDrop* drop);
  GdkDragAction answer(PanelDragLogic::Answer answer, GdkDrop* drop);
  void leave(GdkDrop* drop);
  bool drop(GdkDrop* drop);
  void fileListRead(GdkDrop* drop, std::string list);
  void quietWebKit(bool quiet);

  void mouseEvent(GdkEvent* event);
  void mouseDragged(GdkEvent* event);
  void startDrag(GdkEvent* event, double dx, double dy);
  void releaseWebKitGestures();
  void dragEnded(bool dropped);
  bool droppedBy(GdkDrag* drag) const;

  static gboolean onAccept(GtkDropTargetAsync*, GdkDrop* drop, gpointer self);
  static GdkDragAction onEnter(GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer self);
  static GdkDragAction onMotion(GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer self);
  static void onLeave(GtkDropTargetAsync*, GdkDrop* drop, gpointer self);
  static gboolean onDropped(GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer self);
  static gboolean onMouseEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self);
  static void onDragFinished(GdkDrag*, gpointer self);
  static void onDragCancelled(GdkDrag*, GdkDragCancelReason, gpointer self);

  WebKitWebView* view_ = nullptr;
  PanelDragLogic logic_;
  GtkDropTargetAsync* dropTarget_ = nullptr;  // owned by the view
  GtkEventController* mouseWatch_ = nullptr;  // owned by the view
  // WebKit's own drop targets, quiet while a drag that we answer is over the view.
  std::vector<std::pair<GtkEventController*, GtkPropagationPhase>> webKitTargets_;
  std::unique_ptr<Incoming> incoming_;
  // Where the primary button went down, in surface coordinates, while it is held.
  std::optional<std::pair<double, double>> pressedAt_;
  // The drag out of the view while it runs, and how its receiver finished it.
  GObjectPtr<GdkDrag> drag_;
  std::unique_ptr<XdndFinishWatch> finishWatch_;
  // The last drag's content, kept while a receiver may still ask for data.
  GObjectPtr<GdkContentProvider> provider_;
  GObjectPtr<GCancellable> reads_;
  // Last, so it goes first: reads that finish after the view is gone find it null.
  WeakFactory<PanelWebView> weak_{this};
};

}  // namespace bv
