/*
 * Sends HTTP requests through libcurl and turns its outcomes into responses or a RequestError
 * whose flags say what went wrong. get, post and send share Impl::perform, which collects the body
 * in memory and drives a multi handle so that a CancelToken can wake it from another thread.
 * get_stream instead blocks in one transfer and passes the head and each piece of the body to a
 * handler. Both use the client's one easy handle and reset it before and after each request, so a
 * client can run one request at a time. An HTTP error status is an answer, not a failure.
 */
#include "utils/network/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace vellacor::network {

// --- CancelToken -----------------------------------------------------------

void CancelToken::cancel() {
  // The flag is set before the wakers run, so a thread they wake finds the token cancelled. They
  // run with the lock held and should be brief, as every subscribe and reset on this token waits
  // for them.
  std::lock_guard lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  // Entries stay until their subscription is reset, so a second cancel would run the same wakers
  // again.
  for (auto& [id, wake] : wakers_) wake();
}

// Registers a function for cancel() to run. If the token is already cancelled the function runs
// here at once, which closes the gap between a caller's own check and its subscription. The
// subscription keeps a plain pointer to the token, so the token has to outlive it.
CancelToken::Subscription CancelToken::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (cancelled_.load(std::memory_order_acquire)) wake();
  auto id = next_id_++;
  wakers_.emplace(id, std::move(wake));
  return Subscription(this, id);
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Gives up the subscription held so far; otherwise its waker would stay registered with nobody
    // left to remove it. The exchange then empties the source, so one object alone removes the
    // entry taken over.
    reset();
    token_ = std::exchange(o.token_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void CancelToken::Subscription::reset() {
  // Taking the token's lock also waits for a wake that is running right now,
  // so nothing the waker touches is used after this returns.
  if (!token_) return;
  std::lock_guard lock(token_->mutex_);
  token_->wakers_.erase(id_);
  token_ = nullptr;
}

// --- headers ---------------------------------------------------------------

bool is_valid_header_value(std::string_view value) {
  // Refuses control characters, above all CR and LF, which would end the line and start another
  // header. Tab and bytes from 0x80 up are let through; the cast matters because such bytes are
  // negative where char is signed and would look smaller than 0x20.
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool is_valid_header_name(std::string_view name) {
  // Needs its own test, as all_of is true for an empty range.
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// --- classification --------------------------------------------------------

RequestError classify_curl_failure(int curl_code, bool connected, bool response_started, std::string detail) {
  // Sets flags by the stage at which the transfer failed. An error with no flag set, only the
  // detail text, is one that fits none of the stages.
  RequestError e;
  e.detail = std::move(detail);
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      // A timeout may set two flags: if no connection was made, it counts as a failed connect too.
      e.timed_out = true;
      e.connect_failed = !connected;
      break;
    // Name lookup, connecting and the TLS handshake all come before the request itself is sent, so
    // these codes count as a failed connect whatever the connected argument says.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_QUIC_CONNECT_ERROR:
      e.connect_failed = true;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_SEND_FAIL_REWIND:
      // Once a status has arrived the failure belongs to reading the body.
      e.while_sending = !response_started;
      break;
    // The progress callbacks return non-zero for a cancel and for a stall alike. Both callers
    // handle a recorded stall before they come here, so that it is not reported as a cancel.
    case CURLE_ABORTED_BY_CALLBACK:
      e.cancelled = true;
      break;
    default:
      // Building the request (malformed URL, unsupported scheme), redirects,
      // decoding and the like.
      break;
  }
  return e;
}

// --- the client ------------------------------------------------------------

namespace {

// These deleters let unique_ptr release each libcurl object with its own clean-up function, also
// on the many early returns below.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by libcurl must go back through curl_free, not delete.
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderSlist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl hands back the list's head, which stays the same unless the list was
// empty; false when it could not grow.
bool append_header(HeaderSlist& list, const std::string& line) {
  // curl copies the text, so a temporary string will do. On failure the old list is untouched and
  // still owned by the caller's pointer.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  // The release above has to come first: for a list that was not empty, next is the old head, and
  // reset would free the very list it is about to hold.
  list.reset(next);
  return true;
}
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// A local static is initialised once even when several threads arrive together. A failure is kept
// as well, so later calls return the same error.
CURLcode global_init_result() {
  // libcurl's global set-up is not thread-safe in every build; do it once.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

struct BodySink {
  std::string body;
  std::optional<std::size_t> limit;
  // Tells a body that went over the limit from other write failures, which libcurl reports with
  // the same code.
  bool over = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // Tested before anything is added, so the body does not grow past the limit. With a limit of 10
  // and 8 bytes held, a piece of 2 still fits, while a piece of 3 ends the transfer and none of it
  // is kept.
  if (sink->limit && sink->body.size() + size * count > *sink->limit) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, size * count);
  return size * count;
}

// Looked at on every progress tick (at least once a second while the
// transfer runs): a cancel, and how long no byte has gone either way.
struct ProgressWatch {
  const CancelToken* token = nullptr;
  std::optional<std::chrono::milliseconds> stall_limit;
  // No real byte count is negative, so the first tick differs from this value and starts the
  // clock.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point moved_at{};
  bool stalled = false;
};

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK; perform then
// finds the reason in the token or in the stalled flag.
int check_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* watch = static_cast<ProgressWatch*>(user);
  if (watch->token && watch->token->is_cancelled()) return 1;
  if (watch->stall_limit) {
    const auto now = std::chrono::steady_clock::now();
    // Bytes in both directions count as movement, so a long upload is not taken for a stall. With
    // a limit of 700 ms, a sum that stays at 1024 ends the transfer at the first tick 700 ms or
    // more after the one that first saw 1024.
    if (dlnow + ulnow != watch->moved) {
      watch->moved = dlnow + ulnow;
      watch->moved_at = now;
    } else if (now - watch->moved_at >= *watch->stall_limit) {
      watch->stalled = true;
      return 1;
    }
  }
  return 0;
}

// An error with a text and no flag set, for failures that are neither a timeout, a cancel nor a
// connection problem.
RequestError plain_error(std::string detail) {
  RequestError e;
  e.detail = std::move(detail);
  return e;
}

RequestError cancelled_error(std::string detail) {
  RequestError e;
  e.detail = std::move(detail);
  e.cancelled = true;
  return e;
}

// Only absolute http and https URLs are requested; libcurl would otherwise
// guess a scheme for "example.com" or speak another protocol.
std::expected<UrlHandle, RequestError> parse_url(std::string_view text) {
  // libcurl takes a C string and would silently drop everything after the NUL.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(plain_error("invalid URL: embedded NUL"));
  UrlHandle url(curl_url());
  if (!url) return std::unexpected(plain_error("invalid URL: out of memory"));
  // A string_view need not end in a NUL, which curl_url_set relies on.
  std::string owned(text);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(plain_error(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
  char* raw_scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK)
    return std::unexpected(plain_error("invalid URL: no scheme"));
  // Takes ownership at once, so that the scheme's text is freed on the error return below too.
  CurlString scheme(raw_scheme);
  std::string_view s(scheme.get());
  if (s != "http" && s != "https")
    return std::unexpected(plain_error(fmt::format("invalid URL: unsupported scheme \"{}\"", s)));
  return url;
}

long to_curl_ms(std::chrono::milliseconds ms) {
  // Zero would mean "no limit" to libcurl.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, ms.count()));
}

}  // namespace

// Holds the easy handle, reused from request to request, and the headers that go with each of
// them.
struct HttpClient::Impl {
  EasyHandle easy;
  HeaderList headers;

  // is_post selects a request with a body. A non-empty method then replaces the word POST, and
  // extra adds headers for this one call.
  std::expected<HttpResponse, RequestError> perform(bool is_post, std::string_view url_text, std::string_view body,
                                                    const RequestOptions& options, std::string_view method = {},
                                                    const HeaderList* extra = nullptr);
};

// Checks the default headers once, so the request methods do not have to check them again. The
// global set-up must have succeeded before the first handle is made.
std::expected<HttpClient, std::string> HttpClient::create(HeaderList default_headers) {
  for (const auto& h : default_headers) {
    if (!is_valid_header_name(h.name)) return std::unexpected(fmt::format("invalid header name \"{}\"", h.name));
    if (!is_valid_header_value(h.value))
      return std::unexpected(fmt::format("invalid value for header \"{}\"", h.name));
  }
  if (auto rc = global_init_result(); rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("libcurl could not create a transfer handle"));
  auto impl = std::make_unique<Impl>();
  impl->easy = std::move(easy);
  impl->headers = std::move(default_headers);
  return HttpClient(std::move(impl));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HeaderList& HttpClient::default_headers() const { return impl_->headers; }

std::expected<HttpResponse, RequestError> HttpClient::get(std::string_view url, const RequestOptions& options) {
  return impl_->perform(false, url, {}, options);
}

std::expected<HttpResponse, RequestError> HttpClient::post(std::string_view url, std::string_view body,
                                                           const RequestOptions& options) {
  return impl_->perform(true, url, body, options);
}

std::expected<HttpResponse, RequestError> HttpClient::send(std::string_view method, std::string_view url,
                                                           const HeaderList& headers, std::string_view body,
                                                           const RequestOptions& options) {
  // One bad header refuses the whole request before anything is sent. The message gives the name
  // but leaves out the value.
  for (const auto& h : headers)
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value))
      return std::unexpected(plain_error(fmt::format("invalid header \"{}\"", h.name)));
  // Goes through the POST set-up whatever the method, so an empty body is sent as a body of length
  // 0.
  return impl_->perform(true, url, body, options, method, &headers);
}

std::expected<HttpResponse, RequestError> HttpClient::Impl::perform(bool is_post, std::string_view url_text,
                                                                    std::string_view body,
                                                                    const RequestOptions& options,
                                                                    std::string_view method,
                                                                    const HeaderList* extra) {
  const auto& token = options.cancel;
  if (token && token->is_cancelled()) return std::unexpected(cancelled_error("request cancelled before it was sent"));

  auto url = parse_url(url_text);
  if (!url) return std::unexpected(url.error());

  // Default headers come first, then those of the call. Nothing is replaced: a name found in both
  // lists is sent twice.
  HeaderSlist header_list;
  for (const auto& h : headers)
    if (!append_header(header_list, h.name + ": " + h.value)) return std::unexpected(plain_error("out of memory"));
  if (extra)
    for (const auto& h : *extra)
      if (!append_header(header_list, h.name + ": " + h.value)) return std::unexpected(plain_error("out of memory"));
  // A body must not wait for a "100 Continue" that some servers never send.
  if (!append_header(header_list, "Expect:")) return std::unexpected(plain_error("out of memory"));

  CURL* h = easy.get();
  curl_easy_reset(h);
  BodySink response_body{{}, options.max_body, false};
  char error_text[CURL_ERROR_SIZE] = {};
  // The handle points into this frame (error buffer, headers, URL); it must
  // forget them before they go away.
  struct ForgetOnExit {
    CURL* h;
    ~ForgetOnExit() { curl_easy_reset(h); }
  } forget{h};
  curl_easy_setopt(h, CURLOPT_CURLU, url->get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed here; the caller receives the 3xx status as an ordinary response.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(options.connect_timeout));
  // A stall limit takes the place of the total limit: 0 switches the total off, so a slow transfer
  // that keeps moving may take as long as it needs.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.stall_timeout ? 0L : to_curl_ms(options.total_timeout));
  ProgressWatch watch{token.get(), options.stall_timeout};
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Progress reporting is off by default, and check_progress would then not be called, so neither
  // a stall nor a cancel would be seen there.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  if (is_post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is a view that may contain NUL bytes and need not end in one, so its length must be
    // stated. libcurl keeps just the pointer; that works because perform does not return before
    // the transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // Changes the word in the request line only; the body set above is still sent. libcurl copies
    // this string, so the temporary may go.
    if (!method.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  MultiHandle multi(curl_multi_init());
  if (!multi) return std::unexpected(plain_error("libcurl could not create a multi handle"));
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return std::unexpected(plain_error("libcurl could not start the transfer"));

  // The multi loop sleeps in curl_multi_poll; a cancel wakes it at once
  // instead of waiting for the next progress tick.
  CancelToken::Subscription wake;
  // If the token was cancelled since the check at the top, this wakes the multi handle right away.
  // libcurl remembers such a wake-up, so the next poll returns at once even though it had not
  // started yet.
  if (token) wake = token->subscribe([m = multi.get()] { curl_multi_wakeup(m); });

  std::optional<CURLcode> result;
  bool aborted = false;
  std::string multi_failure;
  // Each round moves the transfer on, looks for a result, then for a cancel, and then sleeps. As
  // the result comes first, an answer completed in the same round as a cancel is still returned.
  while (!result) {
    int running = 0;
    if (auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      multi_failure = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    if (result) break;
    // Nothing is running and no result was reported; without this exit the loop would go on for
    // ever.
    if (running == 0) {
      multi_failure = "transfer ended without a result";
      break;
    }
    if (token && token->is_cancelled()) {
      aborted = true;
      break;
    }
    // Sleeps until there is socket activity, a wake-up or a libcurl timer, for one second at most.
    if (auto mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      multi_failure = curl_multi_strerror(mc);
      break;
    }
  }
  // Must come before multi is destroyed: the waker holds a plain pointer to it, and reset waits
  // for a wake in progress on another thread.
  wake.reset();
  curl_multi_remove_handle(multi.get(), h);

  // A cancel is noticed either by the loop or by check_progress, whichever looks first. Both ways
  // end in the same error.
  if (aborted || (result && *result == CURLE_ABORTED_BY_CALLBACK && token && token->is_cancelled()))
    return std::unexpected(cancelled_error("request cancelled"));
  if (result && *result == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
    RequestError e = plain_error(fmt::format("no data sent or received for {} ms", options.stall_timeout->count()));
    e.timed_out = true;
    return std::unexpected(std::move(e));
  }
  if (!result) return std::unexpected(plain_error(multi_failure));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Looked at before the result code, because stopping in collect_body makes libcurl report a
  // write error, which would hide the real reason.
  if (response_body.over) {
    RequestError e = plain_error(fmt::format("the answer is larger than {} bytes", *response_body.limit));
    e.too_large = true;
    return std::unexpected(e);
  }
  if (*result != CURLE_OK) {
    curl_off_t connect_time = 0;
    // Stays 0 when no connection was made. A timeout with 0 here is therefore classified as a
    // failed connect, and one after connecting as a plain timeout.
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    std::string detail = error_text[0] ? fmt::format("{} ({})", error_text, curl_easy_strerror(*result))
                                       : std::string(curl_easy_strerror(*result));
    return std::unexpected(classify_curl_failure(*result, connect_time > 0, status != 0, std::move(detail)));
  }
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  response.body = std::move(response_body.body);
  return response;
}

// --- streaming GET ---------------------------------------------------------

namespace {

// What the three callbacks of one get_stream call share. The block fields describe the header
// block being read; head_delivered and the fields after it hold for the whole transfer.
struct StreamState {
  const StreamHandler* handler = nullptr;
  const StreamOptions* options = nullptr;
  CURL* easy = nullptr;
  // Of the header block being read; a new block (a redirect, an interim
  // answer) starts them afresh.
  std::uint16_t block_status = 0;
  std::optional<std::uint64_t> block_length;
  std::optional<std::uint64_t> block_complete_length;
  std::optional<std::uint64_t> block_range_start;
  std::optional<std::uint64_t> block_range_end;
  std::optional<std::string> block_etag;
  std::optional<std::string> block_last_modified;
  bool block_chunked = false;
  bool block_has_location = false;
  bool head_delivered = false;
  bool stopped_by_handler = false;
  // Starts below any real count, so the first tick sets the clock.
  curl_off_t received = -1;
  std::chrono::steady_clock::time_point received_at{};
  bool stalled = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned because tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Accepts digits and nothing else, so a sign, a space inside or "*" gives no value instead of a
// wrong one.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : value) {
    // The limit is tested before multiplying. The largest v that passes is 1844674407370955160,
    // and with a last digit of 9 that gives 18446744073709551609, which still fits in 64 bits.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// libcurl calls this once for each header line. A status line starts a new block, a blank line
// ends it and may deliver the head, and any other line is stored if its name is of interest. A
// return value other than n ends the transfer.
size_t stream_header(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<StreamState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    st->block_status = 0;
    st->block_length.reset();
    st->block_complete_length.reset();
    st->block_range_start.reset();
    st->block_range_end.reset();
    st->block_etag.reset();
    st->block_last_modified.reset();
    st->block_chunked = false;
    st->block_has_location = false;
    // "HTTP/1.1 206 Partial Content"
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned code = 0;
      // Reads three digits after the first space: for 206 the code goes 2, 20, 206. A line too
      // short for them leaves the status at 0.
      for (char c : line.substr(space + 1, 3)) code = code * 10 + static_cast<unsigned>(c - '0');
      st->block_status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (trim(line).empty()) {
    const auto status = st->block_status;
    const bool interim = status < 200;
    const bool redirect = st->options->follow_redirects && status >= 300 && status < 400 && st->block_has_location;
    // Interim answers and redirects about to be followed are passed over, so the handler sees the
    // head of the final answer. A 302 without a Location, or with following switched off, is
    // itself final. Once a head is delivered, later blank lines deliver nothing.
    if (interim || redirect || st->head_delivered) return n;
    st->head_delivered = true;
    StreamHead head;
    head.status = status;
    // With chunked encoding the stated length does not describe the body, so the handler is told
    // that the length is unknown.
    if (!st->block_chunked) head.content_length = st->block_length;
    head.complete_length = st->block_complete_length;
    head.range_start = st->block_range_start;
    head.range_end = st->block_range_end;
    head.etag = st->block_etag;
    head.last_modified = st->block_last_modified;
    if (st->handler->on_head && !st->handler->on_head(head)) {
      // Returning 0 looks like a write error to libcurl; this flag lets get_stream report a
      // deliberate stop instead.
      st->stopped_by_handler = true;
      return 0;  // ends the transfer
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = lower(trim(line.substr(0, colon)));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    st->block_length = parse_length(value);
  } else if (name == "content-range") {
    // "bytes 0-99/1234" or "bytes */1234"; "*" for an unknown length.
    if (auto slash = value.rfind('/'); slash != std::string_view::npos && lower(value.substr(0, 6)) == "bytes ") {
      st->block_complete_length = parse_length(trim(value.substr(slash + 1)));
      const std::string_view range = trim(value.substr(6, slash - 6));
      if (auto dash = range.find('-'); dash != std::string_view::npos) {
        st->block_range_start = parse_length(trim(range.substr(0, dash)));
        st->block_range_end = parse_length(trim(range.substr(dash + 1)));
      }
    }
  } else if (name == "etag") {
    st->block_etag = std::string(value);
  } else if (name == "last-modified") {
    st->block_last_modified = std::string(value);
  } else if (name == "transfer-encoding") {
    // Searches within the value, as other codings may be listed before it, such as "gzip,
    // chunked".
    st->block_chunked = lower(value).find("chunked") != std::string::npos;
  } else if (name == "location") {
    st->block_has_location = true;
  }
  return n;
}

size_t stream_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<StreamState*>(user);
  const size_t n = size * count;
  // The view points into libcurl's buffer and is valid during this call, so a handler must copy
  // what it wants to keep. Without an on_piece the bytes are dropped and the transfer goes on.
  if (st->handler->on_piece && !st->handler->on_piece(std::string_view(data, n))) {
    st->stopped_by_handler = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int stream_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* st = static_cast<StreamState*>(user);
  // Seen at the next progress tick, not at once, because nothing wakes this transfer. Relaxed
  // order is enough, as the flag alone is read here.
  if (st->options->stop && st->options->stop->load(std::memory_order_relaxed)) return 1;
  if (const auto& limit = st->options->stall_timeout) {
    const auto now = std::chrono::steady_clock::now();
    // Counts received bytes only. The clock runs from the first tick, so time spent waiting for
    // the answer to begin counts towards the stall limit as well.
    if (dlnow != st->received) {
      st->received = dlnow;
      st->received_at = now;
    } else if (now - st->received_at >= *limit) {
      st->stalled = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace

std::expected<StreamEnd, RequestError> HttpClient::get_stream(std::string_view url_text, const HeaderList& headers,
                                                              const StreamOptions& options,
                                                              const StreamHandler& handler) {
  if (options.stop && options.stop->load(std::memory_order_relaxed))
    return std::unexpected(cancelled_error("request cancelled before it was sent"));
  for (const auto& h : headers) {
    if (!is_valid_header_name(h.name)) return std::unexpected(plain_error(fmt::format("invalid header name \"{}\"", h.name)));
    if (!is_valid_header_value(h.value))
      return std::unexpected(plain_error(fmt::format("invalid value for header \"{}\"", h.name)));
  }
  auto url = parse_url(url_text);
  if (!url) return std::unexpected(url.error());

  HeaderSlist header_list;
  // The client's default headers first, then those of this call; a name in both lists is sent
  // twice.
  for (const HeaderList* list : std::initializer_list<const HeaderList*>{&impl_->headers, &headers})
    for (const auto& h : *list)
      if (!append_header(header_list, h.name + ": " + h.value)) return std::unexpected(plain_error("out of memory"));

  CURL* h = impl_->easy.get();
  curl_easy_reset(h);
  char error_text[CURL_ERROR_SIZE] = {};
  struct ForgetOnExit {
    CURL* h;
    ~ForgetOnExit() { curl_easy_reset(h); }
  } forget{h};
  StreamState st;
  st.handler = &handler;
  st.options = &options;
  st.easy = h;
  curl_easy_setopt(h, CURLOPT_CURLU, url->get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Limits where a redirect may lead, not the first address: a request to an http URL is still
  // made, but its redirect to another http URL fails.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.https_redirects_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  // A sixth redirect ends the transfer with an error that carries no flag.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // There is no total limit for a stream. Once connected, it is bounded by the stall limit and the
  // stop flag, if the options give them.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(options.connect_timeout));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A proxy's answer to CONNECT is no head of ours.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stream_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);

  // Blocks until the transfer ends; the callbacks run on this thread in the meantime, so st needs
  // no lock.
  const CURLcode rc = curl_easy_perform(h);
  // Comes before the result code, since a stop by the handler leaves a write error in rc although
  // nothing went wrong.
  if (st.stopped_by_handler) return StreamEnd::stopped;
  // The stop flag is tested before the stall, so a transfer that was both is reported as
  // cancelled.
  if (rc == CURLE_ABORTED_BY_CALLBACK && options.stop && options.stop->load(std::memory_order_relaxed))
    return std::unexpected(cancelled_error("request cancelled"));
  if (rc == CURLE_ABORTED_BY_CALLBACK && st.stalled) {
    RequestError e = plain_error(fmt::format("no data received for {} ms", options.stall_timeout->count()));
    e.timed_out = true;
    return std::unexpected(std::move(e));
  }
  if (rc != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    std::string detail = error_text[0] ? fmt::format("{} ({})", error_text, curl_easy_strerror(rc))
                                       : std::string(curl_easy_strerror(rc));
    // A status other than 0 means that an answer had begun, so a broken connection is then not
    // counted as a failure while sending.
    return std::unexpected(classify_curl_failure(rc, connect_time > 0, status != 0, std::move(detail)));
  }
  if (!st.head_delivered) {
    // A response without a final head (should not happen once curl succeeded).
    return std::unexpected(plain_error("the response had no status"));
  }
  // Says that the whole answer arrived, not that the server agreed: a 404 ends here too, and the
  // handler has to judge the status from the head.
  return StreamEnd::complete;
}

}  // namespace vellacor::network
