// Entry point of Vellacor.
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "core/log.hpp"
#include "desktop/paths.hpp"
#include "lib/logging_setup.hpp"
#include "single_instance/single_instance.hpp"

using namespace vellacor;

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = cli::parse_command_line(arguments);
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto args = std::get<cli::CliArgs>(std::move(parsed));

  // A second launch hands over before it opens any log file: the running
  // instance's file must not be restarted by a launch that only forwards.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto claim = single_instance::claim_or_forward(single_instance::default_instance_dir(),
                                                 {arguments, cwd.string(), args.deep_links});
  std::unique_ptr<single_instance::InstanceGuard> instance;
  if (!claim) {
    if (claim.error().kind == single_instance::ClaimError::Kind::forward_failed) {
      std::fprintf(stderr, "%s\n", claim.error().message.c_str());
      return 1;
    }
    std::fprintf(stderr, "Running without single-instance check: %s\n", claim.error().message.c_str());
  } else if (std::holds_alternative<single_instance::Forwarded>(*claim)) {
    return 0;
  } else {
    instance = std::move(std::get<std::unique_ptr<single_instance::InstanceGuard>>(*claim));
  }

  // Until the run function takes over: the per-user log directory stands in
  // for resolve_app_log_dir of the settings module (which adds portable mode).
  auto console = lib::console_filter_from_env();
  if (auto installed = lib::install_log_sinks(std::move(console), desktop::app_log_dir("vellacor")); !installed) {
    std::fprintf(stderr, "Failed to build the application: %s\n", installed.error().c_str());
    return 1;
  }
  log::info("vellacor_app_lib", "Command line: start_hidden={} no_tray={} debug={}", args.start_hidden,
            args.no_tray, args.debug);
  return 0;
}
