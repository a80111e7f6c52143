// How another application finished a drag that this process started, read from the X drag
// protocol: GDK on X11 reports the end of every drop alike, taken or refused, and keeps the
// receiver's answer to itself. Main thread only.
#pragma once

#include <gdk/gdk.h>

#include <optional>

namespace bv {

class XdndFinishWatch {
 public:
  // Watches display from now on; on displays other than X11 it never hears anything. Make it
  // before the drag begins: GDK's own handling, set up as a drag begins, takes the receiver's
  // message away from the watches that come after it.
  explicit XdndFinishWatch(GdkDisplay* display);
  ~XdndFinishWatch();
  XdndFinishWatch(const XdndFinishWatch&) = delete;
  XdndFinishWatch& operator=(const XdndFinishWatch&) = delete;

  // Hears only the receiver of drag from here on.
  void follow(GdkDrag* drag);

  // Whether the receiver took the drop, once it said so. A receiver in this process never
  // says: GDK hands its answer over without X.
  std::optional<bool> taken() const { return taken_; }

 private:
  static gboolean onXEvent(GdkDisplay* display, const void* event, gpointer self);

  GdkDisplay* display_;
  gulong handler_ = 0;
  unsigned long source_ = 0;  // the X window that the drag's messages are sent to
  unsigned long finishedAtom_ = 0;
  std::optional<bool> taken_;
};

}  // namespace bv
