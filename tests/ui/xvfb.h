#pragma once
// A private Xvfb server for tests that need real windows, and what a person
// would do with them: see which top-level windows are mapped (by title) and
// close one as the window manager's close button does (WM_DELETE_WINDOW).
// The server picks a free display number itself (-displayfd), so parallel
// tests never collide.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "platform/process.h"

// Last: Xlib's macros (None, Status, True...) must not reach other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace arvendo::test {

class Xvfb {
 public:
  Xvfb() {
    auto numbers = std::make_shared<BlockingQueue<std::string>>();
    ProcessOptions options;
    options.args = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
    options.errors = Stream::discard;
    options.on_output = [numbers](std::string_view chunk) { numbers->put(std::string(chunk)); };
    server_ = Process::start(options);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto chunk = numbers->get_for(std::max(left, std::chrono::milliseconds(0)));
      if (!chunk) throw std::runtime_error("Xvfb did not report its display");
      text += *chunk;
    }
    display_name_ = ":" + text.substr(0, text.find('\n'));
    // A window that vanishes between two requests is an error the tests expect.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(display_name_.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display_name_);
  }
  ~Xvfb() {
    if (display_ != nullptr) XCloseDisplay(display_);
    server_.terminate();
    server_.wait_for(std::chrono::seconds(10));
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_name_; }

  // Titles of the mapped windows, at any depth below the root.
  std::vector<std::string> titles() {
    std::vector<std::string> result;
    for (Window w : mapped_windows()) result.push_back(title(w));
    return result;
  }
  std::optional<Window> find(const std::string& wanted) {
    for (Window w : mapped_windows())
      if (title(w) == wanted) return w;
    return std::nullopt;
  }
  // Waits until a window titled `wanted` is mapped; nothing after `limit`.
  std::optional<Window> wait_for(const std::string& wanted, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto w = find(wanted)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // poll the server's window list
    }
    return std::nullopt;
  }
  // The window manager's close request.
  void close(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  std::vector<Window> mapped_windows() {
    std::vector<Window> found;
    collect(DefaultRootWindow(display_), found);
    return found;
  }
  void collect(Window parent, std::vector<Window>& found) {
    Window root = 0, parent_of = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root, &parent_of, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable &&
          !title(children[i]).empty())
        found.push_back(children[i]);
      collect(children[i], found);
    }
    if (children) XFree(children);
  }
  std::string title(Window w) {
    XTextProperty property{};
    std::string text;
    Atom utf8_name = XInternAtom(display_, "_NET_WM_NAME", False);
    if (XGetTextProperty(display_, w, &property, utf8_name) && property.value) {
      text.assign(reinterpret_cast<char*>(property.value), property.nitems);
      XFree(property.value);
      return text;
    }
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      text = name;
      XFree(name);
    }
    return text;
  }

  Process server_;
  std::string display_name_;
  Display* display_ = nullptr;
};

}  // namespace arvendo::test
