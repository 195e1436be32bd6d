#pragma once
// The start and stop sounds of a dictation: the file of the chosen theme,
// played on the chosen output device at the feedback volume.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::audio_feedback {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::audio_feedback";

enum class FeedbackSoundKind { start, stop };

// "resources/<theme>_start.wav" among the resources for the built-in themes;
// "custom_start.wav" in the application data directory for the custom one.
// Nothing when the directory cannot be determined. The file may be missing.
std::optional<std::filesystem::path> resolve_feedback_sound_path(const desktop::App& app, settings::SoundTheme theme,
                                                                 FeedbackSoundKind kind);

// Plays the file on the output device of `selected_output_device` (the
// default device when unset, "Default" or not connected) at
// `audio_feedback_volume`, and returns once it has played to its end.
std::expected<void, std::string> play_sound_on_device(const desktop::App& app, const std::filesystem::path& path);

// play_sound_on_device, with a failure logged.
void play_feedback_sound(const desktop::App& app, const std::filesystem::path& path);

// The start sound of the current theme when `audio_feedback` is on, played on
// the calling thread.
void play_start_feedback_if_enabled(const desktop::App& app);
// The stop sound likewise, on a detached thread of its own.
void play_stop_feedback_if_enabled(const desktop::App& app);

}  // namespace vellacor::audio_feedback
