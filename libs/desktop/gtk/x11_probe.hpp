#pragma once
// Test helper: a separate X client that looks at windows the way the window
// manager and other applications see them. Kept apart from the tests so that
// Xlib's macros stay out of them.
#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace vellacor::desktop::test_support {

struct XGeometry {
  int x = 0, y = 0;  // client area, root coordinates
  int width = 0, height = 0;
  int frame_x = 0, frame_y = 0;  // the window manager's frame (or the window itself)
  bool operator==(const XGeometry&) const = default;
};

class X11Probe {
 public:
  X11Probe();
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;
  bool ok() const { return display_ != nullptr; }

  bool viewable(unsigned long window);
  // True when the input focus is on `window` or one of its descendants.
  bool has_focus(unsigned long window);
  std::set<std::string> net_wm_state(unsigned long window);
  std::set<std::string> window_types(unsigned long window);
  // _NET_WM_DESKTOP; 0xFFFFFFFF means every desktop (sticky).
  std::optional<unsigned long> desktop(unsigned long window);
  std::optional<bool> wm_hints_input(unsigned long window);
  int depth(unsigned long window);
  std::optional<XGeometry> geometry(unsigned long window);
  // Rectangles of the input shape; an empty list lets clicks fall through.
  int input_rectangles(unsigned long window);

  // Asks the window manager to close the window, as its close button would.
  void request_close(unsigned long window);
  void iconify(unsigned long window);
  // A plain top-level window of this client (another application to the
  // window manager), mapped; closed with the probe.
  unsigned long open_window(const std::string& title);
  // Asks the window manager to activate the window, as a task bar would.
  void activate(unsigned long window);
  void warp_pointer(int x, int y);
  // The user's hand through XTest: the pointer moves (with motion events) and
  // the button goes down or up.
  void move_pointer(int x, int y);
  void pointer_button(unsigned int button, bool down);
  // The _NET_WM_USER_TIME the window announces (0: do not focus it on map).
  std::optional<unsigned long> user_time(unsigned long window);

  // CLIPBOARD as another application sees it.
  bool clipboard_owned();
  std::optional<std::string> read_clipboard(std::chrono::milliseconds timeout);
  // Takes CLIPBOARD with `text` and serves it from a thread until release().
  void own_clipboard(const std::string& text);
  void release_clipboard();

 private:
  struct Owner;
  void* display_ = nullptr;
  Owner* owner_ = nullptr;
};

}  // namespace vellacor::desktop::test_support
