#include "foreign_drop_target.h"

#include <X11/Xatom.h>
#include <glib-unix.h>

#include <stdexcept>

namespace bv::test {
namespace {

// The drag protocol's version that this target speaks: the one whose finish says whether the
// drop was taken.
constexpr long kXdndVersion = 5;

}  // namespace

ForeignDropTarget::ForeignDropTarget(Answer answer, int x, int y, int width, int height)
    : answer_(answer), x_(XOpenDisplay(nullptr)) {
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
  }
}

void ForeignDropTarget::handle(const XClientMessageEvent& message) {
  auto source = static_cast<Window>(message.data.l[0]);
  if (message.message_type == atom("XdndPosition")) {
    answerPosition(source);
  } else if (message.message_type == atom("XdndDrop")) {
    ++drops_;
    finishDrop(source);
  }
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
void ForeignDropTarget::finishDrop(Window source) {
  bool takes = answer_ == Answer::Take;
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

}  // namespace bv::test
