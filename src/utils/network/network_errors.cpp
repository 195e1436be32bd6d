/*
 * Turns a failed request into one English sentence for display, with the caller's action phrase
 * spliced in unchanged. A failure without a status is described from the RequestError flags, an
 * HTTP failure from its number, and an unusable body by a fixed pattern. The functions keep no
 * state and never read the error's detail text. The log line is built separately, from the status
 * number and the library's phrase.
 */
#include "utils/network/network_errors.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

namespace vellacor::network {

namespace {

std::string timed_out_sentence(std::string_view action) {
  return fmt::format("{} timed out. Please try again.", action);
}

// The standard phrase from the HTTP library's own table; a code it does not
// know reads "<unknown status code>".
std::string_view canonical_reason(std::uint16_t status) {
  namespace http = boost::beast::http;
  // Gives status::unknown for a number outside the library's table, for example 299.
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return "<unknown status code>";
  const auto reason = http::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

}  // namespace

std::string describe_request_error(std::string_view action, const RequestError& error) {
  if (error.timed_out) return timed_out_sentence(action);
  // Tested before while_sending, so an error with both flags set is described as a connection
  // failure.
  if (error.connect_failed)
    return fmt::format("Could not reach the server while {}. Check your connection and server settings.", action);
  if (error.while_sending) return fmt::format("Could not start the network request while {}. Please try again.", action);
  // Errors with no flag set, or only cancelled or too_large, end here.
  return fmt::format("A network error occurred while {}. Please try again.", action);
}

std::string describe_http_status_error(std::string_view action, std::uint16_t status) {
  switch (status) {
    case 401: return fmt::format("Authentication failed while {}. Please sign in again.", action);
    case 403: return fmt::format("You do not have permission to do this while {}.", action);
    case 404: return fmt::format("The server resource was not found while {}.", action);
    case 408: return timed_out_sentence(action);
    case 413: return "The selected file is too large for the server to process.";
    case 429: return fmt::format("Too many requests while {}. Please wait and try again.", action);
    case 502:
    case 503:
    case 504: return fmt::format("The server is temporarily unavailable while {}. Please try again.", action);
    default: break;
  }
  // The codes with their own sentence have already returned, so this catches the rest, such as 500
  // or 505.
  if (status >= 500 && status <= 599) return fmt::format("The server failed while {}. Please try again.", action);
  if (status >= 400 && status <= 499)
    return fmt::format("The request was rejected while {}. Please review your settings and try again.", action);
  // Reached for numbers outside 400 to 599, for example 302 or 600.
  return fmt::format("The request failed while {}. Please try again.", action);
}

std::string describe_unexpected_response(std::string_view action) {
  return fmt::format("The server returned an unexpected response while {}. Please try again.", action);
}

std::string status_line_text(std::uint16_t status) { return fmt::format("{} {}", status, canonical_reason(status)); }

}  // namespace vellacor::network
