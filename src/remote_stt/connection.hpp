#pragma once
// Opening a WebSocket to the remote speech service, shared by every session
// kind: name lookup, TCP, TLS with peer and host-name checks, then the
// upgrade carrying the session's headers, all within one time limit. Which
// URLs may be used at all (plain ws:// only on loopback) is decided by
// ws_endpoint_from_url before a connection is attempted.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "remote_stt/protocol.hpp"

namespace vellacor::remote_stt::detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
using WsStream = std::variant<PlainWs, TlsWs>;

// The client context over the system certificate store, TLS 1.2 at least.
std::shared_ptr<ssl::context> system_tls_context();

// "4s" for whole seconds, "250ms" otherwise.
std::string format_limit(std::chrono::milliseconds limit);

// The peer closed the TCP connection without a WebSocket close frame.
bool is_stream_end(const beast::error_code& ec);

// Shuts the socket under a stream down at once; pending operations fail.
void close_stream(WsStream& ws);

struct ConnectFailure {
  bool timed_out = false;    // the limit passed first
  std::string description;   // the client's own words otherwise
};
using ConnectResult = std::expected<std::unique_ptr<WsStream>, ConnectFailure>;

// One connection attempt. `done` runs on the strand exactly once, unless
// cancel() came first. The stream it hands over sends one frame per write.
// The attempt's pending operations keep it alive; its owner may hold it
// weakly.
class WsConnector : public std::enable_shared_from_this<WsConnector> {
 public:
  using Done = std::function<void(ConnectResult)>;
  static std::shared_ptr<WsConnector> start(const Strand& strand, WsEndpoint endpoint,
                                            beast::http::fields headers, std::shared_ptr<ssl::context> tls,
                                            std::chrono::milliseconds limit, Done done);
  WsConnector(const Strand& strand, WsEndpoint endpoint, beast::http::fields headers,
              std::shared_ptr<ssl::context> tls, std::chrono::milliseconds limit, Done done);
  // Call on the strand.
  void cancel();

 private:
  template <class F>
  decltype(auto) with_ws(F&& f) {
    return std::visit(std::forward<F>(f), *ws_);
  }
  void run();
  void on_timeout(beast::error_code ec);
  void on_resolved(beast::error_code ec, tcp::resolver::results_type results);
  void on_tcp_connected(beast::error_code ec);
  void on_tls_ready(beast::error_code ec);
  void on_handshake(beast::error_code ec);
  void fail(std::string description);

  Strand strand_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  WsEndpoint ep_;
  beast::http::fields headers_;
  std::shared_ptr<ssl::context> tls_;
  std::chrono::milliseconds limit_;
  Done done_;
  std::unique_ptr<WsStream> ws_;
  websocket::response_type response_;
  bool timed_out_ = false;
  bool finished_ = false;
};

}  // namespace vellacor::remote_stt::detail
