#pragma once
// The tray icon's value types: one icon per application, with a flat menu
// that is always replaced whole, never edited in place.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellacor::desktop {

struct MenuItem {
  enum class Kind { item, separator };
  Kind kind = Kind::item;
  std::string id;  // what a click reports
  std::string label;
  bool enabled = true;
  std::optional<bool> checked;  // set: a check item in that state
  std::string accelerator;      // shown beside the label ("Ctrl+Q"); empty: none

  static MenuItem separator() { return MenuItem{.kind = Kind::separator}; }
  bool operator==(const MenuItem&) const = default;
};

struct TrayConfig {
  std::string id;              // the status-notifier item's identifier
  std::filesystem::path icon;  // a PNG file the desktop's tray host can read
  bool operator==(const TrayConfig&) const = default;
};

}  // namespace vellacor::desktop
