/*
 * Answers requests about microphones, output devices and test sounds by reading or changing the
 * stored settings and by calling the shared recording manager. The registration function fills the
 * command table with one handler per name, and a handler returns either Json or an error string.
 * Setters store their choice first; the two that also concern the recorder then ask the manager to
 * act on it and report a failed settings write last. The battery and custom-sound checks keep no
 * state and look at the disk again on each call.
 */
#include "commands/audio.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "audio_feedback/feedback.hpp"
#include "audio_toolkit/audio/host/host.hpp"
#include "core/log.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "settings/settings.hpp"

namespace vellacor::commands {
namespace {

namespace fs = std::filesystem;
using audio::AudioRecordingManager;
namespace host = audio_toolkit::host;

constexpr std::string_view kLogTarget = "vellacor_app_lib::commands::audio";
constexpr const char* kPowerSupplyDir = "/sys/class/power_supply";

// Looks the manager up in the app's managed state at call time. When none is registered the caller
// gets an error naming the command and the field, so handlers pass that on before touching any
// setting.
std::expected<std::shared_ptr<AudioRecordingManager>, std::string> manager(const desktop::App& app, const Args& a) {
  return state<AudioRecordingManager>(app, a.command(), "audio_manager");
}

// "default" stands for an unset device field.
std::optional<std::string> device_setting(const std::string& name) {
  // The match is exact and case-sensitive: "default" clears the field, while "Default" is stored
  // as an ordinary device name.
  if (name == "default") return std::nullopt;
  return name;
}
// Reverses device_setting, so a value written by a setter reads back as it was given: "default" is
// stored as unset and comes back as "default".
Json device_answer(const std::optional<std::string>& value) { return value ? Json(*value) : Json("default"); }

// The default entry, then every listed device with its position.
Json device_list(const std::vector<host::DeviceEntry>& entries) {
  // is_default marks the "follow the default" entry, not the device the system currently uses; a
  // listed device gets false even when it is the host's default. The first index is the text
  // "default", so it cannot collide with a position such as "0".
  Json list = Json::array();
  list.push_back({{"index", "default"}, {"name", "Default"}, {"is_default", true}});
  for (const auto& e : entries) list.push_back({{"index", e.index}, {"name", e.name}, {"is_default", false}});
  return list;
}

// Kind "start" looks for custom_start.wav in the app data directory. An unresolved directory or a
// failed lookup counts as no custom sound, and the error_code overload keeps filesystem errors
// from throwing.
bool custom_sound_exists(std::string_view kind) {
  auto dir = settings::resolve_app_data_dir();
  if (!dir) return false;
  std::error_code ec;
  return fs::exists(*dir / ("custom_" + std::string(kind) + ".wav"), ec);
}

// A file that is missing or cannot be opened gives an empty string, which equals neither "Battery"
// nor "Device". The trailing newline has to go for those comparisons to work: "Battery\n" becomes
// "Battery".
std::string read_trimmed(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs body only when the named argument parses as a string, and otherwise returns the argument
// error. The string lives in this call, so body may use its reference while it runs but must not
// keep it.
template <typename F>
CommandResult with_string(const Args& a, std::string_view name, F&& body) {
  auto v = a.get<std::string>(name);
  if (!v) return std::unexpected(v.error());
  return body(*v);
}

}  // namespace

std::expected<bool, std::string> is_laptop_at(const fs::path& power_supply_dir) {
  std::error_code ec;
  // The error_code form reports an unreadable directory through ec instead of throwing. A missing
  // directory becomes an error such as "No such file or directory (os error 2)", which callers can
  // tell apart from a plain false.
  fs::directory_iterator it(power_supply_dir, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // Entries are judged one by one and the first battery of the machine itself settles the answer.
  // With AC of type "Mains" and BAT0 of type "Battery" without a scope file, AC is skipped and
  // BAT0 gives true. An empty directory gives false.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (read_trimmed(it->path() / "type") != "Battery") continue;
    // Peripherals report their batteries with the scope "Device".
    if (read_trimmed(it->path() / "scope") == "Device") continue;
    return true;
  }
  return false;
}

void register_audio_commands(CommandTable& t) {
  t.add("update_microphone_mode", Mode::sync, [](const desktop::App& app, const Args& a) -> CommandResult {
    auto always_on = a.get<bool>("always_on");
    if (!always_on) return std::unexpected(always_on.error());
    auto m = manager(app, a);
    if (!m) return std::unexpected(m.error());
    // Stored first: the setting stays even when the switch fails.
    auto report = settings::update_settings([&](settings::AppSettings& s) { s.always_on_microphone = *always_on; });
    // A failed switch returns here, ahead of any settings write failure, so the caller sees one
    // error at most. The write failure is checked last, which means the mode is still switched
    // when saving went wrong.
    if (auto r = (*m)->update_mode(*always_on); !r) return std::unexpected("Failed to update microphone mode: " + r.error());
    if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
    return Json(nullptr);
  });

  t.add("get_microphone_mode", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    // Reports the stored wish, not the manager's actual mode; the two differ after a switch that
    // failed.
    return Json(settings::get_settings().always_on_microphone);
  });

  t.add("get_windows_microphone_permission_status", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    return Json{{"supported", false},
                {"overall_access", "unknown"},
                {"device_access", "unknown"},
                {"app_access", "unknown"},
                {"desktop_app_access", "unknown"}};
  });

  t.add("open_microphone_privacy_settings", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    return std::unexpected(std::string("Opening microphone privacy settings is only supported on Windows"));
  });

  t.add("get_available_microphones", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    auto devices = host::list_input_devices();
    if (!devices) return std::unexpected("Failed to list audio devices: " + devices.error());
    return device_list(*devices);
  });

  t.add("set_selected_microphone", Mode::sync, [](const desktop::App& app, const Args& a) -> CommandResult {
    return with_string(a, "device_name", [&](const std::string& name) -> CommandResult {
      auto m = manager(app, a);
      if (!m) return std::unexpected(m.error());
      // The manager call below receives no device name, so the new choice has to be in the
      // settings before it runs. The manager was looked up earlier, so without one nothing is
      // stored. When the device cannot be opened, the new name stays stored.
      auto report =
          settings::update_settings([&](settings::AppSettings& s) { s.selected_microphone = device_setting(name); });
      if (auto r = (*m)->update_selected_device(); !r)
        return std::unexpected("Failed to update selected device: " + r.error());
      if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
      return Json(nullptr);
    });
  });

  t.add("get_selected_microphone", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    return device_answer(settings::get_settings().selected_microphone);
  });

  t.add("get_available_output_devices", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    auto devices = host::list_output_devices();
    if (!devices) return std::unexpected("Failed to list output devices: " + devices.error());
    return device_list(*devices);
  });

  t.add("set_selected_output_device", Mode::sync, [](const desktop::App&, const Args& a) -> CommandResult {
    return with_string(a, "device_name", [](const std::string& name) -> CommandResult {
      // No manager is needed here: the choice is just stored, and the name is not checked against
      // the listed devices.
      auto report =
          settings::update_settings([&](settings::AppSettings& s) { s.selected_output_device = device_setting(name); });
      if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
      return Json(nullptr);
    });
  });

  t.add("set_selected_system_audio_device", Mode::sync, [](const desktop::App&, const Args& a) -> CommandResult {
    return with_string(a, "device_name", [](const std::string& name) -> CommandResult {
      auto report = settings::update_settings(
          [&](settings::AppSettings& s) { s.selected_system_audio_device = device_setting(name); });
      if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
      return Json(nullptr);
    });
  });

  t.add("get_selected_output_device", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    return device_answer(settings::get_settings().selected_output_device);
  });

  t.add("set_clamshell_microphone", Mode::sync, [](const desktop::App&, const Args& a) -> CommandResult {
    return with_string(a, "device_name", [](const std::string& name) -> CommandResult {
      auto report =
          settings::update_settings([&](settings::AppSettings& s) { s.clamshell_microphone = device_setting(name); });
      if (auto failed = settings::write_failure(report)) return std::unexpected(std::move(*failed));
      return Json(nullptr);
    });
  });

  t.add("get_clamshell_microphone", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    return device_answer(settings::get_settings().clamshell_microphone);
  });

  t.add("play_test_sound", Mode::async, [](const desktop::App& app, const Args& a) -> CommandResult {
    return with_string(a, "sound_type", [&](const std::string& type) -> CommandResult {
      std::optional<audio_feedback::FeedbackSoundKind> kind;
      if (type == "start") kind = audio_feedback::FeedbackSoundKind::start;
      if (type == "stop") kind = audio_feedback::FeedbackSoundKind::stop;
      if (!kind) {
        // An unknown type is logged but still answered with null, so the caller does not see a
        // failure. Matching is case-sensitive: "Start" ends up here.
        log::warn(kLogTarget, "Unknown sound type: {}", type);
        return Json(nullptr);
      }
      // Plays even when feedback sounds are off: the user asked for it.
      const auto s = settings::get_settings();
      // The theme is read at each request, so a change of theme applies to the next test sound. If
      // no path is found, nothing plays and the answer is still null.
      if (auto path = audio_feedback::resolve_feedback_sound_path(app, s.sound_theme, *kind))
        audio_feedback::play_feedback_sound(app, *path);
      return Json(nullptr);
    });
  });

  t.add("check_custom_sounds", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    return Json{{"start", custom_sound_exists("start")}, {"stop", custom_sound_exists("stop")}};
  });

  t.add("is_recording", Mode::sync, [](const desktop::App& app, const Args& a) -> CommandResult {
    auto m = manager(app, a);
    // Without a registered manager this is an error rather than false.
    if (!m) return std::unexpected(m.error());
    return Json((*m)->is_recording());
  });

  t.add("is_laptop", Mode::sync, [](const desktop::App&, const Args&) -> CommandResult {
    auto laptop = is_laptop_at(kPowerSupplyDir);
    if (!laptop) return std::unexpected(laptop.error());
    return Json(*laptop);
  });
}

}  // namespace vellacor::commands
