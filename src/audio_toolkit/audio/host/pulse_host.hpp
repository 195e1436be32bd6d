#pragma once
// The audio device layer on libpulse: PulseAudio, or PipeWire through its
// PulseAudio server. Sources are the input devices (the monitors of outputs
// among them), sinks the output devices; names are the descriptions the
// desktop shows.
#include <memory>

#include "audio_toolkit/audio/host/host.hpp"

namespace vellacor::audio_toolkit::host {

std::shared_ptr<Host> make_pulse_host();

}  // namespace vellacor::audio_toolkit::host
