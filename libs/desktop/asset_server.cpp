#include "desktop/asset_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/entropy.hpp"
#include "core/log.hpp"
#include "desktop/asset.hpp"

namespace vellacor::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "vellacor_app_lib::desktop::assets";

std::string random_token() { return core::random_hex(16); }

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Range Not Satisfiable";
  }
}
}  // namespace

namespace {
class Connection;
}

struct AssetServer::State {
  Allowed allowed;
  Limits limits;
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  std::atomic<bool> told_full{false};
  // The connections held, in the order they came (the acceptor's and the
  // connections' strands use it).
  std::mutex connections_mutex;
  std::uint64_t next_connection = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> held;
  std::mutex mutex;
  std::map<std::string, std::string> token_of;  // label -> token
  std::map<std::string, std::string> label_of;  // token -> label
  std::vector<std::thread> threads;
  // Last, so that connections still queued when it goes find the rest alive.
  asio::io_context io;
  tcp::acceptor acceptor{io};

  std::optional<std::string> label_for(std::string_view token) {
    std::lock_guard lock(mutex);
    auto it = label_of.find(std::string(token));
    if (it == label_of.end()) return std::nullopt;
    return it->second;
  }

  void accept();
  // Makes room for one more connection among those held now; false when
  // every one is busy answering.
  bool make_room(const std::vector<std::shared_ptr<Connection>>& connections);
};

namespace {

// One connection: its steps run one after another on its strand, each with a
// deadline, so that no client holds a thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Waiting: for a request, or in the middle of reading one. Known: waiting
  // for the next request on a connection that named a window before.
  enum Phase { waiting, waiting_known, answering, evicted };

  Connection(AssetServer::State& st, tcp::socket socket, std::uint64_t id)
      : st_(st), stream_(std::move(socket)), id_(id) {}
  ~Connection() {
    --st_.open;
    std::lock_guard lock(st_.connections_mutex);
    st_.held.erase(id_);
  }

  Phase phase() const { return phase_.load(); }

  // Closes the connection if it only waits for a request (any thread).
  bool evict(Phase from) {
    if (!phase_.compare_exchange_strong(from, evicted)) return false;
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    return true;
  }

  void read_request() {
    // Evicted meanwhile: its close is on the way.
    Phase was = phase_.load();
    if (was == evicted || !phase_.compare_exchange_strong(was, named_window_ ? waiting_known : waiting)) return close();
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    stream_.expires_after(st_.limits.request_timeout);
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec || self->st_.stopping) return self->close();
      Phase from = self->phase_.load();
      if (from == evicted || !self->phase_.compare_exchange_strong(from, answering)) return self->close();
      self->respond(self->parser_->get());
    });
  }

 private:
  void close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void send_head(int status, const std::string& type, std::uint64_t length,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    head_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n", status,
                        reason(status), type, length);
    for (const auto& [k, v] : headers) head_ += fmt::format("{}: {}\r\n", k, v);
    head_ += keep_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    stream_.expires_after(st_.limits.write_timeout);
    asio::async_write(stream_, asio::buffer(head_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->send_body();
    });
  }

  void plain(int status) {
    left_ = 0;
    send_head(status, "text/plain", 0, {});
  }

  void respond(const http::request<http::empty_body>& req) {
    keep_ = req.keep_alive();
    head_only_ = req.method() == http::verb::head;
    left_ = 0;
    // The window prefix first: a request that names no window is answered
    // and its connection ends, before anything looks at a file.
    std::string_view target(req.target().data(), req.target().size());
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    const auto slash = target.starts_with('/') ? target.find('/', 1) : std::string_view::npos;
    auto label = slash == std::string_view::npos ? std::nullopt : st_.label_for(target.substr(1, slash - 1));
    if (!label) {
      keep_ = false;
      return plain(404);
    }
    named_window_ = true;
    if (req.method() != http::verb::get && req.method() != http::verb::head) return plain(405);
    auto path = asset_file_path(target.substr(slash));
    if (!path || !st_.allowed(*label, *path)) {
      log::warn(kTarget, "Refused an asset request of window {} outside its scope", *label);
      return plain(403);
    }
    std::error_code fec;
    const auto resolved = std::filesystem::weakly_canonical(*path, fec);
    const auto size = fec ? 0 : std::filesystem::file_size(resolved, fec);
    if (fec || !std::filesystem::is_regular_file(resolved)) return plain(404);
    std::optional<std::string_view> range;
    if (auto it = req.find(http::field::range); it != req.end())
      range = std::string_view(it->value().data(), it->value().size());
    AssetPlan plan = plan_asset_response(resolved, size, range);
    log::debug(kTarget, "Asset request of window {}: {} ({} bytes from {} of {})", *label, plan.status, plan.length,
               plan.offset, size);
    if (plan.status == 416) return send_head(416, "text/plain", 0, plan.headers);
    in_ = std::ifstream(resolved, std::ios::binary);
    if (!in_ || !in_.seekg(static_cast<std::streamoff>(plan.offset))) return plain(404);
    left_ = head_only_ ? 0 : plan.length;
    send_head(plan.status, plan.content_type, plan.length, plan.headers);
  }

  void send_body() {
    if (left_ == 0) {
      in_ = std::ifstream();
      if (keep_ && !st_.stopping) return read_request();
      return close();
    }
    chunk_.resize(64 * 1024);
    auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left_, chunk_.size()));
    in_.read(chunk_.data(), want);
    auto got = in_.gcount();
    if (got <= 0) return close();  // the file shrank: the length sent can no longer be kept
    left_ -= static_cast<std::uint64_t>(got);
    stream_.expires_after(st_.limits.write_timeout);
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(got)),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec || self->st_.stopping) return self->close();
                        self->send_body();
                      });
  }

  AssetServer::State& st_;
  beast::tcp_stream stream_;
  const std::uint64_t id_;
  std::atomic<Phase> phase_{waiting};
  bool named_window_ = false;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string head_;
  std::ifstream in_;
  std::vector<char> chunk_;
  std::uint64_t left_ = 0;
  bool keep_ = false;
  bool head_only_ = false;
};

}  // namespace

// At the cap, a connection that only waits goes, the oldest first, before a
// new one is turned away: idle connections of another program must not keep
// a window's player out. One that never named a window goes before one that
// did (a window's player keeps its connection open for the next request).
bool AssetServer::State::make_room(const std::vector<std::shared_ptr<Connection>>& connections) {
  const auto counted = std::count_if(connections.begin(), connections.end(),
                                     [](const auto& c) { return c->phase() != Connection::evicted; });
  if (static_cast<std::size_t>(counted) < limits.max_connections) return true;
  if (!told_full.exchange(true))
    log::warn(kTarget, "The media file server is at its {} connections: closing idle ones, else new ones",
              limits.max_connections);
  for (auto phase : {Connection::waiting, Connection::waiting_known})
    for (const auto& c : connections)
      if (c->evict(phase)) return true;
  return false;
}

void AssetServer::State::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      std::shared_ptr<Connection> connection;
      // Outlives the lock: the last hold on a connection that ended meanwhile
      // may go here, and its destructor takes the lock.
      std::vector<std::shared_ptr<Connection>> connections;
      {
        std::lock_guard lock(connections_mutex);
        for (const auto& [id, weak] : held)
          if (auto c = weak.lock()) connections.push_back(std::move(c));
        if (make_room(connections)) {
          if (connections.size() < limits.max_connections) told_full = false;
          const auto id = next_connection++;
          connection = std::make_shared<Connection>(*this, std::move(socket), id);
          held.emplace(id, connection);
          ++open;
        }
      }
      if (connection) {
        connection->read_request();
      } else {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
    }
    accept();
  });
}

AssetServer::AssetServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Expected<std::unique_ptr<AssetServer>> AssetServer::start(Allowed allowed, Limits limits) {
  auto st = std::make_shared<State>();
  st->allowed = std::move(allowed);
  st->limits = limits;
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("the media file server cannot listen: {}", ec.message()));
  st->port = st->acceptor.local_endpoint().port();
  st->accept();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, limits.threads); ++i) {
    try {
      st->threads.emplace_back([raw = st.get()] { raw->io.run(); });
    } catch (const std::system_error& e) {
      // At the task limit: serve with the threads there are, or not at all.
      if (st->threads.empty()) return std::unexpected(fmt::format("the media file server cannot start: {}", e.what()));
      break;
    }
  }
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(st)));
}

AssetServer::~AssetServer() {
  state_->stopping = true;
  state_->io.stop();
  for (auto& t : state_->threads)
    if (t.joinable()) t.join();
}

std::string AssetServer::base_for(const std::string& label) {
  std::lock_guard lock(state_->mutex);
  auto& token = state_->token_of[label];
  if (token.empty()) {
    token = random_token();
    state_->label_of[token] = label;
  }
  return fmt::format("{}/{}", origin(), token);
}

std::string AssetServer::origin() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

std::size_t AssetServer::connections() const { return state_->open.load(); }

std::string add_policy_source(std::string_view policy, std::string_view directive, std::string_view source) {
  std::string out;
  bool added = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    std::string_view part = policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view trimmed = part;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    if (!added && (trimmed == directive || trimmed.starts_with(std::string(directive) + " "))) {
      out += std::string(part);
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += " ";
      out += source;
      added = true;
    } else {
      out += std::string(part);
    }
    if (end == std::string_view::npos) break;
    out += ';';
    start = end + 1;
  }
  if (!added) {
    while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
    out += fmt::format("{}{} {}", out.empty() ? "" : "; ", directive, source);
  }
  return out;
}

}  // namespace vellacor::desktop
