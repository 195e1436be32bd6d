#pragma once
// A small HTTP client over libcurl: one client per request, default headers
// checked when it is built, connect and total time-outs on every request, and
// a cancel token that aborts a running transfer from another thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/network/network_errors.hpp"

namespace vellacor::network {

// Shared between a request and whoever may abort it (a dictation cancel).
// A request that starts after the cancel is not sent at all.
class CancelToken {
 public:
  void cancel();
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // While the returned handle lives, `wake` runs on cancel (at once when the
  // token is already cancelled). A running request uses it to leave its wait.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : token_(std::exchange(o.token_, nullptr)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class CancelToken;
    Subscription(CancelToken* token, std::uint64_t id) : token_(token), id_(id) {}
    CancelToken* token_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> wake);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

struct RequestOptions {
  // Both must be positive: no request may wait for ever.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  std::shared_ptr<CancelToken> cancel;  // may be null
  // Replaces the total limit when set: the request fails as timed out once no
  // byte has gone either way for this long (checked about once a second).
  // For large uploads and long answers whose length no fixed total fits.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // A larger answer body ends the request with an error instead of being
  // kept in memory.
  std::optional<std::size_t> max_body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

struct Header {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<Header>;

// Any byte but the controls (tab allowed): CR or LF would let a value start a
// header of its own, NUL would cut it short.
bool is_valid_header_value(std::string_view value);
bool is_valid_header_name(std::string_view name);

// A GET whose body is handed over piece by piece as it arrives.
struct StreamOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // There is no total time limit: a large body may take as long as it takes.
  // Redirects to http or https, at most five; only for requests that carry
  // no credentials.
  bool follow_redirects = false;
  // Redirects only to https: a transfer that began on https never leaves it.
  bool https_redirects_only = false;
  // Also looked at while no data arrives, so that a stalled transfer can be
  // left; when it turns true the request ends with a cancelled error.
  const std::atomic<bool>* stop = nullptr;
  // The request fails as timed out once no byte has arrived for this long
  // (from the start, so a server that never answers counts too; checked
  // about once a second).
  std::optional<std::chrono::milliseconds> stall_timeout;
};

struct StreamHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;  // as declared by the final response
  // The resource's whole length from "Content-Range: bytes .../<length>", when given.
  std::optional<std::uint64_t> complete_length;
  // The first and last byte of "Content-Range: bytes <first>-<last>/...", when given.
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  // The resource's validators, as sent.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

struct StreamHandler {
  // Once, when the final response's head is complete; false drops the
  // response unread.
  std::function<bool(const StreamHead&)> on_head;
  // Each piece of the body in order; false stops reading.
  std::function<bool(std::string_view)> on_piece;
};

enum class StreamEnd {
  complete,  // the whole body was handed over
  stopped,   // a handler asked to stop
};

class HttpClient {
 public:
  // Fails when a header is malformed (the text names the header, never its
  // value) or libcurl cannot give a handle.
  static std::expected<HttpClient, std::string> create(HeaderList default_headers);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  const HeaderList& default_headers() const;

  // Redirects are not followed: a 3xx answer comes back as it is, so the
  // authentication headers never travel to another host.
  std::expected<HttpResponse, RequestError> get(std::string_view url, const RequestOptions& options);
  std::expected<HttpResponse, RequestError> post(std::string_view url, std::string_view body,
                                                 const RequestOptions& options);
  // Any method with a body; `headers` go after the client's defaults.
  std::expected<HttpResponse, RequestError> send(std::string_view method, std::string_view url,
                                                 const HeaderList& headers, std::string_view body,
                                                 const RequestOptions& options);
  // `headers` go after the client's defaults. A transfer error after the
  // head was handed over means the body broke off.
  std::expected<StreamEnd, RequestError> get_stream(std::string_view url, const HeaderList& headers,
                                                    const StreamOptions& options, const StreamHandler& handler);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sorts a failed libcurl transfer (its CURLcode) into the classes that
// describe_request_error tells apart. `connected`: a connection to the peer
// was made; `response_started`: a status line arrived.
RequestError classify_curl_failure(int curl_code, bool connected, bool response_started, std::string detail);

}  // namespace vellacor::network
