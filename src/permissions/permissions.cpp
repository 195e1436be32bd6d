/*
 * Registers four permission commands: the two checks run a probe and answer its boolean, the two
 * requests answer null and change nothing. The system probes test by doing: one tries to create an
 * input simulator, the other asks the audio host for its default input device.
 */
#include "permissions/permissions.hpp"

#include "audio_toolkit/audio/host/host.hpp"
#include "clipboard/input_simulator.hpp"
#include "core/log.hpp"

namespace vellacor::permissions {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib::permissions";
constexpr std::string_view kModule = "plugin:macos-permissions|";
}  // namespace

Probes system_probes() {
  return Probes{
      [] {
        // Created only to see whether it can be, and dropped when the probe returns.
        auto sim = clipboard::InputSimulator::create();
        if (!sim) log::debug(kTarget, "Accessibility not available: {}", sim.error());
        return sim.has_value();
      },
      [] {
        auto device = audio_toolkit::host::audio_host()->default_input_device();
        if (!device) log::debug(kTarget, "Microphone not available: {}", device.error());
        return device.has_value();
      },
  };
}

void register_permission_commands(const desktop::App& app, Probes probes) {
  auto check = [](std::function<bool()> probe) {
    // The handler keeps its own copy of the probe and runs it per request, so a later change in
    // the system shows without registering again.
    return [probe](desktop::CommandRequest& req) { req.reply.resolve(probe()); };
  };
  // Nothing to ask for: the answer is the state as it is.
  auto request = [](desktop::CommandRequest& req) { req.reply.resolve(nullptr); };
  app.register_module_command(std::string(kModule) + "check_accessibility_permission", check(probes.accessibility));
  app.register_module_command(std::string(kModule) + "check_microphone_permission", check(probes.microphone));
  app.register_module_command(std::string(kModule) + "request_accessibility_permission", request);
  app.register_module_command(std::string(kModule) + "request_microphone_permission", request);
}

}  // namespace vellacor::permissions
