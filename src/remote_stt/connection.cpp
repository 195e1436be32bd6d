/*
 * Runs one WebSocket connection attempt as a chain of asynchronous steps on a strand: resolve, TCP
 * connect, TLS handshake when the endpoint asks for it, then the HTTP upgrade. Each step's handler
 * starts the next or calls fail(), and a single timer spans the chain. The flags finished_ and
 * timed_out_ are shared by the handlers, which rely on the strand instead of a lock. Success moves
 * the stream to the callback; failure closes it and passes a description.
 */
#include "remote_stt/connection.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "core/log.hpp"

namespace vellacor::remote_stt::detail {

namespace {

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::shared_ptr<ssl::context> system_tls_context() {
  // Built on first use and shared from then on. A certificate store that fails to load is only
  // logged, and peer verification stays on regardless.
  static const std::shared_ptr<ssl::context> ctx = [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    if (ec) log::warn(kLogTarget, "Could not load the system certificate store: {}", ec.message());
    c->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

std::string format_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

bool is_stream_end(const beast::error_code& ec) {
  return ec == net::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// Sends no WebSocket close frame. The shutdown error is ignored because the socket may not be
// connected yet.
void close_stream(WsStream& ws) {
  std::visit(
      [](auto& s) {
        auto& tcp_layer = beast::get_lowest_layer(s);
        beast::error_code ignored;
        tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_layer.close();
      },
      ws);
}

std::shared_ptr<WsConnector> WsConnector::start(const Strand& strand, WsEndpoint endpoint,
                                                beast::http::fields headers, std::shared_ptr<ssl::context> tls,
                                                std::chrono::milliseconds limit, Done done) {
  // The object must be owned by a shared_ptr before run() calls shared_from_this(), so the work
  // cannot start in the constructor. Posting also means the callback does not run inside start().
  auto c = std::make_shared<WsConnector>(strand, std::move(endpoint), std::move(headers), std::move(tls), limit,
                                         std::move(done));
  net::post(strand, [c] { c->run(); });
  return c;
}

WsConnector::WsConnector(const Strand& strand, WsEndpoint endpoint, beast::http::fields headers,
                         std::shared_ptr<ssl::context> tls, std::chrono::milliseconds limit, Done done)
    : strand_(strand),
      resolver_(strand_),
      timer_(strand_),
      ep_(std::move(endpoint)),
      headers_(std::move(headers)),
      tls_(tls ? std::move(tls) : system_tls_context()),
      limit_(limit),
      done_(std::move(done)) {
  // The TLS stream is built from *tls_, so tls_ has to be set first; a null context was replaced
  // by the system one above.
  if (ep_.tls)
    ws_ = std::make_unique<WsStream>(std::in_place_type<TlsWs>, strand_, *tls_);
  else
    ws_ = std::make_unique<WsStream>(std::in_place_type<PlainWs>, strand_);
}

void WsConnector::run() {
  if (finished_) return;
  timer_.expires_after(limit_);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_timeout(ec); });
  resolver_.async_resolve(ep_.host, ep_.port,
                          [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                            self->on_resolved(ec, std::move(r));
                          });
}

void WsConnector::cancel() {
  if (finished_) return;
  // Handlers of the aborted operations still arrive; they see finished_ and return. Dropping done_
  // also releases whatever the callback captured.
  finished_ = true;
  done_ = nullptr;
  timer_.cancel();
  resolver_.cancel();
  close_stream(*ws_);
}

void WsConnector::on_timeout(beast::error_code ec) {
  if (ec || finished_) return;
  // Does not report by itself: closing aborts the pending step, whose handler then calls fail()
  // with timed_out_ set, so the callback runs once.
  timed_out_ = true;
  resolver_.cancel();
  close_stream(*ws_);
}

void WsConnector::on_resolved(beast::error_code ec, tcp::resolver::results_type results) {
  if (finished_) return;
  // timed_out_ is tested even without an error, because a step may have succeeded with its handler
  // already queued when the timer fired.
  if (ec || timed_out_) return fail(ec.message());
  with_ws([&](auto& ws) {
    beast::get_lowest_layer(ws).async_connect(
        results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) { self->on_tcp_connected(ec); });
  });
}

void WsConnector::on_tcp_connected(beast::error_code ec) {
  if (finished_) return;
  if (ec || timed_out_) return fail(ec.message());
  if (auto* ws = std::get_if<TlsWs>(ws_.get())) {
    auto& tls = ws->next_layer();
    if (!is_ip_literal(ep_.host) && !SSL_set_tlsext_host_name(tls.native_handle(), ep_.host.c_str()))
      return fail("could not set the TLS server name");
    // Peer and host name are always checked, whatever context was given.
    beast::error_code verify_ec;
    tls.set_verify_mode(ssl::verify_peer, verify_ec);
    if (!verify_ec) tls.set_verify_callback(ssl::host_name_verification(ep_.host), verify_ec);
    if (verify_ec) return fail(verify_ec.message());
    tls.async_handshake(ssl::stream_base::client,
                        [self = shared_from_this()](beast::error_code ec) { self->on_tls_ready(ec); });
    return;
  }
  on_tls_ready({});
}

void WsConnector::on_tls_ready(beast::error_code ec) {
  if (finished_) return;
  if (ec || timed_out_) return fail(ec.message());
  with_ws([&](auto& ws) {
    ws.auto_fragment(false);  // one frame per buffer
    ws.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
      for (const auto& field : headers) req.set(field.name_string(), field.value());
    }));
    ws.async_handshake(response_, ep_.host_header, ep_.target,
                       [self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
  });
}

void WsConnector::on_handshake(beast::error_code ec) {
  if (finished_) return;
  if (ec || timed_out_) {
    // The server answered but refused the upgrade, so its status says more than the error code,
    // for example "HTTP error: 401 Unauthorized".
    if (ec == websocket::error::upgrade_declined && !timed_out_)
      return fail(fmt::format("HTTP error: {} {}", response_.result_int(), std::string(response_.reason())));
    return fail(ec.message());
  }
  // Set before the callback runs: ws_ is null once moved out, and a cancel() made from inside the
  // callback must return before it touches the stream.
  finished_ = true;
  timer_.cancel();
  headers_.clear();  // the bearer header is not kept longer than needed
  auto done = std::move(done_);
  done(std::move(ws_));
}

void WsConnector::fail(std::string description) {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  resolver_.cancel();
  headers_.clear();
  close_stream(*ws_);
  auto done = std::move(done_);
  done(std::unexpected(ConnectFailure{timed_out_, std::move(description)}));
}

}  // namespace vellacor::remote_stt::detail
