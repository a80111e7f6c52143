// Another application's drop target, reached only through the X server: a window on an X
// connection of its own that answers the drag protocol the way it was told to. Main thread only;
// the main loop serves its connection, so it answers while a test pumps.
#pragma once

#include <X11/Xlib.h>
#include <glib.h>

namespace bv::test {

class ForeignDropTarget {
 public:
  enum class Answer {
    Take,         // agrees while hovered and finishes the drop with a copy
    RefuseDrop,   // agrees while hovered, then finishes the drop with no action
    RefuseHover,  // never agrees, so the drag has no target when it is released
  };

  // Covers the rectangle of the root window given, above the windows already there.
  ForeignDropTarget(Answer answer, int x, int y, int width, int height);
  ~ForeignDropTarget();
  ForeignDropTarget(const ForeignDropTarget&) = delete;
  ForeignDropTarget& operator=(const ForeignDropTarget&) = delete;

  // Drops that the drag's source performed on the window.
  int drops() const { return drops_; }

 private:
  static gboolean readable(gint fd, GIOCondition condition, gpointer self);
  void serve();
  void handle(const XClientMessageEvent& message);
  void answerPosition(Window source);
  void finishDrop(Window source);
  XEvent messageTo(Window source, const char* type) const;
  void post(Window source, XEvent& event);
  Atom atom(const char* name) const;

  Answer answer_;
  Display* x_ = nullptr;
  Window window_ = 0;
  guint watch_ = 0;
  int drops_ = 0;
};

}  // namespace bv::test
