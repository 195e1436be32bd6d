// Time from launch to the main window's first painted frame, beside its floor
// from the same run: a bare WebKitGTK window (bare_webkit_window) launched
// the same way. Both are started in turn, VELLACOR_PAINT_RUNS times each (7
// by default), watched from outside on the X display: "mapped" is when the
// launched process's window first shows, "painted" when that window first
// holds more than one colour (a web view shows one flat background until its
// page draws). The application runs in a private home (fresh settings, so its
// first screen is whatever a new user sees). Prints every run, the medians,
// the application's figures as ratios to the floor's, and the machine's load
// before and after (the machine may be shared: compare ratios, not times).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// VELLACOR_PAINT_EXE names another build of the executable to compare with.
inline const char* app_exe() {
  const char* e = std::getenv("VELLACOR_PAINT_EXE");
  return e && *e ? e : VELLACOR_BUILT_EXE;
}
#define VELLACOR_EXE app_exe()
#include "sandbox.hpp"

namespace {

using vellacor::e2e::Sandbox;
using Clock = std::chrono::steady_clock;

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string uptime_text() {
  std::string out;
  if (FILE* p = ::popen("uptime", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<unsigned long> window_pid(Display* d, Window w) {
  static const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> pid;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left, &data) == Success &&
      data && n == 1 && format == 32)
    pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return pid;
}

// The biggest viewable window anywhere in the tree that the process owns.
Window find_window(Display* d, Window w, pid_t pid, int& best_area) {
  Window best = None;
  if (auto p = window_pid(d, w); p && *p == static_cast<unsigned long>(pid)) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width * a.height > best_area) {
      best_area = a.width * a.height;
      best = w;
    }
  }
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i)
      if (Window c = find_window(d, children[i], pid, best_area); c != None) best = c;
    if (children) XFree(children);
  }
  return best;
}

// More than one colour anywhere in the window (sampled on a 4-pixel grid).
bool painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long first = XGetPixel(img, 0, 0);
  int differing = 0;
  for (int y = 0; y < a.height && differing < 20; y += 4)
    for (int x = 0; x < a.width && differing < 20; x += 4)
      if (XGetPixel(img, x, y) != first) ++differing;
  XDestroyImage(img);
  return differing >= 20;
}

struct Sample {
  double mapped_ms = -1;
  double painted_ms = -1;
};

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go while walked

Sample watch(Display* d, pid_t pid, Clock::time_point t0) {
  Sample s;
  const auto deadline = t0 + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    int area = 0;
    Window w = find_window(d, DefaultRootWindow(d), pid, area);
    if (w != None) {
      if (s.mapped_ms < 0) s.mapped_ms = since_ms(t0);
      if (painted(d, w)) {
        s.painted_ms = since_ms(t0);
        break;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  return s;
}

pid_t spawn_bare() {
  std::vector<std::string> argv{BARE_WEBKIT_WINDOW_EXE};
  std::vector<char*> c_argv{argv[0].data(), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, BARE_WEBKIT_WINDOW_EXE, nullptr, nullptr, c_argv.data(), environ) == 0 ? pid : 0;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display (run under the test services)\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  int runs = 7;
  if (const char* r = std::getenv("VELLACOR_PAINT_RUNS")) runs = std::max(1, std::atoi(r));

  const std::string load_before = uptime_text();
  std::vector<double> bare_map, bare_paint, app_map, app_paint;
  for (int i = 0; i < runs; ++i) {
    {
      const auto t0 = Clock::now();
      const pid_t pid = spawn_bare();
      if (!pid) return 1;
      const Sample s = watch(d, pid, t0);
      stop(pid);
      bare_map.push_back(s.mapped_ms);
      bare_paint.push_back(s.painted_ms);
      std::printf("run %d  bare WebKitGTK window  mapped %7.0f ms  painted %7.0f ms\n", i + 1, s.mapped_ms,
                  s.painted_ms);
    }
    {
      Sandbox sandbox;
      const auto t0 = Clock::now();
      const pid_t pid = sandbox.spawn({});
      if (!pid) return 1;
      const Sample s = watch(d, pid, t0);
      sandbox.finish(pid);
      app_map.push_back(s.mapped_ms);
      app_paint.push_back(s.painted_ms);
      std::printf("run %d  main window            mapped %7.0f ms  painted %7.0f ms\n", i + 1, s.mapped_ms,
                  s.painted_ms);
    }
    std::fflush(stdout);
  }
  const std::string load_after = uptime_text();
  XCloseDisplay(d);

  const double floor_paint = median(bare_paint), floor_map = median(bare_map);
  const double paint = median(app_paint), map = median(app_map);
  std::printf("\nmedians of %d runs (%s)\n", runs, app_exe());
  std::printf("  floor (bare WebKitGTK window): mapped %.0f ms, painted %.0f ms\n", floor_map, floor_paint);
  std::printf("  main window:                   mapped %.0f ms, painted %.0f ms\n", map, paint);
  // Each run's own ratio too: the bare window and the application of one run
  // share the machine's load of that moment.
  std::vector<double> ratios;
  for (size_t i = 0; i < app_paint.size(); ++i)
    if (app_paint[i] > 0 && bare_paint[i] > 0) ratios.push_back(app_paint[i] / bare_paint[i]);
  if (floor_paint > 0 && paint > 0)
    std::printf("  first paint = %.2f x floor (median of the runs' own ratios %.2f; target <= 1.15); "
                "blank after mapping %.0f ms\n",
                paint / floor_paint, median(ratios), paint - map);
  std::printf("load before: %s\nload after:  %s\n", load_before.c_str(), load_after.c_str());
  return 0;
}
