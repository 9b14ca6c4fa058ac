// A program that fetches the clipboard over two X connections of its own, for the tests of whose
// fetch is the focused window's. With --window it shows a window on its first connection and gives
// it the input focus. It prints "ready" once set up; then each line "1" or "2" on its input fetches
// the clipboard's UTF8_STRING on that connection and prints "got <text>", or "none" when no answer
// comes within 5 s.
#include <poll.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

struct Connection {
  Display* display = nullptr;
  Window requestor = 0;
};

Connection open() {
  Connection c;
  c.display = XOpenDisplay(nullptr);
  if (!c.display) return c;
  c.requestor = XCreateSimpleWindow(c.display, DefaultRootWindow(c.display), 0, 0, 1, 1, 0, 0, 0);
  XSync(c.display, False);
  return c;
}

std::string fetch(Connection& c) {
  const Atom clipboard = XInternAtom(c.display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(c.display, "UTF8_STRING", False);
  const Atom property = XInternAtom(c.display, "PARLET_FETCHED", False);
  XConvertSelection(c.display, clipboard, utf8, property, c.requestor, CurrentTime);
  XFlush(c.display);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(c.display)) {
      XEvent event;
      XNextEvent(c.display, &event);
      if (event.type != SelectionNotify || event.xselection.requestor != c.requestor) continue;
      if (event.xselection.property == None) return "none";
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(c.display, c.requestor, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                         &after, &data);
      std::string text = data ? std::string(reinterpret_cast<char*>(data), count) : std::string();
      if (data) XFree(data);
      return "got " + text;
    }
    pollfd ready{ConnectionNumber(c.display), POLLIN, 0};
    poll(&ready, 1, 50);
  }
  return "none";
}

}  // namespace

int main(int argc, char** argv) {
  const bool window = argc > 1 && std::strcmp(argv[1], "--window") == 0;
  Connection first = open(), second = open();
  if (!first.display || !second.display) {
    std::cerr << "no X display\n";
    return 1;
  }
  if (window) {
    Display* d = first.display;
    const Window shown = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 200, 100, 0, 0, 0xffffff);
    XStoreName(d, shown, "Parlet fetch probe");
    XSelectInput(d, shown, ExposureMask | FocusChangeMask);
    XMapRaised(d, shown);
    // Focused once viewable, which may take a window manager a moment.
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes attributes{};
      XGetWindowAttributes(d, shown, &attributes);
      if (attributes.map_state == IsViewable) break;
      poll(nullptr, 0, 10);
    }
    XSetInputFocus(d, shown, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "1") std::cout << fetch(first) << std::endl;
    else if (line == "2") std::cout << fetch(second) << std::endl;
  }
  XCloseDisplay(second.display);
  XCloseDisplay(first.display);
  return 0;
}
