#include "panel/xdnd_finish_watch.h"

#include <gdk/x11/gdkx.h>

#include <string_view>

namespace bv {
namespace {

// The receiver's finish says, in bit 0 of its second word, whether it took the drop, and then
// names the action it performed.
GdkDragAction finishedAction(GdkDisplay* display, const XClientMessageEvent& message) {
  if (!(message.data.l[1] & 1)) return static_cast<GdkDragAction>(0);
  auto performed = static_cast<Atom>(message.data.l[2]);
  std::string_view name =
      performed == None ? "" : gdk_x11_get_xatom_name_for_display(display, performed);
  if (name == "XdndActionMove") return GDK_ACTION_MOVE;
  if (name == "XdndActionLink") return GDK_ACTION_LINK;
  if (name == "XdndActionAsk") return GDK_ACTION_ASK;
  // A receiver that took the drop without naming another action made the copy it was offered.
  return GDK_ACTION_COPY;
}

}  // namespace

XdndFinishWatch::XdndFinishWatch(GdkDisplay* display) : display_(display) {
  if (GDK_IS_X11_DISPLAY(display)) {
    handler_ = g_signal_connect(display, "xevent", G_CALLBACK(onXEvent), this);
  }
}

XdndFinishWatch::~XdndFinishWatch() {
  if (handler_) g_signal_handler_disconnect(display_, handler_);
}

void XdndFinishWatch::follow(GdkDrag* drag) {
  if (handler_) source_ = gdk_x11_surface_get_xid(gdk_drag_get_surface(drag));
}

gboolean XdndFinishWatch::onXEvent(GdkDisplay* display, const void* event, gpointer self) {
  auto* watch = static_cast<XdndFinishWatch*>(self);
  const auto& message = static_cast<const XEvent*>(event)->xclient;
  if (message.type != ClientMessage || !watch->source_ || message.window != watch->source_ ||
      message.message_type != gdk_x11_get_xatom_by_name_for_display(display, "XdndFinished")) {
    return FALSE;
  }
  watch->finished_ = finishedAction(display, message);
  return FALSE;  // GDK ends the drag on it
}

}  // namespace bv
