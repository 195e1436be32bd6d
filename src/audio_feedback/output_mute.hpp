#pragma once
// The system-output mute: the mute switch of the default output device
// (the default sink of the sound server).
#include <string>

#include "audio_toolkit/audio/host/host.hpp"

namespace vellacor::audio_feedback {

namespace host = audio_toolkit::host;

// The default output and whether it is muted now.
host::Expected<host::OutputMute> default_output_mute();
// Mutes or unmutes the output `sink` (as named by default_output_mute()) and
// waits until the sound server has done it.
host::Result set_system_output_muted(const std::string& sink, bool muted);

}  // namespace vellacor::audio_feedback
