#include "account/account.hpp"

#include <sodium.h>

#include <boost/url.hpp>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdlib>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "settings/credentials.hpp"
#include "utils/network/auth_token.hpp"

namespace vellacor::account {

namespace {

constexpr std::string_view kTarget = "vellacor_app_lib::account";
constexpr std::string_view kStoredToken = "refresh_token";

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

std::string random_state() {
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string ascii_lower(std::string_view t) {
  std::string out(t);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Blanks a link may carry around its parts: C0 controls and spaces (what a
// URL parser strips), other white space such as the no-break space, and
// invisible code points (soft hyphen, zero-width characters, byte-order mark).
bool is_blank(UChar32 c) {
  return c <= 0x20 || c == 0x7f || u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string_view trim_blanks(std::string_view t, std::string_view also = {}) {
  auto drops = [&](UChar32 c) {
    return c >= 0 && (is_blank(c) || (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos));
  };
  while (!t.empty()) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(t.data(), i, static_cast<int32_t>(t.size()), c);
    if (!drops(c)) break;
    t.remove_prefix(static_cast<std::size_t>(i));
  }
  while (!t.empty()) {
    auto i = static_cast<int32_t>(t.size());
    UChar32 c;
    U8_PREV(t.data(), 0, i, c);
    if (!drops(c)) break;
    t.remove_suffix(t.size() - static_cast<std::size_t>(i));
  }
  return t;
}

// What a URL parser reads of a link: tabs and line breaks anywhere are
// dropped, blanks at either end too.
std::string url_parser_input(std::string_view url) {
  std::string out;
  for (char c : trim_blanks(url))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// The host part of what follows the scheme's slashes: before the path, query
// or fragment, after any user part, without the port.
std::string_view host_of_authority(std::string_view rest) {
  auto authority = rest.substr(0, std::min(rest.find_first_of("/\\?#"), rest.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority.substr(0, std::min(authority.find(':'), authority.size()));
}

std::string percent_decoded(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(t.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

// A host as a URL parser compares it: percent-decoded, then mapped the way
// international domain names are (case folded, full-width letters narrowed,
// invisible code points dropped), without blanks or dots at either end.
// Decoded until nothing changes: a consumer that decodes twice must not find
// the sign-in host in what this took for another.
std::string normalised_host(std::string_view host) {
  std::string decoded(host);
  for (int round = 0; round < 8; ++round) {
    std::string next = percent_decoded(decoded);
    if (next == decoded) break;
    decoded = std::string(host_of_authority(next));
  }
  std::string mapped = ascii_lower(decoded);
  UErrorCode status = U_ZERO_ERROR;
  if (UIDNA* idna = uidna_openUTS46(UIDNA_DEFAULT, &status); U_SUCCESS(status)) {
    std::string out(decoded.size() * 4 + 16, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // Unicode output: a label it cannot map stays readable to the trimming below.
    const int32_t n = uidna_nameToUnicodeUTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()), out.data(),
                                              static_cast<int32_t>(out.size()), &info, &status);
    if (U_SUCCESS(status)) mapped.assign(out.data(), static_cast<std::size_t>(n));
    uidna_close(idna);
  }
  return std::string(trim_blanks(mapped, "."));
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

AccountConfig account_config_from_build() {
  return {env_or("VELLACOR_ACCOUNT_SERVICE_URL", VELLACOR_ACCOUNT_SERVICE_URL),
          env_or("VELLACOR_ACCOUNT_CLIENT_KEY", VELLACOR_ACCOUNT_CLIENT_KEY),
          env_or("VELLACOR_SIGN_IN_PAGE_URL", VELLACOR_SIGN_IN_PAGE_URL)};
}

bool is_sign_in_callback(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Scheme and host compare without case, as URLs do; the path with it.
  return lower(parsed->scheme()) == "vellacor" && lower(parsed->encoded_host()) == "auth" &&
         parsed->encoded_path() == "/callback";
}

bool is_sign_in_link(std::string_view url) {
  // Read by hand: the variants to catch are also the ones a URL parser
  // refuses, and its host is read the way the most lenient parser reads it.
  const std::string text = url_parser_input(url);
  const std::string_view link(text);
  const auto colon = link.find(':');
  if (colon == std::string_view::npos || ascii_lower(link.substr(0, colon)) != "vellacor") return false;
  auto rest = link.substr(colon + 1);
  while (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
  return normalised_host(host_of_authority(rest)) == "auth";
}

nlohmann::json user_to_json(const std::optional<UserInfo>& user) {
  if (!user) return nullptr;
  return {{"user", {{"id", user->id}, {"email", user->email}}}};
}

AccountManager::AccountManager(AccountConfig config, std::shared_ptr<settings::CredentialStore> credentials,
                               std::shared_ptr<network::AuthTokenState> auth_token, Hooks hooks)
    : config_(std::move(config)),
      credentials_(std::move(credentials)),
      auth_token_(std::move(auth_token)),
      hooks_(std::move(hooks)),
      client_(OidcConfig{config_.service_url, config_.client_key, std::min(config_.timeout, std::chrono::milliseconds(5'000)), config_.timeout}) {}

AccountManager::~AccountManager() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (renewal_.joinable()) renewal_.join();
}

bool AccountManager::set_session(std::optional<Session> session, bool announce, const std::string* only_if) {
  std::optional<UserInfo> user;
  {
    std::lock_guard lock(mutex_);
    if (only_if && (!session_ || session_->refresh_token != *only_if)) return false;
    session_ = std::move(session);
    if (session_) user = session_->user;
    if (auth_token_) auth_token_->set_token(session_ ? std::optional(session_->access_token) : std::nullopt);
  }
  changed_.notify_all();
  if (announce && hooks_.session_changed) hooks_.session_changed(user);
  return true;
}

std::expected<Session, AuthError> AccountManager::validate(std::string access_token, std::string refresh_token) {
  std::optional<std::chrono::seconds> expires_in;
  auto user = client_.user_info(access_token);
  if (!user && user.error().kind == AuthError::Kind::rejected) {
    // An expired access token: renew once with the refresh token.
    auto tokens = client_.refresh(refresh_token);
    if (!tokens) return std::unexpected(tokens.error());
    access_token = tokens->access_token;
    refresh_token = tokens->refresh_token;
    expires_in = tokens->expires_in;
    user = client_.user_info(access_token);
  }
  if (!user) return std::unexpected(user.error());
  Session s{*user, std::move(access_token), std::move(refresh_token), std::nullopt};
  if (expires_in) s.expires_at = std::chrono::steady_clock::now() + *expires_in;
  return s;
}

void AccountManager::load() {
  // Held to the end, so that no sign-in can fall between the restore and its result.
  std::lock_guard client_lock(client_mutex_);
  std::optional<Session> restored;
  if (config_.configured() && credentials_) {
    auto stored = credentials_->load_all();
    if (!stored) {
      log::warn(kTarget, "The stored sign-in could not be read: {}", stored.error());
    } else if (auto it = stored->find(std::string(kStoredToken)); it != stored->end()) {
      auto tokens = client_.refresh(it->second);
      std::expected<Session, AuthError> session = tokens ? validate(tokens->access_token, tokens->refresh_token)
                                                         : std::unexpected(tokens.error());
      if (session) {
        if (tokens->expires_in) session->expires_at = std::chrono::steady_clock::now() + *tokens->expires_in;
        if (session->refresh_token != it->second) (void)credentials_->store(kStoredToken, session->refresh_token);
        restored = std::move(*session);
      } else if (session.error().kind == AuthError::Kind::rejected) {
        log::info(kTarget, "The stored sign-in has ended; signed out");
        (void)credentials_->remove(kStoredToken);
      } else {
        // Kept for the next start: an unreachable service is no sign-out.
        log::warn(kTarget, "The stored sign-in could not be renewed: {}", session.error().message);
      }
    }
  }
  set_session(std::move(restored), /*announce=*/false);
  {
    std::lock_guard lock(mutex_);
    loaded_ = true;
    // Without its thread (logged) the session is not renewed ahead of its
    // end; the application goes on.
    if (config_.configured() && !renewal_.joinable()) {
      if (auto started = core::start_thread("renewing the sign-in", [this] { renewal_loop(); }))
        renewal_ = std::move(*started);
    }
  }
  changed_.notify_all();
}

std::optional<UserInfo> AccountManager::current_user(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return loaded_; });
  if (!session_) return std::nullopt;
  return session_->user;
}

std::expected<std::string, std::string> AccountManager::start_sign_in() {
  if (!config_.configured()) return std::unexpected(std::string("This build has no account service"));
  if (!is_allowed_service_url(config_.sign_in_page))
    return std::unexpected(std::string("The sign-in page's address is not an https URL"));
  auto state = random_state();
  auto base = config_.sign_in_page;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto url = base + "/login?redirect=" + std::string(kCallbackUrl) + "&state=" + state;
  {
    std::lock_guard lock(mutex_);
    pending_state_ = state;
    pending_since_ = std::chrono::steady_clock::now();
  }
  if (hooks_.open_url) {
    if (auto r = hooks_.open_url(url); !r) return std::unexpected("The browser could not be opened: " + r.error());
  }
  return url;
}

std::expected<UserInfo, std::string> AccountManager::complete_sign_in(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !is_sign_in_callback(url)) return std::unexpected(std::string("Not a sign-in link"));
  std::string access, refresh, state;
  for (auto param : parsed->params()) {
    if (param.key == "access_token") access = param.value;
    if (param.key == "refresh_token") refresh = param.value;
    if (param.key == "state") state = param.value;
  }
  if (access.empty() || refresh.empty()) return std::unexpected(std::string("The sign-in link lacks its tokens"));
  {
    std::lock_guard lock(mutex_);
    if (pending_state_ && std::chrono::steady_clock::now() - pending_since_ > kPendingLifetime) pending_state_.reset();
    if (!pending_state_) return std::unexpected(std::string("No sign-in was started from this application"));
    if (!same_text(*pending_state_, state))
      return std::unexpected(std::string("The sign-in link does not belong to the sign-in started here"));
    // One link per sign-in: a second use of the same state finds nothing pending.
    pending_state_.reset();
  }
  std::lock_guard client_lock(client_mutex_);
  auto session = validate(std::move(access), std::move(refresh));
  if (!session) return std::unexpected(session.error().message);
  if (credentials_) {
    if (auto r = credentials_->store(kStoredToken, session->refresh_token); !r)
      log::warn(kTarget, "The sign-in will not survive a restart: {}", r.error());
  }
  auto user = session->user;
  set_session(std::move(*session), /*announce=*/true);
  return user;
}

std::expected<void, std::string> AccountManager::sign_out() {
  std::optional<Session> ended;
  {
    std::lock_guard lock(mutex_);
    ended = std::move(session_);
    pending_state_.reset();
  }
  set_session(std::nullopt, /*announce=*/true);
  if (credentials_) {
    if (auto r = credentials_->remove(kStoredToken); !r)
      log::warn(kTarget, "The stored sign-in could not be removed: {}", r.error());
  }
  if (!ended) return {};
  std::lock_guard client_lock(client_mutex_);
  auto revoked = client_.revoke(ended->refresh_token, "refresh_token");
  if (revoked) revoked = client_.revoke(ended->access_token, "access_token");
  if (!revoked) {
    log::warn(kTarget, "Signed out here, but the service was not told: {}", revoked.error().message);
    return std::unexpected(revoked.error().message);
  }
  return {};
}

std::expected<void, std::string> AccountManager::renew() {
  std::string refresh_token, previous_id;
  {
    std::lock_guard lock(mutex_);
    if (!session_) return std::unexpected(std::string("Not signed in"));
    refresh_token = session_->refresh_token;
    previous_id = session_->user.id;
  }
  std::lock_guard client_lock(client_mutex_);
  auto tokens = client_.refresh(refresh_token);
  std::expected<Session, AuthError> session =
      tokens ? validate(tokens->access_token, tokens->refresh_token) : std::unexpected(tokens.error());
  // A sign-out or another sign-in meanwhile wins over this renewal.
  if (!session) {
    if (session.error().kind == AuthError::Kind::rejected &&
        set_session(std::nullopt, /*announce=*/true, &refresh_token)) {
      log::info(kTarget, "The service ended the sign-in; signed out");
      if (credentials_) (void)credentials_->remove(kStoredToken);
    }
    return std::unexpected(session.error().message);
  }
  if (tokens->expires_in) session->expires_at = std::chrono::steady_clock::now() + *tokens->expires_in;
  auto renewed_refresh = session->refresh_token;
  if (set_session(std::move(*session), /*announce=*/true, &refresh_token) && credentials_ &&
      renewed_refresh != refresh_token)
    (void)credentials_->store(kStoredToken, renewed_refresh);
  return {};
}

void AccountManager::renewal_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto due = session_ && session_->expires_at ? std::optional(*session_->expires_at - kRenewAhead) : std::nullopt;
    if (!due) {
      changed_.wait(lock);
      continue;
    }
    if (changed_.wait_until(lock, *due, [&] { return stopping_; })) break;
    if (!session_ || !session_->expires_at || std::chrono::steady_clock::now() < *session_->expires_at - kRenewAhead)
      continue;
    lock.unlock();
    auto r = renew();
    lock.lock();
    if (!r && !stopping_) {
      // Unreachable: try again in a while rather than spinning.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_; });
    }
  }
}

}  // namespace vellacor::account
