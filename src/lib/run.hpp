#pragma once
// The body of the application: everything from the parsed command line to
// the end of the run loop.
#include <memory>

#include "cli/cli.hpp"
#include "desktop/app.hpp"
#include "single_instance/single_instance.hpp"

namespace vellacor::lib {

// Runs the application on the given backend; returns the process status.
// `access` carries the access table of the module commands; without one
// every module command is refused.
int run(cli::CliArgs args, std::unique_ptr<desktop::Backend> backend,
        std::unique_ptr<single_instance::InstanceGuard> instance, desktop::AccessSetup access = {});

// Whether the last run ended because a page asked for a restart.
bool restart_requested();

void handle_run_event(desktop::App& app, const desktop::RunEvent& event);

// Ends the running application's loop as an orderly exit would (any thread);
// false when no application runs.
bool request_quit(int code);

// "[vellacor://host/path?q, ...]" with any password part left out.
std::string describe_opened_urls(const std::vector<std::string>& urls);

}  // namespace vellacor::lib
