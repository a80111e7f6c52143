#include "panel/xdnd_finish_watch.h"

#include <gdk/x11/gdkx.h>

namespace bv {

XdndFinishWatch::XdndFinishWatch(GdkDisplay* display) : display_(display) {
  if (GDK_IS_X11_DISPLAY(display)) {
    finishedAtom_ = gdk_x11_get_xatom_by_name_for_display(display, "XdndFinished");
    handler_ = g_signal_connect(display, "xevent", G_CALLBACK(onXEvent), this);
  }
}

XdndFinishWatch::~XdndFinishWatch() {
  if (handler_) g_signal_handler_disconnect(display_, handler_);
}

void XdndFinishWatch::follow(GdkDrag* drag) {
  if (handler_) source_ = gdk_x11_surface_get_xid(gdk_drag_get_surface(drag));
}

// The receiver's finish says, in bit 0 of its second word, whether it took the drop.
gboolean XdndFinishWatch::onXEvent(GdkDisplay*, const void* event, gpointer self) {
  auto* watch = static_cast<XdndFinishWatch*>(self);
  const auto& message = static_cast<const XEvent*>(event)->xclient;
  if (message.type != ClientMessage || !watch->source_ || message.window != watch->source_ ||
      message.message_type != watch->finishedAtom_) {
    return FALSE;
  }
  watch->taken_ = (message.data.l[1] & 1) != 0;
  return FALSE;  // GDK ends the drag on it
}

}  // namespace bv
