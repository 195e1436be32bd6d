#pragma once
// The sentences a user sees when a request to a server fails. Callers log the
// technical cause themselves and hand only the sentence to the page.
#include <cstdint>
#include <string>
#include <string_view>

namespace vellacor::network {

// A request that produced no HTTP status. The flags are not exclusive: a
// connection attempt that times out is both a time-out and a connection
// failure, and the time-out wins when it is described.
struct RequestError {
  std::string detail;           // technical text for the log; never holds a secret
  bool timed_out = false;       // the client's, the connection's or an I/O time-out
  bool connect_failed = false;  // name resolution, refused connection, TLS set-up
  bool while_sending = false;   // failed after connecting, before a response status arrived
  bool cancelled = false;       // aborted by its cancel token
  bool too_large = false;       // the body passed the request's limit
};

// `action` is a lower-case phrase such as "loading available models"; it is
// inserted unchanged, also where it opens the sentence.
std::string describe_request_error(std::string_view action, const RequestError& error);
std::string describe_http_status_error(std::string_view action, std::uint16_t status);
// A success status whose body is not what the caller expects.
std::string describe_unexpected_response(std::string_view action);

// "401 Unauthorized", for log lines.
std::string status_line_text(std::uint16_t status);

}  // namespace vellacor::network
