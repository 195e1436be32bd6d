/*
 * Inspects and drives windows from outside the toolkit, over an X connection of its own. Queries
 * read window attributes and properties straight from the server, while actions send
 * window-manager messages or synthetic pointer input. Queries on a given window run under a guard
 * that swallows X errors, so a window that vanishes gives a false, empty or zero result. Owning
 * the clipboard takes a second connection and a thread, because requests must be answered while
 * the calling thread is busy, possibly reading that same clipboard.
 */
#include "desktop/gtk/x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vellacor::desktop::test_support {

namespace {
// The probe's connection pointer is cast back to its Xlib type here.
Display* D(void* p) { return static_cast<Display*>(p); }

// False means the atom is created if the server does not know it yet, so the lookup does not fail
// for a new name.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::set<std::string> atom_list(Display* d, Window w, const char* property) {
  std::set<std::string> out;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 64 atoms are read. A missing property leaves data
  // null, and one of another type gives a count of 0; both end as an empty set.
  if (XGetWindowProperty(d, w, atom(d, property), 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return out;
  // Xlib returns format-32 data as an array of longs, even where a long has 64 bits, so it can be
  // read as Atom values directly.
  auto* atoms = reinterpret_cast<Atom*>(data);
  for (unsigned long i = 0; i < count; ++i) {
    char* name = XGetAtomName(d, atoms[i]);
    if (name) out.insert(name);
    XFree(name);
  }
  XFree(data);
  return out;
}

// Swallows errors about windows that went away between two requests. The
// handler is process-wide and GDK keeps its own: ours is installed only while
// a probe call runs and synced.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct ErrorGuard {
  Display* d;
  int (*old)(Display*, XErrorEvent*);
  explicit ErrorGuard(Display* display) : d(display), old(XSetErrorHandler(ignore_errors)) {}
  ~ErrorGuard() {
    // X errors arrive asynchronously. The round trip brings in those caused by the guarded
    // requests while our handler is still installed; without it they could reach the old handler,
    // and Xlib's default one ends the process.
    XSync(d, False);
    XSetErrorHandler(old);
  }
};
}  // namespace

// Serves one text as the clipboard. The connection, window and text are set before the thread
// starts and then belong to it until it is joined; stop is the one field both threads touch
// meanwhile.
struct X11Probe::Owner {
  Display* d = nullptr;
  Window w = 0;
  std::string text;
  std::atomic<bool> stop{false};
  std::thread thread;

  void serve() {
    Atom clipboard = atom(d, "CLIPBOARD"), utf8 = atom(d, "UTF8_STRING"), targets = atom(d, "TARGETS");
    int fd = ConnectionNumber(d);
    while (!stop) {
      // Events already read into Xlib's queue do not make the socket readable, so the queue is
      // emptied before poll waits.
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        // Other events are discarded, including the notice that another client took the selection.
        // The thread runs until release_clipboard stops it.
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.time = req.time;
        // Older clients may name no property, and by convention the target then serves as one.
        // Below, a property of 0 tells the requestor that the conversion was refused.
        reply.xselection.property = req.property ? req.property : req.target;
        if (req.selection != clipboard) {
          reply.xselection.property = 0;
        } else if (req.target == targets) {
          // A requestor asking for TARGETS learns which formats it can get: this list itself and
          // UTF-8 text.
          Atom list[] = {targets, utf8};
          XChangeProperty(d, req.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 2);
        } else if (req.target == utf8) {
          XChangeProperty(d, req.requestor, reply.xselection.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        } else {
          reply.xselection.property = 0;
        }
        // The data must already be on the requestor's window, since this event tells it to read.
        // With an empty event mask, the event goes to the client that created the window.
        XSendEvent(d, req.requestor, False, 0, &reply);
        XFlush(d);
      }
      pollfd p{fd, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop even when no request arrives.
      poll(&p, 1, 20);
    }
  }
};

// The pointer is null when no display can be opened. The destructor allows for that, while the
// queries and actions need an open connection.
X11Probe::X11Probe() { display_ = XOpenDisplay(nullptr); }

X11Probe::~X11Probe() {
  release_clipboard();
  if (display_) XCloseDisplay(D(display_));
}

bool X11Probe::viewable(unsigned long window) {
  ErrorGuard guard(D(display_));
  XWindowAttributes a{};
  if (!XGetWindowAttributes(D(display_), window, &a)) return false;
  // Viewable means that the window and all its ancestors are mapped, which is stricter than being
  // mapped itself.
  return a.map_state == IsViewable;
}

bool X11Probe::has_focus(unsigned long window) {
  ErrorGuard guard(D(display_));
  Display* d = D(display_);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  Window root = DefaultRootWindow(d);
  // Focus may sit on a child window inside the toplevel, so the search climbs from the focused
  // window through its parents. No focus and PointerRoot are special values, not windows to query.
  while (focus && focus != root && focus != PointerRoot) {
    if (focus == window) return true;
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &r, &parent, &children, &n)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

std::set<std::string> X11Probe::net_wm_state(unsigned long window) {
  ErrorGuard guard(D(display_));
  return atom_list(D(display_), window, "_NET_WM_STATE");
}

std::set<std::string> X11Probe::window_types(unsigned long window) {
  ErrorGuard guard(D(display_));
  return atom_list(D(display_), window, "_NET_WM_WINDOW_TYPE");
}

std::optional<unsigned long> X11Probe::desktop(unsigned long window) {
  Display* d = D(display_);
  ErrorGuard guard(d);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, atom(d, "_NET_WM_DESKTOP"), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::optional<unsigned long> out;
  // On 64-bit systems the value may arrive sign-extended. The mask restores the 32-bit number, so
  // the "all desktops" value reads as 0xFFFFFFFF.
  if (count == 1) out = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFUL;
  XFree(data);
  return out;
}

std::optional<bool> X11Probe::wm_hints_input(unsigned long window) {
  ErrorGuard guard(D(display_));
  XWMHints* h = XGetWMHints(D(display_), window);
  if (!h) return std::nullopt;
  std::optional<bool> out;
  // An unset flag means the window states no preference, which stays distinct from an explicit
  // false.
  if (h->flags & InputHint) out = h->input != 0;
  XFree(h);
  return out;
}

int X11Probe::depth(unsigned long window) {
  ErrorGuard guard(D(display_));
  XWindowAttributes a{};
  // 0 stands for a window that could not be queried.
  if (!XGetWindowAttributes(D(display_), window, &a)) return 0;
  return a.depth;
}

// Reports the client area's size and root position together with the position of its outermost
// frame. With a client at 105,130 inside a frame at 100,100, x and y are 105 and 130, and frame_x
// and frame_y are 100 and 100.
std::optional<XGeometry> X11Probe::geometry(unsigned long window) {
  ErrorGuard guard(D(display_));
  Display* d = D(display_);
  Window root = DefaultRootWindow(d), child;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, window, &a)) return std::nullopt;
  XGeometry g;
  g.width = a.width;
  g.height = a.height;
  // The attributes' own x and y are relative to the parent, which may be a frame, so the window's
  // origin is translated to root coordinates instead.
  if (!XTranslateCoordinates(d, window, root, 0, 0, &g.x, &g.y, &child)) return std::nullopt;
  // The frame is the ancestor just below the root.
  Window top = window;
  for (;;) {
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, top, &r, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    // A window without a frame is a direct child of the root. The loop then stops at once and the
    // window counts as its own frame.
    if (parent == root || parent == 0) break;
    top = parent;
  }
  XWindowAttributes fa{};
  if (!XGetWindowAttributes(d, top, &fa)) return std::nullopt;
  g.frame_x = fa.x;
  g.frame_y = fa.y;
  return g;
}

// 0 means that the window takes no pointer input, or that the query failed. A window with no input
// shape set reports its default rectangle.
int X11Probe::input_rectangles(unsigned long window) {
  ErrorGuard guard(D(display_));
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(D(display_), window, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

void X11Probe::request_close(unsigned long window) {
  Display* d = D(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = atom(d, "_NET_CLOSE_WINDOW");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;  // from a pager, as a user's request
  // Window-manager requests go to the root window with the substructure masks, which is where the
  // manager listens. The flush sends the message but does not wait for the window to close.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
}

// The window belongs to the probe's connection and goes away when that closes, unless it is
// destroyed earlier.
unsigned long X11Probe::open_window(const std::string& title) {
  Display* d = D(display_);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 300, 300, 200, 120, 0, 0, 0xffffff);
  XStoreName(d, w, title.c_str());
  XWMHints hints{};
  hints.flags = InputHint;
  // Tells the window manager that the window accepts keyboard focus, so it can serve as a focus
  // target.
  hints.input = True;
  XSetWMHints(d, w, &hints);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

void X11Probe::activate(unsigned long window) {
  Display* d = D(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
  e.xclient.format = 32;
  // In this message the source comes first and the time second, the reverse of the close request.
  e.xclient.data.l[0] = 2;  // from a pager: the user's own choice
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
}

void X11Probe::iconify(unsigned long window) {
  XIconifyWindow(D(display_), window, DefaultScreen(D(display_)));
  XFlush(D(display_));
}

// Repositions the pointer directly: with no source window and the root as destination, the
// coordinates are absolute.
void X11Probe::warp_pointer(int x, int y) {
  Display* d = D(display_);
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

// Goes through the XTest extension, so the server handles it like motion from a device. The -1
// selects the screen the pointer is on.
void X11Probe::move_pointer(int x, int y) {
  Display* d = D(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

// Press and release are separate calls, so the pointer can be moved between them to make a drag.
void X11Probe::pointer_button(unsigned int button, bool down) {
  Display* d = D(display_);
  XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
  XSync(d, False);
}

std::optional<unsigned long> X11Probe::user_time(unsigned long window) {
  Display* d = D(display_);
  ErrorGuard guard(d);
  // Reads a single 32-bit value, or nothing when the property is missing or has another type. A
  // stored 0 still counts as a value, so it does not trigger the fallback below.
  auto cardinal = [&](Window w, const char* name, Atom type_wanted) -> std::optional<unsigned long> {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, atom(d, name), 0, 1, False, type_wanted, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
      return std::nullopt;
    std::optional<unsigned long> out;
    if (count == 1) out = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFUL;
    XFree(data);
    return out;
  };
  if (auto t = cardinal(window, "_NET_WM_USER_TIME", XA_CARDINAL)) return t;
  // Or on a helper window that the toplevel names.
  if (auto holder = cardinal(window, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW))
    return cardinal(*holder, "_NET_WM_USER_TIME", XA_CARDINAL);
  return std::nullopt;
}

bool X11Probe::clipboard_owned() {
  Display* d = D(display_);
  return XGetSelectionOwner(d, atom(d, "CLIPBOARD")) != 0;
}

// Asks the owner for UTF-8 text, to be delivered in a property on a temporary window. Gives
// nothing when the owner refuses or the timeout passes.
std::optional<std::string> X11Probe::read_clipboard(std::chrono::milliseconds timeout) {
  Display* d = D(display_);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom prop = atom(d, "VELLACOR_PROBE"), utf8 = atom(d, "UTF8_STRING");
  XConvertSelection(d, atom(d, "CLIPBOARD"), utf8, prop, w, CurrentTime);
  XFlush(d);
  std::optional<std::string> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    XEvent ev;
    // Takes only the answer meant for this window and leaves other events queued. Unlike a
    // blocking wait, it returns at once, which lets the loop keep to its deadline.
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
      answered = true;
      if (ev.xselection.property == 0) break;
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // The length is again in 32-bit units, so up to 4 MiB is read. True deletes the property
      // once it has been read to the end.
      if (XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data) ==
              Success &&
          data) {
        out = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
      break;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 10);
  }
  XDestroyWindow(d, w);
  XFlush(d);
  return out;
}

void X11Probe::own_clipboard(const std::string& text) {
  // Only one owner exists at a time, so the previous thread and connection are shut down first.
  release_clipboard();
  auto* o = new Owner;
  o->d = XOpenDisplay(nullptr);
  o->text = text;
  o->w = XCreateSimpleWindow(o->d, DefaultRootWindow(o->d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(o->d, atom(o->d, "CLIPBOARD"), o->w, CurrentTime);
  // The server has processed the ownership request when this returns, so a caller can read the
  // clipboard straight away. The thread starts after the last use of the connection here.
  XSync(o->d, False);
  o->thread = std::thread([o] { o->serve(); });
  owner_ = o;
}

void X11Probe::release_clipboard() {
  if (!owner_) return;
  owner_->stop = true;
  // The thread must have ended before its window and connection are closed beneath it. Destroying
  // the window also gives up the selection. Without an owner the call does nothing, so repeating
  // it is harmless.
  owner_->thread.join();
  XDestroyWindow(owner_->d, owner_->w);
  XCloseDisplay(owner_->d);
  delete owner_;
  owner_ = nullptr;
}

}  // namespace vellacor::desktop::test_support
