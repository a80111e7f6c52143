// Another application's drop target, reached only through the X server: a window on an X
// connection of its own that answers the drag protocol the way it was told to. Main thread only;
// the main loop serves its connection, so it answers while a test pumps.
#pragma once

#include <X11/Xlib.h>
#include <glib.h>

#include <optional>
#include <string>
#include <vector>

namespace bv::test {

class ForeignDropTarget {
 public:
  enum class Answer {
    Take,         // agrees while hovered and finishes the drop with a copy
    RefuseDrop,   // agrees while hovered, then finishes the drop with no action
    RefuseHover,  // never agrees, so the drag has no target when it is released
  };

  // Covers the rectangle of the root window given, above the windows already there. readAs: the
  // target a drop it takes is asked for before it is finished, as another application reads
  // it; empty reads nothing.
  ForeignDropTarget(Answer answer, int x, int y, int width, int height, std::string readAs = {});
  ~ForeignDropTarget();
  ForeignDropTarget(const ForeignDropTarget&) = delete;
  ForeignDropTarget& operator=(const ForeignDropTarget&) = delete;

  // Drops that the drag's source performed on the window.
  int drops() const { return drops_; }
  // The target names the last drag offered as it entered.
  const std::vector<std::string>& offered() const { return offered_; }
  // The data read as readAs; none when the drag's source refused that target or sent nothing.
  const std::optional<std::string>& received() const { return received_; }
  // A drop was finished, taken or not.
  bool finished() const { return finished_; }

 private:
  static gboolean readable(gint fd, GIOCondition condition, gpointer self);
  void serve();
  void handle(const XClientMessageEvent& message);
  void recordOffered(const XClientMessageEvent& enter);
  std::vector<Atom> typeList(Window source) const;
  void dropped(const XClientMessageEvent& drop);
  void selectionArrived(const XSelectionEvent& selection);
  void answerPosition(Window source);
  void finishDrop(Window source, bool takes);
  XEvent messageTo(Window source, const char* type) const;
  void post(Window source, XEvent& event);
  Atom atom(const char* name) const;
  std::string nameOf(Atom atom) const;

  Answer answer_;
  std::string readAs_;
  Display* x_ = nullptr;
  Window window_ = 0;
  guint watch_ = 0;
  int drops_ = 0;
  std::vector<std::string> offered_;
  std::optional<std::string> received_;
  Window dropSource_ = 0;  // the source of a drop whose data is being read
  bool finished_ = false;
};

}  // namespace bv::test
