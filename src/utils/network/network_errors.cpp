#include "utils/network/network_errors.hpp"

#include <fmt/format.h>

namespace vellacor::network {

namespace {

std::string timed_out_sentence(std::string_view action) {
  return fmt::format("{} timed out. Please try again.", action);
}

std::string_view canonical_reason(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "The selected file is too large for the server to process.";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    case 529: return "Site Overloaded";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::string describe_request_error(std::string_view action, const RequestError& error) {
  if (error.timed_out) return timed_out_sentence(action);
  if (error.connect_failed)
    return fmt::format("Could not reach the server while {}. Check your connection and server settings.", action);
  if (error.while_sending) return fmt::format("Could not start the network request while {}. Please try again.", action);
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
  if (status >= 500 && status <= 599) return fmt::format("The server failed while {}. Please try again.", action);
  if (status >= 400 && status <= 499)
    return fmt::format("The request was rejected while {}. Please review your settings and try again.", action);
  return fmt::format("The request failed while {}. Please try again.", action);
}

std::string describe_unexpected_response(std::string_view action) {
  return fmt::format("The server returned an unexpected response while {}. Please try again.", action);
}

std::string status_line_text(std::uint16_t status) { return fmt::format("{} {}", status, canonical_reason(status)); }

}  // namespace vellacor::network
