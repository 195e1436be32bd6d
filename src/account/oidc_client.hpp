#pragma once
// The account service's client side, in OpenID Connect terms: the provider's
// discovery document names its user-info, token and revocation endpoints; the
// access token is checked by asking for the user, renewed with the refresh
// token, and tokens are revoked on sign-out. The client id is the public
// client key of the build: no client secret exists in a desktop program.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellacor::account {

struct AuthError {
  enum class Kind {
    rejected,     // the service refused the token (401, invalid_grant)
    unreachable,  // no answer: connection refused, time-out, 5xx
    failed,       // an answer that makes no sense
  };
  Kind kind = Kind::failed;
  std::string message;  // for the log and the pages; never holds a token
};

struct UserInfo {
  std::string id;  // the "sub" claim
  std::string email;
};

struct Tokens {
  std::string access_token;
  std::string refresh_token;  // the old one stays when the service sends none
  std::optional<std::chrono::seconds> expires_in;
};

struct Endpoints {
  std::string userinfo;
  std::string token;
  std::string revocation;  // may be empty: the provider offers none
};

// https anywhere; plain http only to this machine (tests).
bool is_allowed_service_url(std::string_view url);

struct OidcConfig {
  std::string issuer;     // the service's base URL
  std::string client_id;  // the public client key
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{15'000};
};

class OidcClient {
 public:
  explicit OidcClient(OidcConfig config) : config_(std::move(config)) {}

  const OidcConfig& config() const { return config_; }

  // Reads the discovery document once; later calls reuse it.
  std::expected<Endpoints, AuthError> endpoints();
  std::expected<UserInfo, AuthError> user_info(std::string_view access_token);
  std::expected<Tokens, AuthError> refresh(std::string_view refresh_token);
  // Revokes one token; a provider without a revocation endpoint succeeds.
  std::expected<void, AuthError> revoke(std::string_view token, std::string_view type_hint);

 private:
  OidcConfig config_;
  std::optional<Endpoints> endpoints_;
};

std::string form_encode(std::string_view text);

}  // namespace vellacor::account
