#pragma once
// The updater's module commands for the pages: "plugin:updater|check" and
// "plugin:updater|download_and_install", which installs the update the last
// check offered and reports its download as "update-download-progress"
// events to the calling window.
#include <chrono>

#include "desktop/app.hpp"
#include "updater/updater.hpp"

namespace vellacor::updater {

inline constexpr std::string_view kProgressEvent = "update-download-progress";

// The configuration of this build; no endpoint when it names no update host.
// Under test automation (and only then) the environment may point it at a
// test server and a test key (VELLACOR_UPDATE_ENDPOINT, VELLACOR_UPDATE_PUBKEY).
UpdaterConfig updater_config_for_build(std::string current_version);

// Also registers UpdateService (offered.hpp): whether there is an endpoint.
void register_updater_module(const desktop::App& app, UpdaterConfig config);

// Ends an install whose package is still downloading (it fails as cancelled
// and leaves no partial file beside the AppImage) and waits up to `wait` for
// it to end. True when no install is running any more.
bool cancel_update_install(const desktop::App& app, std::chrono::milliseconds wait);

}  // namespace vellacor::updater
