// Entry point of Vellacor, called by the application program (loader.c)
// once it has loaded this library, with the dictation signals held since the
// executable's (launcher.c) first instructions.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "app_context/app_context.hpp"
#include "cli/cli.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "desktop/backend.hpp"
#include "desktop/gtk/window_icon.hpp"
#include "desktop/paths.hpp"
#include "lib/logging_setup.hpp"
#include "lib/run.hpp"
#include "settings/app_dirs.hpp"
#include "settings/store.hpp"
#include "signal_handle/signal_handle.hpp"
#include "single_instance/single_instance.hpp"
#include "tray/window_icon.hpp"

using namespace vellacor;

namespace {
// SIGTERM and SIGINT end the application as an orderly exit, so that pending
// settings reach the disk and everything is released. The handler only
// writes to a pipe; a thread of ours does the work.
int g_termination_pipe[2] = {-1, -1};

void on_termination_signal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_termination_pipe[1], &b, 1);
}

void start_termination_listener() {
  if (::pipe2(g_termination_pipe, O_CLOEXEC) != 0) return;
  // Without its thread the two signals keep their default action and end the
  // process at once.
  if (!core::start_detached("the termination signals", [] {
        unsigned char sig = 0;
        while (::read(g_termination_pipe[0], &sig, 1) != 1) {
        }
        log::info("vellacor_app_lib", "Received signal {}, saving settings and quitting", static_cast<int>(sig));
        settings::flush_settings();
        // Before the loop runs there is nothing to release.
        if (!lib::request_quit(0)) std::_Exit(128 + sig);
      }))
    return;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}
}  // namespace

// A failure nobody caught ends the program (a thread that could not be
// started at the per-user task limit, mostly): it says so on its way out.
[[noreturn]] void on_uncaught_failure() {
  std::string what = "an unknown failure";
  bool task_limit = false;
  if (auto failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
      what = e.what();
      task_limit = e.code() == std::errc::resource_unavailable_try_again;
    } catch (const boost::system::system_error& e) {
      what = e.what();
      task_limit = e.code() == boost::system::errc::resource_unavailable_try_again;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  if (task_limit) what += " (the per-user limit of tasks may be reached)";
  log::error("vellacor_app_lib", "Ending on a failure nobody handled: {}", what);
  std::fprintf(stderr, "Vellacor is ending on a failure nobody handled: %s\n", what.c_str());
  std::abort();
}

// The access table, the directories its scopes name ($APPDATA, $RESOURCE)
// and the asset scope of the context.
static desktop::AccessSetup access_setup(const app_context::ApplicationContext& context) {
  desktop::AccessSetup setup;
  setup.table = std::make_shared<const desktop::AccessTable>(context.access_table);
  setup.asset_scope = context.configuration.security.asset_scope;
  setup.version = context.configuration.identity.version;
  if (auto data = settings::resolve_app_data_dir()) setup.scope_variables["APPDATA"] = *data;
  if (auto resources = desktop::resolve_resource("resources")) setup.scope_variables["RESOURCE"] = *resources;
  return setup;
}

extern "C" __attribute__((visibility("default"))) int vellacor_main(int argc, char** argv) {
  // Both before anything else: the JavaScript engine must be kept off the
  // dictation signals before it can start, and a dictation signal sent while
  // the application is still setting up must be held, not end the process.
  // The executable held them since its first instructions; installing the
  // handlers lets through what arrived in the meantime.
  signal_handle::reserve_dictation_signals();
  auto early_signals = signal_handle::install_signal_handlers();
  std::set_terminate(on_uncaught_failure);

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

  // Recordings, transcripts and the log are for the user alone.
  if (auto prepared = settings::prepare_app_dirs(); !prepared)
    std::fprintf(stderr, "Failed to prepare the data directories: %s\n", prepared.error().c_str());
  auto console = lib::console_filter_from_env();
  auto log_dir = settings::resolve_app_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "Failed to build the application: %s\n", log_dir.error().c_str());
    return 1;
  }
  // Without its file (a read-only state directory) the log goes to standard
  // error: dictation does not need it.
  auto log_unavailable = lib::install_log_sinks(std::move(console), *log_dir);
  start_termination_listener();
  if (log_unavailable)
    log::error("vellacor_app_lib", "The log file is not available, logging to standard error instead: {}",
               *log_unavailable);
  if (!early_signals)
    log::error("vellacor_app_lib", "Failed to install the signal handlers early: {}", early_signals.error());
  log::info("vellacor_app_lib", "Command line: start_hidden={} no_tray={} debug={}", args.start_hidden, args.no_tray,
            args.debug);

  // The context (configuration and embedded pages) is built on a thread of
  // its own, as large as the process's main stack.
  std::optional<app_context::ApplicationContext> context;
  auto build_context = [&] { context.emplace(app_context::build_application_context()); };
  if (auto builder = core::start_thread("building the application context", build_context))
    builder->join();
  else
    build_context();  // the main thread's stack is as large
  std::string backend_error;
  auto backend = desktop::make_gtk_backend(&backend_error, app_context::make_page_server(*context));
  if (!backend) {
    std::fprintf(stderr, "Failed to build the application: %s\n", backend_error.c_str());
    return 1;
  }
  if (auto icon = desktop::gtk::set_default_window_icon(context->default_window_icon, tray::kWindowIconSize,
                                                           tray::kWindowIconSize); !icon)
    log::error("vellacor_app_lib", "Failed to set the default window icon: {}", icon.error());
  auto access = access_setup(*context);
  context.reset();
  int status = lib::run(std::move(args), std::move(backend), std::move(instance), std::move(access));
  if (status == 0 && lib::restart_requested()) {
    // The single-instance claim went with run(); the new process makes its own.
    std::vector<char*> exec_args;
    for (auto& a : arguments) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    // Held across the exec, as the launcher holds them for a first start:
    // the new image lets them through once its handlers are in place.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigaddset(&held, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    ::execv("/proc/self/exe", exec_args.data());
    std::fprintf(stderr, "Failed to restart: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}
