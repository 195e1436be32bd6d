#include "lib/run.hpp"


#include "dictation/dictation.hpp"

#include "desktop/backend.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>

#include "account/account.hpp"
#include "commands/account.hpp"
#include "commands/table.hpp"
#include "core/log.hpp"
#include "desktop/autostart.hpp"
#include "permissions/permissions.hpp"
#include "desktop/global_shortcut.hpp"
#include "desktop/paths.hpp"
#include "lib/main_window.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "lib/setup.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/meeting/meeting_manager.hpp"
#include "settings/store.hpp"
#include "signal_handle/signal_handle.hpp"
#include "updater/module.hpp"

namespace vellacor::lib {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib";

std::atomic<bool> g_restart{false};
std::mutex g_running_mutex;
std::optional<desktop::App> g_running;

// The query and the fragment of `rest` as the log shows them: named, not written.
std::string without_query(std::string_view rest) {
  const auto query = rest.find('?'), fragment = rest.find('#');
  std::string out(rest.substr(0, std::min(query, fragment)));
  if (query < fragment) out += "?redacted";
  if (fragment != std::string_view::npos) out += "#redacted";
  return out;
}

// What of an opened URL the log may show: never the password of its user
// part (cut at the last "@" of the authority, so "x@y:PASS@z" loses "PASS"
// too), and of the application's own links (sign-in tokens, whatever another
// link carries) and of texts that are no URL neither the query nor the
// fragment. Read by hand, since the texts to cut are also those a URL parser
// refuses or reads otherwise; read after what a URL parser drops (tabs and
// line breaks anywhere, controls and spaces at either end), so that such a
// character cannot hide the application's scheme.
std::string describe_url(const std::string& link) {
  std::string_view trimmed(link);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string text;
  for (char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return without_query(text);
  std::string scheme = text.substr(0, colon);
  for (auto& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return without_query(text);
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string out = text.substr(0, colon + 1);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (rest.starts_with("//")) {
    out += "//";
    rest.remove_prefix(2);
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    auto auth = rest.substr(0, authority_end);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      auto user = auth.substr(0, at);
      out += std::string(user.substr(0, std::min(user.find(':'), user.size()))) + "@";
      auth.remove_prefix(at + 1);
    }
    out += auth;
    rest.remove_prefix(authority_end);
  }
  if (scheme != "vellacor") return out + std::string(rest);
  return out + without_query(rest);
}
}  // namespace

std::string describe_opened_urls(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out += ", ";
    out += describe_url(urls[i]);
  }
  return out + "]";
}

bool request_quit(int code) {
  std::lock_guard lock(g_running_mutex);
  if (!g_running) return false;
  g_running->exit(code);
  return true;
}

void handle_run_event(desktop::App& app, const desktop::RunEvent& event) {
  switch (event.kind) {
    case desktop::RunEventKind::opened:
      log::info(kTarget, "[deep-link] RunEvent::Opened received: {}", describe_opened_urls(event.urls));
      {
        // Sign-in callbacks carry tokens: the back end takes them, the pages never see them.
        std::vector<std::string> others;
        for (const auto& url : event.urls)
          if (!account::is_sign_in_link(url)) others.push_back(url);
        commands::handle_sign_in_links(app, event.urls);
        if (!others.empty()) app.deep_links_opened(others);
      }
      show_main_window(app);
      break;
    case desktop::RunEventKind::reopen:
      show_main_window(app);
      break;
    default:
      break;
  }
}

bool restart_requested() { return g_restart; }

int run(cli::CliArgs args, std::unique_ptr<desktop::Backend> backend,
        std::unique_ptr<single_instance::InstanceGuard> instance, desktop::AccessSetup access) {
  auto table = std::make_shared<commands::CommandTable>(commands::build_command_table());

  desktop::AppBuilder builder(std::move(backend));
  builder.access(std::move(access));
  permissions::register_permission_commands(builder.app());
  // The login item: the executable, started without arguments. That is the
  // launcher beside this program, which holds the dictation signals from its
  // first instruction; the running program itself where there is none.
  std::error_code launcher_missing;
  if (auto launcher = desktop::executable_dir() / "vellacor"; std::filesystem::is_regular_file(launcher, launcher_missing))
    builder.manage(std::make_shared<desktop::Autostart>("vellacor", "Vellacor", launcher));
  else
    builder.manage(std::make_shared<desktop::Autostart>(desktop::Autostart::for_current_executable("vellacor", "Vellacor")));
  builder.manage(std::make_shared<cli::CliArgs>(args));
  // The framework's global-shortcut service, which the shortcut layer finds
  // by type.
  if (auto shortcuts = desktop::make_global_shortcut_service(builder.app()))
    builder.manage<desktop::GlobalShortcutService>(*shortcuts);
  else
    log::error(kTarget, "Global shortcuts are not available: {}", shortcuts.error());
  SetupFlags flags{args.start_hidden, args.no_tray, args.debug};
  std::vector<std::string> first_links = args.deep_links;
  builder.setup([flags, first_links](desktop::App& app) -> desktop::Result {
    if (auto r = setup_app(app, flags); !r) return std::unexpected(r.error());
    // Waited for below, before the process exits.
    if (auto audio = app.try_state<audio::AudioRecordingManager>()) audio->prepare_ahead();
    // A deep link given to the first launch arrives like one sent later.
    if (!first_links.empty()) {
      desktop::RunEvent opened{desktop::RunEventKind::opened, first_links};
      handle_run_event(app, opened);
    }
    return {};
  });
  builder.on_window_event([](desktop::Window& w, const desktop::WindowEvent& e) { handle_window_event(w, e); });
  builder.invoke_handler([table](desktop::CommandRequest& request) { return table->dispatch(request); });
  builder.prompt_commands([table](std::string_view name) { return table->is_prompt(name); });

  auto app = builder.app();
  if (instance) {
    instance->serve([app](single_instance::SecondLaunch launch) {
      if (!launch.deep_links.empty()) {
        app.post_to_main([app, links = launch.deep_links]() mutable {
          handle_run_event(app, desktop::RunEvent{desktop::RunEventKind::opened, links});
        });
      }
      signal_handle::handle_second_instance(app, launch.args, launch.cwd,
                                            [](const desktop::App& a) { show_main_window(a); });
    });
  }

  {
    std::lock_guard lock(g_running_mutex);
    g_running = app;
  }
  auto result = builder.run([](desktop::App& a, const desktop::RunEvent& e) { handle_run_event(a, e); });
  {
    std::lock_guard lock(g_running_mutex);
    g_running.reset();
  }
  // Quitting drops a recording in progress: say so, or the user's words
  // vanish without a trace.
  if (auto audio = app.try_state<audio::AudioRecordingManager>()) {
    if (audio->is_recording()) log::warn(kTarget, "A dictation was still recording at exit; its audio is discarded");
    audio->wait_for_preparation();
  }
  // A meeting still recording is stopped and its session ended; its last
  // segments get a bounded time to be stored.
  if (auto meeting = managers::meeting::lookup_meeting_manager_state(app)) meeting->shutdown(std::chrono::seconds(10));
  // A dictation's last steps (a sound, the processing task) may still run.
  if (!dictation::wait_for_background_work(std::chrono::seconds(10)))
    log::warn(kTarget, "Dictation work still running at exit");
  // A model still loading would run on while the process takes the speech
  // library's statics down.
  if (auto tm = app.try_state<transcription::TranscriptionManager>();
      tm && !tm->wait_for_load(std::chrono::seconds(10)))
    log::warn(kTarget, "A model load still running at exit");
  // An update package still downloading is ended, so that its partial file
  // does not stay beside the AppImage.
  if (!updater::cancel_update_install(app, std::chrono::seconds(3)))
    log::warn(kTarget, "An update download still running at exit");
  settings::flush_settings();
  g_restart = app.restart_requested();
  if (!result) {
    log::error(kTarget, "Failed to setup app: {}", result.error());
    std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}

}  // namespace vellacor::lib
