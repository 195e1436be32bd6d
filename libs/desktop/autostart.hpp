#pragma once
// The login item on freedesktop systems: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) that starts the executable by
// its absolute path, with no arguments, when the user logs in.
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/types.hpp"

namespace vellacor::desktop {

class Autostart {
 public:
  // `file_stem` names the entry file, `display_name` is its Name; the
  // directory defaults to the user's autostart directory at the time of the
  // call.
  Autostart(std::string file_stem, std::string display_name, std::filesystem::path executable,
            std::filesystem::path autostart_dir = user_config_dir_autostart());

  // The running executable (/proc/self/exe).
  static Autostart for_current_executable(std::string file_stem, std::string display_name);
  static std::filesystem::path user_config_dir_autostart();

  // Writes the entry atomically (the directory is created when missing).
  Result enable() const;
  // Removes the entry; an absent entry is not an error.
  Result disable() const;
  // Whether the entry file exists.
  bool is_enabled() const;

  const std::filesystem::path& entry_path() const { return entry_path_; }
  // The whole entry file as enable() writes it.
  std::string entry_text() const;

  // The Exec value for `executable`: one quoted argument, escaped for the
  // desktop-entry quoting rules, field codes and string escapes.
  static std::string exec_value(const std::filesystem::path& executable);

 private:
  std::string display_name_;
  std::filesystem::path executable_;
  std::filesystem::path entry_path_;
};

}  // namespace vellacor::desktop
