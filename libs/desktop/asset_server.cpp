#include "desktop/asset_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/message.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/entropy.hpp"
#include "core/log.hpp"
#include "desktop/asset.hpp"

namespace vellacor::desktop {

namespace asio = boost::asio;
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

struct AssetServer::State {
  Allowed allowed;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex mutex;
  std::map<std::string, std::string> token_of;  // label -> token
  std::map<std::string, std::string> label_of;  // token -> label

  std::optional<std::string> label_for(const std::string& token) {
    std::lock_guard lock(mutex);
    auto it = label_of.find(token);
    if (it == label_of.end()) return std::nullopt;
    return it->second;
  }

  static void write_head(tcp::socket& s, int status, const std::string& type, std::uint64_t length,
                         const std::vector<std::pair<std::string, std::string>>& headers, bool keep_alive,
                         boost::system::error_code& ec) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n",
                                   status, reason(status), type, length);
    for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    asio::write(s, asio::buffer(head), ec);
  }

  // One request; false when the connection is to end.
  bool respond(tcp::socket& s, const http::request<http::empty_body>& req) {
    boost::system::error_code ec;
    const bool keep = req.keep_alive();
    auto plain = [&](int status) {
      write_head(s, status, "text/plain", 0, {}, keep, ec);
      return keep && !ec;
    };
    if (req.method() != http::verb::get && req.method() != http::verb::head) return plain(405);
    std::string_view target(req.target().data(), req.target().size());
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (!target.starts_with('/')) return plain(404);
    auto slash = target.find('/', 1);
    if (slash == std::string_view::npos) return plain(404);
    auto label = label_for(std::string(target.substr(1, slash - 1)));
    if (!label) return plain(404);
    auto path = asset_file_path(target.substr(slash));
    if (!path || !allowed(*label, *path)) {
      log::warn(kTarget, "Refused an asset request of window {} outside its scope", *label);
      return plain(403);
    }
    std::error_code fec;
    const auto resolved = std::filesystem::weakly_canonical(*path, fec);
    const auto size = fec ? 0 : std::filesystem::file_size(resolved, fec);
    if (fec || !std::filesystem::is_regular_file(resolved)) return plain(404);
    std::optional<std::string_view> range;
    if (auto it = req.find(http::field::range); it != req.end()) range = std::string_view(it->value().data(), it->value().size());
    AssetPlan plan = plan_asset_response(resolved, size, range);
    log::debug(kTarget, "Asset request of window {}: {} ({} bytes from {} of {})", *label, plan.status, plan.length,
               plan.offset, size);
    if (plan.status == 416) {
      write_head(s, 416, "text/plain", 0, plan.headers, keep, ec);
      return keep && !ec;
    }
    std::ifstream in(resolved, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(plan.offset))) return plain(404);
    write_head(s, plan.status, plan.content_type, plan.length, plan.headers, keep, ec);
    if (ec) return false;
    if (req.method() == http::verb::head) return keep;
    std::vector<char> chunk(64 * 1024);
    for (std::uint64_t left = plan.length; left > 0;) {
      auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
      in.read(chunk.data(), want);
      auto got = in.gcount();
      if (got <= 0) return false;  // the file shrank: the length sent can no longer be kept
      asio::write(s, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), ec);
      if (ec) return false;
      left -= static_cast<std::uint64_t>(got);
    }
    return keep;
  }

  void serve(tcp::socket s) {
    // An idle connection ends after a while rather than holding its thread.
    timeval tv{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::empty_body> req;
      boost::system::error_code ec;
      http::read(s, buf, req, ec);
      if (ec || stopping) break;
      if (!respond(s, req)) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

AssetServer::AssetServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Expected<std::unique_ptr<AssetServer>> AssetServer::start(Allowed allowed) {
  auto st = std::make_shared<State>();
  st->allowed = std::move(allowed);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("the media file server cannot listen: {}", ec.message()));
  st->port = st->acceptor.local_endpoint().port();
  st->accept_thread = std::thread([st] {
    for (;;) {
      tcp::socket s(st->io);
      boost::system::error_code aec;
      st->acceptor.accept(s, aec);
      if (st->stopping) return;
      if (aec) continue;
      std::thread([st, s = std::move(s)]() mutable { st->serve(std::move(s)); }).detach();
    }
  });
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(st)));
}

AssetServer::~AssetServer() {
  state_->stopping = true;
  // Wakes the blocking accept with a connection of our own.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), state_->port), ec);
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  state_->acceptor.close(ec);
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
