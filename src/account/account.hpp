#pragma once
// The signed-in session, kept by the back end: the pages never see a token.
// A sign-in starts here (a random state value, the sign-in page opened in the
// browser) and ends when the callback link comes back with that state and
// the service accepts its tokens. The refresh token rests in the credential
// store so that the session survives restarts; the access token lives only in
// memory and is handed to the remote features through AuthTokenState.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "account/oidc_client.hpp"

namespace vellacor::settings {
class CredentialStore;
}
namespace vellacor::network {
class AuthTokenState;
}

namespace vellacor::account {

inline constexpr std::string_view kCallbackUrl = "vellacor://auth/callback";
inline constexpr std::string_view kSessionChangedEvent = "auth-session-changed";

struct AccountConfig {
  std::string service_url;   // empty: the build has no account service
  std::string client_key;    // the public client key
  std::string sign_in_page;  // base of the sign-in web page (ends in /vellacor)
  std::chrono::milliseconds timeout{15'000};  // each request to the service
  bool configured() const { return !service_url.empty(); }
};

// The build's settings, or the environment's (VELLACOR_ACCOUNT_SERVICE_URL,
// VELLACOR_ACCOUNT_CLIENT_KEY, VELLACOR_SIGN_IN_PAGE_URL) where set.
AccountConfig account_config_from_build();

struct Session {
  UserInfo user;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::chrono::steady_clock::time_point> expires_at;
};

// Whether `url` is the sign-in callback (scheme, host and path), whatever its query.
bool is_sign_in_callback(std::string_view url);
// Whether `url` is a link of the sign-in host in any form: another path, a
// trailing slash, other letter case, a user part, or a text that is no valid
// URL at all (a token with a space). Such a link may carry tokens, so it is
// the back end's alone; only the exact callback can complete a sign-in.
bool is_sign_in_link(std::string_view url);

class AccountManager {
 public:
  struct Hooks {
    // Every change of the session: the new user, or nothing after sign-out.
    std::function<void(const std::optional<UserInfo>&)> session_changed;
    // Opens the sign-in page in the browser.
    std::function<std::expected<void, std::string>(const std::string&)> open_url;
  };

  AccountManager(AccountConfig config, std::shared_ptr<settings::CredentialStore> credentials,
                 std::shared_ptr<network::AuthTokenState> auth_token, Hooks hooks);
  ~AccountManager();
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  const AccountConfig& config() const { return config_; }

  // Restores the stored session (renewing it with its refresh token) and
  // starts the renewal timer. Blocks on the network: not for the main thread.
  void load();
  // Waits for load() to finish (bounded), then the current user.
  std::optional<UserInfo> current_user(std::chrono::milliseconds wait = std::chrono::seconds(30));

  // Makes a fresh state value, remembers it as the one pending sign-in and
  // opens the sign-in page; answers the page's address.
  std::expected<std::string, std::string> start_sign_in();
  // A callback link: accepted only while a sign-in is pending and its state
  // matches, and only when the service accepts the tokens. Blocks on the network.
  std::expected<UserInfo, std::string> complete_sign_in(std::string_view url);
  // Forgets the session here at once (also the back end's token), then
  // revokes the tokens at the service; a service that cannot be reached does
  // not keep the user signed in.
  std::expected<void, std::string> sign_out();

  // Renews the access token now (the timer does it before it expires).
  std::expected<void, std::string> renew();

  // How long a started sign-in waits for its callback.
  static constexpr std::chrono::minutes kPendingLifetime{15};
  // Renew this long before the access token expires.
  static constexpr std::chrono::seconds kRenewAhead{60};

 private:
  // `only_if`: replace only while the session still has that refresh token
  // (a renewal must not bring back a session that was signed out meanwhile).
  // False when it did not replace.
  bool set_session(std::optional<Session> session, bool announce, const std::string* only_if = nullptr);
  void renewal_loop();
  std::expected<Session, AuthError> validate(std::string access_token, std::string refresh_token);

  AccountConfig config_;
  std::shared_ptr<settings::CredentialStore> credentials_;
  std::shared_ptr<network::AuthTokenState> auth_token_;
  Hooks hooks_;
  // Network calls take client_mutex_ first, then mutex_ for the state.
  std::mutex client_mutex_;
  OidcClient client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool loaded_ = false;
  bool stopping_ = false;
  std::optional<Session> session_;
  std::optional<std::string> pending_state_;
  std::chrono::steady_clock::time_point pending_since_{};
  std::thread renewal_;
};

nlohmann::json user_to_json(const std::optional<UserInfo>& user);

}  // namespace vellacor::account
