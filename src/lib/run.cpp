#include "lib/run.hpp"


#include "dictation/dictation.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "desktop/backend.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>

#include "account/account.hpp"
#include "commands/account.hpp"
#include "commands/table.hpp"
#include "core/log.hpp"
#include "desktop/autostart.hpp"
#include "permissions/permissions.hpp"
#include "desktop/global_shortcut.hpp"
#include "lib/main_window.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "lib/setup.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/meeting/meeting_manager.hpp"
#include "settings/store.hpp"
#include "signal_handle/signal_handle.hpp"

namespace vellacor::lib {

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib";

std::atomic<bool> g_restart{false};
std::mutex g_running_mutex;
std::optional<desktop::App> g_running;

// The sign-in callback carries the account's tokens in its query.
bool is_sign_in_link(std::string_view scheme, std::string_view host) {
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return lower(scheme) == "vellacor" && lower(host) == "auth";
}

// A text that is no valid URL is still cut the same way: no password of its
// user part, no query of a sign-in link.
std::string redact_unparsed(std::string text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(text.find_first_of("/?#", authority), text.size());
  const auto at = text.rfind('@', authority_end == text.size() ? std::string::npos : authority_end - 1);
  std::string host_part;
  if (at != std::string::npos && at >= authority) {
    const auto colon = text.find(':', authority);
    if (colon != std::string::npos && colon < at) text.erase(colon, at - colon);
    const auto new_at = text.find('@', authority);
    host_part = text.substr(new_at + 1, std::min(text.find_first_of("/?#:", new_at + 1), text.size()) - new_at - 1);
  } else {
    host_part = text.substr(authority, std::min(text.find_first_of("/?#:", authority), text.size()) - authority);
  }
  if (is_sign_in_link(std::string_view(text).substr(0, scheme_end), host_part)) {
    if (auto q = text.find('?'); q != std::string::npos) {
      const auto fragment = text.find('#', q);
      text.replace(q, (fragment == std::string::npos ? text.size() : fragment) - q, "?redacted");
    }
  }
  return text;
}

std::string describe_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return redact_unparsed(text);
  boost::urls::url u(*parsed);
  u.remove_password();
  if (u.has_query() && is_sign_in_link(u.scheme(), u.encoded_host())) u.set_encoded_query("redacted");
  return std::string(u.buffer());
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
          if (!account::is_sign_in_callback(url)) others.push_back(url);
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
  // The login item: the running executable, started without arguments.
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
    // A deep link given to the first launch arrives like one sent later.
    if (!first_links.empty()) {
      desktop::RunEvent opened{desktop::RunEventKind::opened, first_links};
      handle_run_event(app, opened);
    }
    return {};
  });
  builder.on_window_event([](desktop::Window& w, const desktop::WindowEvent& e) { handle_window_event(w, e); });
  builder.invoke_handler([table](desktop::CommandRequest& request) { return table->dispatch(request); });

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
