// The X server's one pointer, moved and pressed through its test extension, so that GTK runs
// its whole drag protocol as it does for a person's hand. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/main_queue.h"

namespace bv::test {

class XPointer {
 public:
  // The pointer of display; none when it is not an X display with the test extension.
  static std::optional<XPointer> of(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(x, &event, &error, &major, &minor)) return std::nullopt;
    return XPointer(x);
  }

  // A point of widget on the screen, given as fractions of its width and height.
  std::pair<int, int> pointOf(GtkWidget* widget, float fx = 0.5f, float fy = 0.5f) const {
    GtkNative* native = gtk_widget_get_native(widget);
    graphene_point_t inWidget =
        GRAPHENE_POINT_INIT(static_cast<float>(gtk_widget_get_width(widget)) * fx,
                            static_cast<float>(gtk_widget_get_height(widget)) * fy);
    graphene_point_t inNative;
    EXPECT_TRUE(gtk_widget_compute_point(widget, GTK_WIDGET(native), &inWidget, &inNative));
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(native, &dx, &dy);
    Window xid = gdk_x11_surface_get_xid(gtk_native_get_surface(native));
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(x_, xid, DefaultRootWindow(x_), static_cast<int>(inNative.x + dx),
                          static_cast<int>(inNative.y + dy), &rootX, &rootY, &child);
    return {rootX, rootY};
  }

  void moveTo(int x, int y) const {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XFlush(x_);
    pumpFor(std::chrono::milliseconds(15));
  }

  void button(bool down) const {
    XTestFakeButtonEvent(x_, 1, down, CurrentTime);
    XFlush(x_);
    pumpFor(std::chrono::milliseconds(30));
  }

  // Presses at from, moves in small steps to to and lets go there.
  void drag(std::pair<int, int> from, std::pair<int, int> to) const {
    auto [x0, y0] = from;
    auto [x1, y1] = to;
    moveTo(x0, y0);
    button(true);
    const int steps = 30;
    for (int i = 1; i <= steps; ++i) {
      moveTo(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
    }
    pumpFor(std::chrono::milliseconds(100));
    button(false);
  }

 private:
  explicit XPointer(Display* x) : x_(x) {}

  Display* x_;
};

}  // namespace bv::test
