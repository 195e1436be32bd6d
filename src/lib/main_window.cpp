/*
 * Describes the main window and brings it forward on request. The window starts hidden, and
 * show_main_window later looks it up by the label that main_window_config gave it, so both must
 * use kMainWindowLabel.
 */
#include "lib/main_window.hpp"

#include "core/log.hpp"

namespace vellacor::lib {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib";
}

desktop::WindowConfig main_window_config(const std::optional<std::filesystem::path>& portable_data_dir) {
  desktop::WindowConfig c;
  c.label = kMainWindowLabel;
  c.url = "/";
  c.title = "Vellacor";
  c.size = {680, 570};
  c.min_size = desktop::LogicalSize{400, 400};
  c.resizable = true;
  c.maximizable = false;
  c.visible = false;
  // Without a portable directory the field keeps its default.
  if (portable_data_dir) c.data_directory = *portable_data_dir / "webview";
  return c;
}

// Labels main and chat give ["main", "chat"], and an empty list gives []. Quotes inside a label
// are not escaped.
std::string quoted_label_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + labels[i] + "\"";
  }
  return out + "]";
}

void show_main_window(const desktop::App& app) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) {
    log::error(kTarget, "Main window not found. Webview labels: {}", quoted_label_list(app.window_labels()));
    return;
  }
  // A failed request is logged and the next still runs, so a refused policy does not keep the
  // window hidden.
  if (auto r = app.set_activation_policy(desktop::ActivationPolicy::regular); !r)
    log::error(kTarget, "Failed to set activation policy to Regular: {}", r.error());
  if (auto r = window->unminimize(); !r) log::error(kTarget, "Failed to unminimize webview window: {}", r.error());
  if (auto r = window->show(); !r) log::error(kTarget, "Failed to show webview window: {}", r.error());
  if (auto r = window->set_focus(); !r) log::error(kTarget, "Failed to focus webview window: {}", r.error());
}

}  // namespace vellacor::lib
