/*
 * Both calls go to whichever host audio_host() returns at that moment, so an installed test host
 * receives them too.
 */
#include "audio_feedback/output_mute.hpp"

namespace vellacor::audio_feedback {

host::Expected<host::OutputMute> default_output_mute() { return host::audio_host()->default_output_mute(); }

host::Result set_system_output_muted(const std::string& sink, bool muted) {
  return host::audio_host()->set_output_mute(sink, muted);
}

}  // namespace vellacor::audio_feedback
