/*
 * Connects the AccountManager to the desktop app: start_account builds it with hooks that emit
 * events and open URLs, registers it as app state and loads the stored session. The link handler
 * and the page commands look it up in that state, and each copes with its absence, since a call
 * can come before start_account. Completing a sign-in runs as a blocking task and reports a
 * failure to the pages as an event.
 */
#include "commands/account.hpp"

#include "account/account.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "settings/credentials.hpp"
#include "utils/network/auth_token.hpp"

namespace vellacor::commands {

namespace {

constexpr std::string_view kTarget = "vellacor_app_lib::account";
// The sign-in rests apart from the API keys, which share the settings' entries.
constexpr std::string_view kCredentialApplication = "com.vellacor.app.account";

using account::AccountManager;

}  // namespace

void start_account(desktop::App& app, std::shared_ptr<network::AuthTokenState> auth_token) {
  auto config = account::account_config_from_build();
  AccountManager::Hooks hooks;
  hooks.session_changed = [app](const std::optional<account::UserInfo>& user) {
    app.emit(account::kSessionChangedEvent, account::user_to_json(user));
  };
  hooks.open_url = [app](const std::string& url) -> std::expected<void, std::string> { return app.open_url(url); };
  auto credentials = config.configured()
                         ? settings::make_secret_service_credential_store(std::string(kCredentialApplication))
                         : nullptr;
  auto manager = std::make_shared<AccountManager>(config, credentials, std::move(auth_token), std::move(hooks));
  // Registered before load, so commands find the manager while a slow restore is still running.
  app.manage(manager);
  // Without a configured service there is no credential store to wait for, so load runs on the
  // calling thread.
  if (!config.configured()) {
    log::info(kTarget, "No account service in this build; no sign-in needed");
    manager->load();
    return;
  }
  core::Runtime::global().spawn_blocking([manager] { manager->load(); });
}

void handle_sign_in_links(const desktop::App& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (!account::is_sign_in_link(url)) continue;
    auto manager = app.try_state<AccountManager>();
    if (!manager) {
      log::warn(kTarget, "A sign-in link arrived before the account was set up; ignored");
      continue;
    }
    // Everything is captured by value, because the task can outlive this call and the caller's
    // list of URLs.
    core::Runtime::global().spawn_blocking([app, manager, url] {
      auto user = manager->complete_sign_in(url);
      if (user) {
        log::info(kTarget, "Signed in");
        return;
      }
      // The link itself is never logged: it carries the tokens.
      log::warn(kTarget, "A sign-in link was refused: {}", user.error());
      app.emit(kSignInFailedEvent, user.error());
    });
  }
}

void register_account_commands(CommandTable& table) {
  table.add("get_account_session", Mode::async, [](const desktop::App& app, const Args&) -> CommandResult {
    auto manager = app.try_state<AccountManager>();
    // A missing manager reads as not configured and signed out, not as an error.
    if (!manager) return Json{{"configured", false}, {"session", nullptr}};
    auto user = manager->current_user();
    return Json{{"configured", manager->config().configured()}, {"session", account::user_to_json(user)}};
  });
  table.add("start_sign_in", Mode::sync, [](const desktop::App& app, const Args&) -> CommandResult {
    auto manager = app.try_state<AccountManager>();
    if (!manager) return std::unexpected(std::string("The account is not set up yet"));
    // The URL is not passed on: the page gets null on success and the error text on failure.
    auto url = manager->start_sign_in();
    if (!url) return std::unexpected(url.error());
    return Json(nullptr);
  });
  table.add("sign_out", Mode::async, [](const desktop::App& app, const Args&) -> CommandResult {
    // The outcome is dropped, so the page gets null whether or not there was a manager to sign
    // out.
    if (auto manager = app.try_state<AccountManager>()) (void)manager->sign_out();
    return Json(nullptr);
  });
}

}  // namespace vellacor::commands
