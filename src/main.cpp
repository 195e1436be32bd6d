// Entry point of Vellacor.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app_context/app_context.hpp"
#include "cli/cli.hpp"
#include "core/log.hpp"
#include "desktop/backend.hpp"
#include "lib/logging_setup.hpp"
#include "lib/run.hpp"
#include "settings/app_dirs.hpp"
#include "settings/store.hpp"
#include "single_instance/single_instance.hpp"

using namespace vellacor;

namespace {
// SIGTERM and SIGINT are taken by one thread so that a pending settings save
// reaches the disk before the process ends. Blocked before any thread exists,
// so every later thread inherits the mask.
sigset_t block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void start_termination_listener(sigset_t set) {
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    log::info("vellacor_app_lib", "Received signal {}, saving settings and quitting", sig);
    settings::flush_settings();
    std::_Exit(128 + sig);
  }).detach();
}
}  // namespace

int main(int argc, char** argv) {
  auto termination = block_termination_signals();
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = cli::parse_command_line(arguments);
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto args = std::get<cli::CliArgs>(std::move(parsed));

  settings::detect_portable_data_dir();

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

  auto console = lib::console_filter_from_env();
  auto log_dir = settings::resolve_app_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "Failed to build the application: %s\n", log_dir.error().c_str());
    return 1;
  }
  if (auto installed = lib::install_log_sinks(std::move(console), *log_dir); !installed) {
    std::fprintf(stderr, "Failed to build the application: %s\n", installed.error().c_str());
    return 1;
  }
  start_termination_listener(termination);
  log::info("vellacor_app_lib", "Command line: start_hidden={} no_tray={} debug={}", args.start_hidden, args.no_tray,
            args.debug);

  // The context (configuration and embedded pages) is built on a thread of
  // its own, as large as the process's main stack.
  std::optional<app_context::ApplicationContext> context;
  std::thread([&] { context.emplace(app_context::build_application_context()); }).join();
  std::string backend_error;
  auto backend = desktop::make_gtk_backend(&backend_error, app_context::make_page_server(*context));
  if (!backend) {
    std::fprintf(stderr, "Failed to build the application: %s\n", backend_error.c_str());
    return 1;
  }
  return lib::run(std::move(args), std::move(backend), std::move(instance));
}
