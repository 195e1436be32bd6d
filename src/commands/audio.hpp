#pragma once
// The audio and microphone commands of the settings pages: microphone mode,
// input and output devices, the lid-closed microphone, test sounds, custom
// sounds, whether a recording runs and whether the machine is a laptop.
#include <expected>
#include <filesystem>
#include <string>

#include "commands/dispatcher.hpp"

namespace vellacor::commands {

void register_audio_commands(CommandTable& table);

// Whether the power-supply class directory lists a battery of the system
// itself (not of a peripheral such as a wireless mouse); the system's error
// text when the directory cannot be read.
std::expected<bool, std::string> is_laptop_at(const std::filesystem::path& power_supply_dir);

}  // namespace vellacor::commands
