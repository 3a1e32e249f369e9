/*
 * Builds a WM_PROTOCOLS client message carrying the WM_DELETE_WINDOW atom, sends it to the window
 * over a connection of its own, and flushes it before closing that connection.
 */
#include "e2e/XClose.h"

#include <X11/Xlib.h>

namespace zk::test {

bool RequestClose(const std::string& display, const std::string& windowId) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = std::stoul(windowId);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

}  // namespace zk::test
