/*
 * Looks up the signed-in user, renews tokens and revokes them over HTTP, sorting each failure into
 * one of the AuthError kinds. user_info, refresh and revoke all begin with endpoints(), which
 * fetches the discovery document on first use and keeps the result in endpoints_, so no set-up
 * call is needed, but any of them can fail for a discovery reason. Each then builds a client with
 * its own headers, sends one request and judges the outcome in turn: transport error, status, then
 * body. Both the issuer and the endpoints it names must pass is_allowed_service_url before a
 * request goes to them.
 */
#include "account/oidc_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/network/http_client.hpp"
#include "utils/network/network_errors.hpp"

namespace vellacor::account {

namespace {

using Json = nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the unsigned cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

network::RequestOptions options_of(const OidcConfig& c) {
  network::RequestOptions o;
  o.connect_timeout = c.connect_timeout;
  o.total_timeout = c.total_timeout;
  return o;
}

AuthError transport_error(std::string_view action, const network::RequestError& e) {
  return {AuthError::Kind::unreachable, network::describe_request_error(action, e)};
}

// Server-side trouble counts as unreachable, other statuses as failed: 503 gives unreachable, 404
// gives failed. Callers handle the statuses that mean a refused token before they get here.
AuthError status_error(std::string_view action, std::uint16_t status) {
  auto kind = status >= 500 ? AuthError::Kind::unreachable : AuthError::Kind::failed;
  return {kind, network::describe_http_status_error(action, status)};
}

// An absent key, a null or a number all read as an empty string, so callers need only one
// emptiness check and no exception arises from a wrong type.
std::string text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_allowed_service_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || url.size() == sep + 3) return false;
  auto scheme = lower(url.substr(0, sep));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  auto rest = url.substr(sep + 3);
  // Cuts at the first path, query or fragment sign, so "localhost:8080/cb" leaves
  // "localhost:8080"; without such a sign the whole rest is the authority.
  auto authority = lower(rest.substr(0, rest.find_first_of("/?#")));
  // With user info in front, the cut at the first colon below would read "localhost" out of
  // "localhost:x@other", whose real host is other.
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  // An IPv6 host has colons of its own, so it is cut after its bracket instead: "[::1]:8080"
  // becomes "[::1]". If the bracket is never closed, npos + 1 wraps to 0, the host is empty and
  // the URL is refused.
  if (host.starts_with('['))
    host = host.substr(0, host.find(']') + 1);
  else if (auto colon = host.find(':'); colon != std::string::npos)
    host = host.substr(0, colon);
  // Whole-string comparison: "localhost.other" does not pass as this machine.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Works byte by byte, so a UTF-8 character becomes one escape per byte: C3 A9 turns into
  // "%C3%A9". The unsigned type keeps isalnum in its valid range and the hex at two digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::expected<Endpoints, AuthError> OidcClient::endpoints() {
  // Only a success is cached, so after a failed discovery the next call tries again.
  if (endpoints_) return *endpoints_;
  constexpr std::string_view action = "reaching the account service";
  if (!is_allowed_service_url(config_.issuer))
    return std::unexpected(AuthError{AuthError::Kind::failed, "The account service's address is not an https URL"});
  // Trailing slashes go, because the path appended below brings its own and would otherwise start
  // with a double slash.
  auto base = config_.issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = network::HttpClient::create({{"Accept", "application/json"}});
  if (!client) return std::unexpected(AuthError{AuthError::Kind::failed, client.error()});
  auto r = client->get(base + "/.well-known/openid-configuration", options_of(config_));
  if (!r) return std::unexpected(transport_error(action, r.error()));
  if (r->status != 200) return std::unexpected(status_error(action, r->status));
  // With exceptions turned off, a malformed body gives a discarded value, which is not an object
  // and so fails the next check.
  auto doc = Json::parse(r->body, nullptr, false);
  if (!doc.is_object())
    return std::unexpected(AuthError{AuthError::Kind::failed, network::describe_unexpected_response(action)});
  // A missing user-info or token endpoint becomes an empty string, which has no "://" and is
  // refused below; a missing revocation endpoint is let through and handled in revoke().
  Endpoints e{text_of(doc, "userinfo_endpoint"), text_of(doc, "token_endpoint"), text_of(doc, "revocation_endpoint")};
  // Every endpoint gets tokens: none may travel in clear to another machine.
  if (!is_allowed_service_url(e.userinfo) || !is_allowed_service_url(e.token) ||
      (!e.revocation.empty() && !is_allowed_service_url(e.revocation)))
    return std::unexpected(
        AuthError{AuthError::Kind::failed, "The account service names an endpoint that is not an https URL"});
  endpoints_ = e;
  return e;
}

std::expected<UserInfo, AuthError> OidcClient::user_info(std::string_view access_token) {
  auto e = endpoints();
  if (!e) return std::unexpected(e.error());
  constexpr std::string_view action = "reading the account";
  auto client = network::HttpClient::create(
      {{"Accept", "application/json"}, {"Authorization", "Bearer " + std::string(access_token)}});
  // The token is the only part of these headers that varies, so a refusal to build the client is
  // put down to it.
  if (!client) return std::unexpected(AuthError{AuthError::Kind::failed, "The access token is malformed"});
  auto r = client->get(e->userinfo, options_of(config_));
  if (!r) return std::unexpected(transport_error(action, r.error()));
  // Here 403 also means a refused token; in refresh() it goes through status_error and comes out
  // as failed.
  if (r->status == 401 || r->status == 403)
    return std::unexpected(AuthError{AuthError::Kind::rejected, "The account service refused the access token"});
  if (r->status != 200) return std::unexpected(status_error(action, r->status));
  auto doc = Json::parse(r->body, nullptr, false);
  UserInfo user{doc.is_object() ? text_of(doc, "sub") : "", doc.is_object() ? text_of(doc, "email") : ""};
  // Covers a body that is not JSON, one that is not an object and one without a string "sub". An
  // empty email is accepted.
  if (user.id.empty())
    return std::unexpected(AuthError{AuthError::Kind::failed, network::describe_unexpected_response(action)});
  return user;
}

std::expected<Tokens, AuthError> OidcClient::refresh(std::string_view refresh_token) {
  auto e = endpoints();
  if (!e) return std::unexpected(e.error());
  constexpr std::string_view action = "renewing the sign-in";
  auto client = network::HttpClient::create(
      {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}});
  if (!client) return std::unexpected(AuthError{AuthError::Kind::failed, client.error()});
  // Encoding keeps a token's own signs from being read as form syntax: "a+b&c" is sent as
  // "a%2Bb%26c".
  auto body = fmt::format("grant_type=refresh_token&refresh_token={}&client_id={}", form_encode(refresh_token),
                          form_encode(config_.client_id));
  auto r = client->post(e->token, body, options_of(config_));
  if (!r) return std::unexpected(transport_error(action, r.error()));
  // Parsed before the status is judged, because a 400 explains itself in its body.
  auto doc = Json::parse(r->body, nullptr, false);
  if (r->status == 400 || r->status == 401) {
    // RFC 6749: an expired or revoked refresh token is "invalid_grant".
    auto code = doc.is_object() ? text_of(doc, "error") : "";
    // A 401 is a rejection whatever the body says, a 400 only with this code. A 400 with another
    // code falls through to status_error and is reported as failed, so the caller does not take it
    // for an ended sign-in.
    if (code == "invalid_grant" || r->status == 401)
      return std::unexpected(AuthError{AuthError::Kind::rejected, "The account service ended the sign-in"});
  }
  if (r->status != 200) return std::unexpected(status_error(action, r->status));
  Tokens t;
  if (doc.is_object()) {
    t.access_token = text_of(doc, "access_token");
    t.refresh_token = text_of(doc, "refresh_token");
    // A lifetime of 3600 is kept as 3600 seconds; zero, a negative number, a fraction or the
    // string "3600" leaves expires_in unset without failing the renewal.
    if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number_integer() && it->get<long long>() > 0)
      t.expires_in = std::chrono::seconds(it->get<long long>());
  }
  if (t.access_token.empty())
    return std::unexpected(AuthError{AuthError::Kind::failed, network::describe_unexpected_response(action)});
  // The caller can store the result as it is: without this, a reply that omits the refresh token
  // would overwrite the stored one with nothing.
  if (t.refresh_token.empty()) t.refresh_token = std::string(refresh_token);
  return t;
}

std::expected<void, AuthError> OidcClient::revoke(std::string_view token, std::string_view type_hint) {
  auto e = endpoints();
  if (!e) return std::unexpected(e.error());
  // Success here means that nothing was sent. Discovery must still have worked, so an unreachable
  // service is an error even then.
  if (e->revocation.empty()) return {};
  constexpr std::string_view action = "signing out";
  auto client = network::HttpClient::create({{"Content-Type", "application/x-www-form-urlencoded"}});
  if (!client) return std::unexpected(AuthError{AuthError::Kind::failed, client.error()});
  auto body = fmt::format("token={}&token_type_hint={}&client_id={}", form_encode(token), form_encode(type_hint),
                          form_encode(config_.client_id));
  auto r = client->post(e->revocation, body, options_of(config_));
  if (!r) return std::unexpected(transport_error(action, r.error()));
  if (r->status != 200) return std::unexpected(status_error(action, r->status));
  return {};
}

}  // namespace vellacor::account
