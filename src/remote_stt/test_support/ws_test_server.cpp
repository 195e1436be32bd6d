/*
 * Accepts connections on one thread and serves each on a thread of its own. That thread does the
 * TLS handshake if there is one, reads the HTTP upgrade request, and then lets the script with the
 * connection's index drive the socket through Conn. What happens goes into a ConnRecord in the
 * shared State, under its mutex, and each update wakes wait_done. The destructor shuts the sockets
 * down to unblock the threads and joins them before the State goes away.
 */
#include "remote_stt/test_support/ws_test_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace vellacor::remote_stt::test_support {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Other texts and binary messages are skipped here, but read() has already put them in the record.
bool Conn::read_until_text(std::string_view text) {
  for (;;) {
    auto m = read();
    if (m.kind == Message::Kind::text && m.data == text) return true;
    if (m.kind != Message::Kind::text && m.kind != Message::Kind::binary) return false;
  }
}

void Conn::drain() {
  for (;;) {
    auto m = read();
    if (m.kind != Message::Kind::text && m.kind != Message::Kind::binary) return;
  }
}

// The scripts and the TLS context are set before the accept thread starts and only read
// afterwards, so they need no lock. The records, open_fds and stopping are shared between threads
// and belong to the mutex. A connection has the same index in records, open_fds and scripts.
struct WsTestServer::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::vector<Script> scripts;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConnRecord> records;
  std::vector<int> open_fds;  // -1 once closed; guarded so that no reused descriptor is shut down
  std::vector<std::thread> conn_threads;
  std::thread accept_thread;
  bool stopping = false;

  // Runs f on one record with the mutex held, then wakes the waiters. f must not call update or
  // close_socket, since the mutex is not recursive.
  template <class F>
  void update(std::size_t i, F&& f) {
    std::lock_guard lock(mutex);
    f(records[i]);
    changed.notify_all();
  }
};

namespace {

template <class Next>
class ConnImpl final : public Conn {
 public:
  ConnImpl(WsTestServer::State& s, std::size_t index, websocket::stream<Next>& ws)
      : s_(s), index_(index), ws_(ws) {}

  // Reads the upgrade request itself instead of leaving that to the WebSocket stream, so the
  // target and authorization are on record before the script chooses between accept and reject.
  void prepare() {
    if constexpr (!std::is_same_v<Next, tcp::socket>) ws_.next_layer().handshake(ssl::stream_base::server);
    http::read(ws_.next_layer(), buffer_, request_);
    s_.update(index_, [&](ConnRecord& r) {
      r.target = std::string(request_.target());
      if (auto it = request_.find(http::field::authorization); it != request_.end())
        r.authorization = std::string(it->value());
    });
  }

  // Passes the request that prepare() already took off the stream; an accept without it would wait
  // for a second one.
  void accept() override { ws_.accept(request_); }

  void reject(unsigned status) override {
    http::response<http::string_body> res{static_cast<http::status>(status), request_.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused";
    // Fills in Content-Length from the body, here 7 for "refused", so it has to follow the body.
    res.prepare_payload();
    http::write(ws_.next_layer(), res);
  }

  void send_text(std::string_view text) override {
    ws_.text(true);
    ws_.write(net::buffer(text.data(), text.size()));
  }

  // Turns a failed read into a Message instead of an exception, so a script can see how the
  // connection ended and carry on. The end is recorded just like a payload.
  Message read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    Message m;
    if (ec == websocket::error::closed) {
      // A peer that ends TCP without the TLS closing alert gives stream_truncated, which counts as
      // eof just as it would on a plain socket.
      m = {Message::Kind::close, std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
    } else if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      m = {Message::Kind::eof, ec.message()};
    } else if (ec) {
      m = {Message::Kind::error, ec.message()};
    } else {
      m = {ws_.got_text() ? Message::Kind::text : Message::Kind::binary, beast::buffers_to_string(buf.data())};
    }
    s_.update(index_, [&](ConnRecord& r) { r.received.push_back(m); });
    return m;
  }

  // Without a reason the close_reason keeps its default code, none, and the frame goes out with no
  // payload. An empty string still sends the normal code.
  void close(std::optional<std::string> reason) override {
    websocket::close_reason cr;
    if (reason) {
      cr.code = websocket::close_code::normal;
      cr.reason = *reason;
    }
    ws_.close(cr);
  }

  void drop(bool reset) override { close_socket(reset); }

  // Reads below the TLS and WebSocket layers, so pings and close frames from the client get no
  // answer. The loop ends with the first error, which the shutdown in the server's destructor also
  // brings about.
  void hold() override {
    char bytes[512];
    beast::error_code ec;
    while (!ec) beast::get_lowest_layer(ws_).read_some(net::buffer(bytes), ec);
  }

  // Called by drop() and again at the end of run_connection; the second call finds -1 and returns.
  // Closing and marking happen under one lock, so the destructor sees either an open descriptor or
  // -1.
  void close_socket(bool reset) {
    std::lock_guard lock(s_.mutex);
    if (s_.open_fds[index_] < 0) return;
    auto& sock = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    // Lingering for zero seconds makes the close send RST instead of the normal FIN.
    if (reset) sock.set_option(net::socket_base::linger(true, 0), ec);
    sock.close(ec);
    s_.open_fds[index_] = -1;
  }

 private:
  WsTestServer::State& s_;
  std::size_t index_;
  websocket::stream<Next>& ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

// An exception from the handshake, the request or the script ends up in script_error. finished is
// set last, after the socket is closed, so wait_done returns a record that this thread no longer
// changes.
template <class Next>
void run_connection(WsTestServer::State& s, std::size_t index, websocket::stream<Next> ws) {
  ConnImpl<Next> conn(s, index, ws);
  try {
    conn.prepare();
    if (index < s.scripts.size() && s.scripts[index]) s.scripts[index](conn);
  } catch (const std::exception& e) {
    s.update(index, [&](ConnRecord& r) { r.script_error = e.what(); });
  }
  conn.close_socket(false);
  s.update(index, [](ConnRecord& r) { r.finished = true; });
}

}  // namespace

// The socket is already listening when the accept thread starts, so port() and url() give the real
// port, and clients can connect as soon as the constructor returns.
WsTestServer::WsTestServer(std::vector<Script> scripts, std::optional<TlsIdentity> tls)
    : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.scripts = std::move(scripts);
  if (tls) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(net::buffer(tls->cert_pem));
    s.tls->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(net::socket_base::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.accept_thread = std::thread([&s] {
    for (;;) {
      tcp::socket sock(s.io);
      beast::error_code ec;
      s.acceptor.accept(sock, ec);
      // The lock covers the check of stopping and the three lists together, so they grow in step
      // and no connection starts once stopping is set. The first connection gets index 0.
      std::lock_guard lock(s.mutex);
      if (ec || s.stopping) return;
      std::size_t index = s.records.size();
      s.records.emplace_back();
      s.open_fds.push_back(sock.native_handle());
      if (s.tls) {
        s.conn_threads.emplace_back([&s, index, sock = std::move(sock)]() mutable {
          run_connection(s, index, websocket::stream<ssl::stream<tcp::socket>>(std::move(sock), *s.tls));
        });
      } else {
        s.conn_threads.emplace_back([&s, index, sock = std::move(sock)]() mutable {
          run_connection(s, index, websocket::stream<tcp::socket>(std::move(sock)));
        });
      }
    }
  });
}

// The order matters: the accept thread is joined first, so that open_fds and conn_threads stop
// growing before they are walked. The connection threads are joined without the lock, because they
// need it to close their sockets and finish.
WsTestServer::~WsTestServer() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  }
  s.accept_thread.join();
  {
    // Wakes scripts blocked in a read; each thread then closes its own socket.
    std::lock_guard lock(s.mutex);
    for (int fd : s.open_fds)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : s.conn_threads) t.join();
}

std::uint16_t WsTestServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string WsTestServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "wss" : "ws", port(), path);
}

// The wait also covers a connection that has not arrived yet. On a timeout the caller gets a copy
// of what was recorded so far, or an empty record, with script_error replaced by the timeout text.
ConnRecord WsTestServer::wait_done(std::size_t index, std::chrono::milliseconds timeout) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  bool done = s.changed.wait_for(lock, timeout,
                                 [&] { return index < s.records.size() && s.records[index].finished; });
  if (!done) {
    ConnRecord r = index < s.records.size() ? s.records[index] : ConnRecord{};
    r.script_error = "connection " + std::to_string(index) + " did not finish in time";
    return r;
  }
  return s.records[index];
}

std::size_t WsTestServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

}  // namespace vellacor::remote_stt::test_support
