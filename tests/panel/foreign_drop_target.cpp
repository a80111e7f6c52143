#include "foreign_drop_target.h"

#include <X11/Xatom.h>
#include <glib-unix.h>

#include <stdexcept>
#include <utility>

#include "base/unique_handle.h"

namespace bv::test {
namespace {

// The drag protocol's version that this target speaks: the one whose finish says whether the
// drop was taken.
constexpr long kXdndVersion = 5;

// Bit 0 of an enter message's flags: the source offers more than three types, listed in its
// XdndTypeList property.
constexpr long kMoreThanThreeTypes = 1;
// The most of a property read at once, in 32-bit units: the types of a drag, or the small
// texts the tests drop (a larger transfer comes in pieces, which this target does not read).
constexpr long kMostPropertyLongs = 1 << 16;

using XFreed = UniqueHandle<unsigned char, XFree>;

}  // namespace

ForeignDropTarget::ForeignDropTarget(Answer answer, int x, int y, int width, int height,
                                     std::string readAs)
    : answer_(answer), readAs_(std::move(readAs)), x_(XOpenDisplay(nullptr)) {
  if (!x_) throw std::runtime_error("no X display for the foreign drop target");
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  window_ = XCreateWindow(x_, DefaultRootWindow(x_), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect, &attributes);
  // The drag's source looks for this property, of type atom as the protocol has it.
  long version = kXdndVersion;
  XChangeProperty(x_, window_, atom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&version), 1);
  XMapRaised(x_, window_);
  XSync(x_, False);
  watch_ = g_unix_fd_add(ConnectionNumber(x_), G_IO_IN, readable, this);
}

ForeignDropTarget::~ForeignDropTarget() {
  g_source_remove(watch_);
  XDestroyWindow(x_, window_);
  XCloseDisplay(x_);
}

gboolean ForeignDropTarget::readable(gint, GIOCondition, gpointer self) {
  static_cast<ForeignDropTarget*>(self)->serve();
  return G_SOURCE_CONTINUE;
}

void ForeignDropTarget::serve() {
  while (XPending(x_)) {
    XEvent event;
    XNextEvent(x_, &event);
    if (event.type == ClientMessage) handle(event.xclient);
    if (event.type == SelectionNotify) selectionArrived(event.xselection);
  }
}

void ForeignDropTarget::handle(const XClientMessageEvent& message) {
  auto source = static_cast<Window>(message.data.l[0]);
  if (message.message_type == atom("XdndEnter")) {
    recordOffered(message);
  } else if (message.message_type == atom("XdndPosition")) {
    answerPosition(source);
  } else if (message.message_type == atom("XdndDrop")) {
    ++drops_;
    dropped(message);
  }
}

void ForeignDropTarget::recordOffered(const XClientMessageEvent& enter) {
  std::vector<Atom> types;
  if (enter.data.l[1] & kMoreThanThreeTypes) {
    types = typeList(static_cast<Window>(enter.data.l[0]));
  } else {
    for (int i = 2; i <= 4; ++i) {
      if (enter.data.l[i] != None) types.push_back(static_cast<Atom>(enter.data.l[i]));
    }
  }
  offered_.clear();
  for (Atom type : types) offered_.push_back(nameOf(type));
}

std::vector<Atom> ForeignDropTarget::typeList(Window source) const {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(x_, source, atom("XdndTypeList"), 0, kMostPropertyLongs, False, XA_ATOM,
                     &type, &format, &count, &after, &data);
  XFreed owned(data);
  if (type != XA_ATOM || format != 32 || !data) return {};
  // Xlib hands 32-bit items over as longs.
  const auto* atoms = reinterpret_cast<const Atom*>(data);
  return std::vector<Atom>(atoms, atoms + count);
}

// A drop to read is finished once its data has arrived; any other at once.
void ForeignDropTarget::dropped(const XClientMessageEvent& drop) {
  auto source = static_cast<Window>(drop.data.l[0]);
  bool takes = answer_ == Answer::Take;
  if (!takes || readAs_.empty()) return finishDrop(source, takes);
  dropSource_ = source;
  XConvertSelection(x_, atom("XdndSelection"), atom(readAs_.c_str()), atom("BV_DROPPED"), window_,
                    static_cast<Time>(drop.data.l[2]));
  XFlush(x_);
}

void ForeignDropTarget::selectionArrived(const XSelectionEvent& selection) {
  if (!dropSource_) return;
  if (selection.property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(x_, window_, selection.property, 0, kMostPropertyLongs, True,
                       AnyPropertyType, &type, &format, &count, &after, &data);
    XFreed owned(data);
    if (data && format == 8 && after == 0 && type != atom("INCR")) {
      received_.emplace(reinterpret_cast<const char*>(data), count);
    }
  }
  finishDrop(std::exchange(dropSource_, 0), received_.has_value());
}

// Bit 0 of the flags: the target agrees to the drop; bit 1: it wants to hear of every move.
void ForeignDropTarget::answerPosition(Window source) {
  bool agrees = answer_ != Answer::RefuseHover;
  XEvent event = messageTo(source, "XdndStatus");
  event.xclient.data.l[1] = agrees ? 0b11 : 0b10;
  event.xclient.data.l[4] = static_cast<long>(agrees ? atom("XdndActionCopy") : None);
  post(source, event);
}

// Bit 0 of the flags: the target took the drop; then the action it performed.
void ForeignDropTarget::finishDrop(Window source, bool takes) {
  finished_ = true;
  XEvent event = messageTo(source, "XdndFinished");
  event.xclient.data.l[1] = takes ? 1 : 0;
  event.xclient.data.l[2] = static_cast<long>(takes ? atom("XdndActionCopy") : None);
  post(source, event);
}

XEvent ForeignDropTarget::messageTo(Window source, const char* type) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = source;
  event.xclient.message_type = atom(type);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(window_);
  return event;
}

void ForeignDropTarget::post(Window source, XEvent& event) {
  XSendEvent(x_, source, False, NoEventMask, &event);
  XFlush(x_);
}

Atom ForeignDropTarget::atom(const char* name) const { return XInternAtom(x_, name, False); }

std::string ForeignDropTarget::nameOf(Atom atom) const {
  char* name = XGetAtomName(x_, atom);
  if (!name) return {};
  std::string text(name);
  XFree(name);
  return text;
}

}  // namespace bv::test
