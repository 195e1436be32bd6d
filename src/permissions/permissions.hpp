#pragma once
// The privacy-permission module commands the pages call
// ("plugin:macos-permissions|..."), answered by what stands for those
// permissions on an X11 desktop: accessibility is an X display with XTEST and
// XInput 2.2 (what the input simulator and the keyboard hook need), the
// microphone is a sound server that names an input device. Neither can be
// granted by asking, so the requests only look again.
#include <functional>

#include "desktop/app.hpp"

namespace vellacor::permissions {

struct Probes {
  std::function<bool()> accessibility;
  std::function<bool()> microphone;
};

// The probes of the running system.
Probes system_probes();

void register_permission_commands(const desktop::App& app, Probes probes = system_probes());

}  // namespace vellacor::permissions
