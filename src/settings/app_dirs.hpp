#pragma once
// Where the application keeps its data and its log: the per-user XDG
// directories, or, in portable mode, a `Data` directory beside the
// executable. Portable mode is decided once per process, before anything
// reads a setting or a path.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellacor::settings {

// The application identifier under which the per-user directories live.
inline constexpr std::string_view kAppIdentifier = "com.vellacor.app";
inline constexpr std::string_view kSettingsStoreFileName = "settings_store.json";

// Decides portable mode for the executable in `exe_dir`: when an entry named
// `portable` (file or directory) is there, returns `exe_dir/Data`, creating
// it when missing, and prints "[portable] data dir: <path>" on standard
// error. Nothing (and no output) when there is no marker or Data cannot be
// made a directory.
std::optional<std::filesystem::path> portable_data_dir_for(const std::filesystem::path& exe_dir);

// Sets the process-wide portable data directory from the running executable
// (the first call decides; later calls do nothing). Called first thing at
// start-up.
void detect_portable_data_dir();
// The same, for an executable path given by the caller (first call of either
// decides).
void detect_portable_data_dir_from(const std::filesystem::path& executable);
// The process-wide value; nothing before detection or outside portable mode.
std::optional<std::filesystem::path> portable_data_dir();

// The data directory: the portable one, else $XDG_DATA_HOME/<identifier>.
// Creates nothing.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();
// The log directory: <portable data dir>/logs, else
// $XDG_STATE_HOME/<identifier>/logs. Creates nothing.
std::expected<std::filesystem::path, std::string> resolve_app_log_dir();

// Creates `dir` (and missing parents) and leaves it readable by the user
// alone (0700), also when it existed with wider rights: the data and log
// directories hold recordings, transcripts and the log.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// The data and log directories, made private; called once at start-up.
std::expected<void, std::string> prepare_app_dirs();

}  // namespace vellacor::settings
