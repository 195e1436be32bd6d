#pragma once
// Plain value types of the desktop layer.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellacor::desktop {

// Order-keeping: payloads go out with their fields in declaration order.
using Json = nlohmann::ordered_json;
using Result = std::expected<void, std::string>;
template <typename T>
using Expected = std::expected<T, std::string>;

enum class ActivationPolicy { regular, accessory, prohibited };
enum class Theme { light, dark };

struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct PhysicalPosition {
  int x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  int width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // of the whole monitor
  PhysicalSize size;
  PhysicalPosition work_position;  // without panels and docks
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// How a window is built. Positions and sizes are logical units.
struct WindowConfig {
  std::string label;
  std::string url = "/";  // page path inside the embedded page store
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;
  bool resizable = true;
  bool maximizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  // A non-activating floating panel: keep-above, sticky, skip taskbar and
  // pager, never takes the keyboard focus.
  bool panel = false;
  // A panel that takes the keyboard when asked to (set_focus), as the chat
  // panel must; it is still not focused by being shown.
  bool panel_accepts_keyboard = false;
  // Not applied by the GTK backend yet: dragging a panel by its page needs
  // a page-side drag region, which arrives with the panel pages.
  bool movable_by_background = false;
  std::optional<std::filesystem::path> data_directory;  // web-view storage
  // The page is not loaded with the window but once load_page asks for it,
  // or the window is first shown: a hidden window then takes nothing from
  // the shared web process while another window's page starts. Events sent
  // to the page before it reported ready wait for it.
  bool load_deferred = false;
};

// page_ready: the window's page has drawn its first screen (reported by the
// page, after the frame that shows it).
enum class WindowEventKind { close_requested, theme_changed, focused, moved, resized, destroyed, page_ready };

struct WindowEvent {
  WindowEventKind kind;
  Theme theme = Theme::light;  // theme_changed
  bool focused = false;        // focused
  // close_requested: set by a handler to keep the window alive.
  std::shared_ptr<bool> close_prevented = std::make_shared<bool>(false);
  void prevent_close() const { *close_prevented = true; }
};

enum class RunEventKind { ready, opened, reopen, exit_requested, exit };

struct RunEvent {
  RunEventKind kind;
  std::vector<std::string> urls;  // opened
  int exit_code = 0;              // exit_requested / exit
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

// A file chooser. Cancelled answers no path.
struct OpenDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};

// A question with two answers (OK / Cancel, or the given labels).
struct MessageDialogOptions {
  std::string message;
  std::string title;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string ok_label;
  std::string cancel_label;
};

enum class FileDropKind { enter, over, drop, leave };

// Files dragged from another application onto a window.
struct FileDropEvent {
  FileDropKind kind = FileDropKind::over;
  std::vector<std::string> paths;  // enter and drop: local paths only
  PhysicalPosition position;
};

}  // namespace vellacor::desktop
