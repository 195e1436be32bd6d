#pragma once
// The tray menu's labels in the seventeen interface languages the program
// ships, and the rule that picks one set for a language text. The table is
// part of the program; there are no translation files.
#include <map>
#include <string>
#include <string_view>

namespace vellacor::tray_i18n {

// The eight labels of one language; each belongs to the menu item of the
// same id. The version line is not translated and is not here.
struct TrayStrings {
  std::string check_updates;
  std::string open_app;
  std::string quit;
  std::string settings;
  std::string start_mic;
  std::string start_system_audio;
  std::string stop_mic;
  std::string stop_system_audio;
  bool operator==(const TrayStrings&) const = default;
};

// Locale code -> labels; built once on first use (also under concurrent first
// use), read-only afterwards. Keys compare byte for byte.
const std::map<std::string, TrayStrings, std::less<>>& tray_label_table();

// The labels for `language`: the exact key, else the part before the first
// '_' or '-' when that is a key, else "en". Never fails.
TrayStrings tray_labels_for_language(std::string_view language);

}  // namespace vellacor::tray_i18n
