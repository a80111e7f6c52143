#include "panel/panel_web_view.h"

#include <utility>

#include "base/run_guarded.h"
#include "base/pending.h"
#include "panel/clipboard_types.h"
#include "panel/drag_image.h"
#include "panel/offer_provider.h"

namespace bv {
namespace {

// Marks the drags that panel views of this process start: none of them may land in a panel.
GQuark panelDragQuark() {
  static GQuark quark = g_quark_from_static_string("bv-panel-drag");
  return quark;
}

bool startedByPanel(GdkDrop* drop) {
  GdkDrag* drag = gdk_drop_get_drag(drop);
  return drag && g_object_get_qdata(G_OBJECT(drag), panelDragQuark());
}

// Read on the main loop in chunks, so tens of megabytes never block it.
constexpr gsize kDropChunk = 64 * 1024;

using BytesPtr = UniqueHandle<GBytes, g_bytes_unref>;

// One read of a drag's data for one MIME type, kept until GIO calls back.
struct DropRead {
  Resolver<std::optional<std::string>> done;
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<GInputStream> in;
  std::string data;
};

void readChunk(std::unique_ptr<DropRead> read);

void chunkRead(GObject* in, GAsyncResult* result, gpointer readPointer) {
  std::unique_ptr<DropRead> read(static_cast<DropRead*>(readPointer));
  BytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(in), result, nullptr));
  if (!bytes) return read->done.resolve(std::nullopt);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  if (size == 0) return read->done.resolve(std::move(read->data));
  // Held whole in memory: the rest of a drag past the limit is never read.
  if (read->data.size() + size > kMaxDropBytes) return read->done.fail(dropTooLarge());
  read->data.append(data, size);
  readChunk(std::move(read));
}

void readChunk(std::unique_ptr<DropRead> read) {
  GInputStream* in = read->in.get();
  GCancellable* cancellable = read->cancellable.get();
  g_input_stream_read_bytes_async(in, kDropChunk, G_PRIORITY_DEFAULT, cancellable, chunkRead,
                                  read.release());
}

void dropStreamReady(GObject* drop, GAsyncResult* result, gpointer readPointer) {
  std::unique_ptr<DropRead> read(static_cast<DropRead*>(readPointer));
  read->in.reset(gdk_drop_read_finish(GDK_DROP(drop), result, nullptr, nullptr));
  if (!read->in) return read->done.resolve(std::nullopt);
  readChunk(std::move(read));
}

// The drag's whole data of one MIME type; none when it cannot be read. Fails with
// dropTooLarge() past kMaxDropBytes.
Pending<std::optional<std::string>> readDropData(GdkDrop* drop, std::string mimeType,
                                                 GCancellable* cancellable) {
  auto refs = std::make_shared<std::pair<GObjectPtr<GdkDrop>, GObjectPtr<GCancellable>>>(
      GObjectPtr<GdkDrop>(GDK_DROP(g_object_ref(drop))),
      GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable))));
  return Pending<std::optional<std::string>>(
      [refs, mimeType = std::move(mimeType)](Resolver<std::optional<std::string>> done,
                                             CancelToken) {
        GCancellable* reads = refs->second.get();
        const char* mimeTypes[] = {mimeType.c_str(), nullptr};
        auto* read = new DropRead{
            done, GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(reads))), {}, {}};
        gdk_drop_read_async(refs->first.get(), mimeTypes, G_PRIORITY_DEFAULT, reads,
                            dropStreamReady, read);
      });
}

// The owner's callbacks run inside GTK's signal emissions, where no exception may pass.
template <class Callback, class Value>
void tell(const Callback& callback, const Value& value) {
  if (callback) runGuarded("panel web view", [&] { callback(value); });
}

// The event controllers on widget now, WebKit's own among them.
std::vector<GObjectPtr<GtkEventController>> controllersOf(GtkWidget* widget) {
  GObjectPtr<GListModel> list(gtk_widget_observe_controllers(widget));
  std::vector<GObjectPtr<GtkEventController>> controllers;
  for (guint i = 0; i < g_list_model_get_n_items(list.get()); ++i) {
    controllers.emplace_back(GTK_EVENT_CONTROLLER(g_list_model_get_item(list.get(), i)));
  }
  return controllers;
}

GObjectPtr<GdkDrop> retained(GdkDrop* drop) {
  return GObjectPtr<GdkDrop>(GDK_DROP(g_object_ref(drop)));
}

}  // namespace

// The drop that is over the view now, and its file list once read.
struct PanelWebView::Incoming {
  GObjectPtr<GdkDrop> drop;
  std::optional<std::string> uriList;
  bool inside = false;
};

class PanelWebView::GdkDragData : public DragData {
 public:
  GdkDragData(GdkDrop* drop, const Incoming* incoming) : drop_(drop), incoming_(incoming) {}

  bool fromPanel() const override { return startedByPanel(drop_); }
  bool offers(std::string_view mimeType) const override {
    return gdk_content_formats_contain_mime_type(gdk_drop_get_formats(drop_),
                                                 std::string(mimeType).c_str());
  }
  std::optional<std::string> uriList() const override {
    if (!incoming_ || incoming_->drop.get() != drop_) return std::nullopt;
    return incoming_->uriList;
  }

 private:
  GdkDrop* drop_;
  const Incoming* incoming_;
};

namespace {

Task<void> readFileList(WeakHandle<PanelWebView> view, GObjectPtr<GdkDrop> drop,
                        GObjectPtr<GCancellable> reads,
                        std::function<void(PanelWebView*, GdkDrop*, std::string)> done) {
  GdkDrop* raw = drop.get();
  std::optional<std::string> list;
  try {
    auto read = readDropData(raw, std::string(kUriListType), reads.get());
    list = co_await std::move(read);
  } catch (const std::exception&) {
    // A list past the limit names no document we could take.
  }
  if (PanelWebView* alive = view.get()) done(alive, raw, list.value_or(""));
}

Task<void> receiveDrop(WeakHandle<PanelWebView> view, GObjectPtr<GdkDrop> drop,
                       PanelDragLogic::Plan plan, GObjectPtr<GCancellable> reads) {
  std::optional<PanelDrop> received;
  try {
    if (plan.kind == PanelDragLogic::Plan::Kind::Pasteboard) {
      auto read = readDropData(drop.get(), plan.type, reads.get());
      auto bytes = co_await std::move(read);
      if (bytes) {
        auto decode = [type = plan.type, bytes = std::move(*bytes)]() mutable {
          return pasteboardDrop(type, std::move(bytes));
        };
        auto decoding = onBackground(std::move(decode));
        received = co_await decoding;
      }
    } else {
      auto readFile = [file = plan.file] { return readDocument(file); };
      auto reading = onBackground(std::move(readFile));
      received = co_await reading;
    }
  } catch (const BVError& refused) {
    // The page is told nothing of a refused drop; the editor finds the reason in the log.
    if (PanelWebView* alive = view.get()) {
      tell(alive->log, "Brelvo: drop refused: " + refused.message);
    }
  } catch (const std::exception&) {
    received.reset();
  }
  gdk_drop_finish(drop.get(), received ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0));
  PanelWebView* alive = view.get();
  if (received && alive) tell(alive->onDrop, *received);
}

}  // namespace

PanelWebView::PanelWebView(WebKitWebContext* context, WebKitUserContentManager* manager)
    : logic_([this](bool on) { tell(onHover, on); }),
      reads_(g_cancellable_new()) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", manager, nullptr));
  g_object_ref_sink(view_);
  addDropTarget();
  addMouseWatch();
}

PanelWebView::~PanelWebView() {
  g_cancellable_cancel(reads_.get());
  quietWebKit(false);
  // A drag still running ends here, with no one left to tell.
  if (drag_) {
    g_signal_handlers_disconnect_by_data(drag_.get(), this);
    gdk_drag_drop_done(drag_.get(), FALSE);
  }
  // The widget may outlive us inside a window; our controllers must not call into a dead view.
  GtkWidget* widget = GTK_WIDGET(view_);
  for (auto* controller : {GTK_EVENT_CONTROLLER(dropTarget_), mouseWatch_}) {
    g_signal_handlers_disconnect_by_data(controller, this);
    gtk_widget_remove_controller(widget, controller);
  }
  g_object_unref(view_);
}

void PanelWebView::addDropTarget() {
  GtkWidget* widget = GTK_WIDGET(view_);
  for (const auto& controller : controllersOf(widget)) {
    auto* target = controller.get();
    if (GTK_IS_DROP_TARGET_ASYNC(target) || GTK_IS_DROP_TARGET(target)) {
      webKitTargets_.emplace_back(target, gtk_event_controller_get_propagation_phase(target));
    }
  }

  // No formats of its own: without them GTK's default would accept every drag that our
  // accept handler turned down.
  dropTarget_ = gtk_drop_target_async_new(gdk_content_formats_new(nullptr, 0), GDK_ACTION_COPY);
  // Capture phase: a drag of FCPXML is answered here before WebKit sees it.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(dropTarget_), GTK_PHASE_CAPTURE);
  g_signal_connect(dropTarget_, "accept", G_CALLBACK(onAccept), this);
  g_signal_connect(dropTarget_, "drag-enter", G_CALLBACK(onEnter), this);
  g_signal_connect(dropTarget_, "drag-motion", G_CALLBACK(onMotion), this);
  g_signal_connect(dropTarget_, "drag-leave", G_CALLBACK(onLeave), this);
  g_signal_connect(dropTarget_, "drop", G_CALLBACK(onDropped), this);
  gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(dropTarget_));
}

// The drag out is started by hand rather than by a GtkDragSource: WebKit's click gesture
// claims every press, which would deny a drag gesture on the same widget before it moved.
// This watch claims nothing, so the page keeps its own mouse handling until an armed drag starts.
void PanelWebView::addMouseWatch() {
  mouseWatch_ = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(mouseWatch_, GTK_PHASE_CAPTURE);
  g_signal_connect(mouseWatch_, "event", G_CALLBACK(onMouseEvent), this);
  gtk_widget_add_controller(GTK_WIDGET(view_), mouseWatch_);
}

bool PanelWebView::copy(const std::map<std::string, std::string>& types) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  auto provider = newOfferProvider(clipboardTypes(types));
  return gdk_clipboard_set_content(gdk_display_get_clipboard(display), provider.get());
}

GObjectPtr<GdkTexture> PanelWebView::dragImage(const std::string& label) {
  return bv::dragImage(label);
}

// Drops coming in.

bool PanelWebView::accept(GdkDrop* drop) {
  GdkDragData data(drop, nullptr);
  if (!PanelDragLogic::worthFollowing(data)) return false;
  incoming_ = std::make_unique<Incoming>(Incoming{retained(drop), std::nullopt, false});
  if (PanelDragLogic::needsFileList(data)) {
    start(readFileList(weak_.handle(), retained(drop),
                       GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(reads_.get()))),
                       [](PanelWebView* view, GdkDrop* read, std::string list) {
                         view->fileListRead(read, std::move(list));
                       }));
  }
  return true;
}

void PanelWebView::fileListRead(GdkDrop* drop, std::string list) {
  if (!incoming_ || incoming_->drop.get() != drop) return;
  incoming_->uriList = std::move(list);
  if (!incoming_->inside) return;
  // The list arrives after the drag entered: it becomes ours from here on, if it names a document.
  GdkDragData data(drop, incoming_.get());
  if (logic_.entered(data) == PanelDragLogic::Answer::Copy) {
    quietWebKit(true);
    gdk_drop_status(drop, GDK_ACTION_COPY, GDK_ACTION_COPY);
  }
}

GdkDragAction PanelWebView::answer(PanelDragLogic::Answer answer, GdkDrop*) {
  if (answer == PanelDragLogic::Answer::Pass) return static_cast<GdkDragAction>(0);
  quietWebKit(true);
  return answer == PanelDragLogic::Answer::Copy ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0);
}

void PanelWebView::leave(GdkDrop* drop) {
  logic_.exited();
  quietWebKit(false);
  if (incoming_ && incoming_->drop.get() == drop) incoming_->inside = false;
}

bool PanelWebView::drop(GdkDrop* drop) {
  GdkDragData data(drop, incoming_.get());
  auto plan = logic_.performed(data);
  switch (plan.kind) {
    case PanelDragLogic::Plan::Kind::Pass:
      quietWebKit(false);
      return false;
    case PanelDragLogic::Plan::Kind::Refuse:
      gdk_drop_finish(drop, static_cast<GdkDragAction>(0));
      return true;
    default:
      start(receiveDrop(weak_.handle(), retained(drop), std::move(plan),
                        GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(reads_.get())))));
      return true;
  }
}

// While we answer a drag, WebKit's own drop targets must not answer it too.
void PanelWebView::quietWebKit(bool quiet) {
  for (auto [target, phase] : webKitTargets_) {
    gtk_event_controller_set_propagation_phase(target, quiet ? GTK_PHASE_NONE : phase);
  }
}

// Drags going out.

void PanelWebView::mouseEvent(GdkEvent* event) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
      if (gdk_button_event_get_button(event) == GDK_BUTTON_PRIMARY) {
        double x = 0, y = 0;
        gdk_event_get_position(event, &x, &y);
        pressedAt_.emplace(x, y);
      }
      break;
    case GDK_BUTTON_RELEASE:
      pressedAt_.reset();
      logic_.mouseUp();
      break;
    case GDK_MOTION_NOTIFY:
      mouseDragged(event);
      break;
    default:
      break;
  }
}

void PanelWebView::mouseDragged(GdkEvent* event) {
  if (!pressedAt_ || !logic_.armed() || drag_) return;
  if (!(gdk_event_get_modifier_state(event) & GDK_BUTTON1_MASK)) return;
  double x = 0, y = 0;
  gdk_event_get_position(event, &x, &y);
  auto [startX, startY] = *pressedAt_;
  if (!gtk_drag_check_threshold(GTK_WIDGET(view_), static_cast<int>(startX),
                                static_cast<int>(startY), static_cast<int>(x),
                                static_cast<int>(y))) {
    return;
  }
  startDrag(event, x - startX, y - startY);
}

void PanelWebView::startDrag(GdkEvent* event, double dx, double dy) {
  auto offer = logic_.takeArmed();
  pressedAt_.reset();
  // Under the names a copy has, so that another application can ask for each type.
  provider_ = newOfferProvider(clipboardTypes(offer->types));
  GdkSurface* surface = gtk_native_get_surface(gtk_widget_get_native(GTK_WIDGET(view_)));
  // Watching before the drag begins, so that it hears the receiver's finish before GDK does.
  auto finishWatch = std::make_unique<XdndFinishWatch>(gdk_surface_get_display(surface));
  GObjectPtr<GdkDrag> drag(gdk_drag_begin(surface, gdk_event_get_device(event), provider_.get(),
                                          GDK_ACTION_COPY, dx, dy));
  if (!drag) {
    tell(onDragEnded, false);
    return;
  }
  finishWatch->follow(drag.get());
  finishWatch_ = std::move(finishWatch);
  releaseWebKitGestures();
  g_object_set_qdata(G_OBJECT(drag.get()), panelDragQuark(), GINT_TO_POINTER(1));
  auto image = dragImage(offer->label);
  // The pointer sits 24 pixels from the image's left edge, vertically centred.
  gtk_drag_icon_set_from_paintable(drag.get(), GDK_PAINTABLE(image.get()), 24,
                                   gdk_texture_get_height(image.get()) / 2);
  g_signal_connect(drag.get(), "dnd-finished", G_CALLBACK(onDragFinished), this);
  g_signal_connect(drag.get(), "cancel", G_CALLBACK(onDragCancelled), this);
  drag_ = std::move(drag);
}

// The drag owns the pointer now: WebKit's gestures let go of the press it took over, as they
// would for a drag that GTK's own drag source started.
void PanelWebView::releaseWebKitGestures() {
  for (const auto& controller : controllersOf(GTK_WIDGET(view_))) {
    if (GTK_IS_GESTURE(controller.get())) gtk_event_controller_reset(controller.get());
  }
}

void PanelWebView::dragEnded(bool dropped) {
  GObjectPtr<GdkDrag> drag = std::move(drag_);
  if (!drag) return;
  finishWatch_.reset();
  g_signal_handlers_disconnect_by_data(drag.get(), this);
  // Not dropped: GDK animates the image back to where the drag started.
  gdk_drag_drop_done(drag.get(), dropped);
  tell(onDragEnded, dropped);
}

// Signal trampolines.

gboolean PanelWebView::onAccept(GtkDropTargetAsync*, GdkDrop* drop, gpointer self) {
  return static_cast<PanelWebView*>(self)->accept(drop);
}

GdkDragAction PanelWebView::onEnter(GtkDropTargetAsync*, GdkDrop* drop, double, double,
                                    gpointer self) {
  auto* view = static_cast<PanelWebView*>(self);
  if (view->incoming_ && view->incoming_->drop.get() == drop) view->incoming_->inside = true;
  return view->answer(view->logic_.entered(GdkDragData(drop, view->incoming_.get())), drop);
}

GdkDragAction PanelWebView::onMotion(GtkDropTargetAsync*, GdkDrop* drop, double, double,
                                     gpointer self) {
  auto* view = static_cast<PanelWebView*>(self);
  return view->answer(view->logic_.updated(GdkDragData(drop, view->incoming_.get())), drop);
}

void PanelWebView::onLeave(GtkDropTargetAsync*, GdkDrop* drop, gpointer self) {
  static_cast<PanelWebView*>(self)->leave(drop);
}

gboolean PanelWebView::onDropped(GtkDropTargetAsync*, GdkDrop* drop, double, double,
                                 gpointer self) {
  return static_cast<PanelWebView*>(self)->drop(drop);
}

gboolean PanelWebView::onMouseEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
  static_cast<PanelWebView*>(self)->mouseEvent(event);
  return FALSE;  // WebKit sees every mouse event too
}

// GDK on X11 finishes a drop that the receiver refused as it finishes one it took: the receiver's
// own finish tells them apart. A receiver in this process answers without X; its action is the
// one it last agreed to.
bool PanelWebView::droppedBy(GdkDrag* drag) const {
  auto taken = finishWatch_ ? finishWatch_->taken() : std::nullopt;
  return taken.value_or(gdk_drag_get_selected_action(drag) != 0);
}

void PanelWebView::onDragFinished(GdkDrag* drag, gpointer self) {
  auto* view = static_cast<PanelWebView*>(self);
  view->dragEnded(view->droppedBy(drag));
}

void PanelWebView::onDragCancelled(GdkDrag*, GdkDragCancelReason, gpointer self) {
  static_cast<PanelWebView*>(self)->dragEnded(false);
}

}  // namespace bv
