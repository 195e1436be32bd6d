/*
 * Runs a small scripted HTTP server on its own thread so that client code can be tested over real
 * sockets. The constructor binds and listens before the thread starts; the thread then takes one
 * connection at a time, parses one request, asks the handler for a reply, records the request and
 * plays the reply. The recorded requests and the count of departed clients are shared with the
 * test thread under one mutex, and a condition variable announces changes. An eventfd wakes the
 * waits in poll so that the destructor can join the thread.
 */
#include "utils/network/testing/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vellacor::network::test_support {

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a holds. The
// casts are needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns a bound socket that is not yet listening, with its port in host byte order. The caller
// owns the descriptor. The server goes on to listen on it, while RefusingPort leaves it as it is
// so that connections are refused.
std::pair<int, std::uint16_t> bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; getsockname below reads back the one it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

// Waits until `fd` is readable or the stop event fires; false on stop.
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The stop event is tested first, so shut-down wins even when data is waiting as well.
    if (fds[1].revents) return false;
    // Any event counts, a hang-up or an error included; the recv or accept that follows then
    // reports what happened.
    if (fds[0].revents) return true;
  }
}

// Returns quietly when the client has gone, which is a normal outcome in these tests. MSG_NOSIGNAL
// keeps a write to a closed connection from ending the process with SIGPIPE.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // send may take only part of the data: if 4000 of 10000 bytes went out, the loop continues
    // with the remaining 6000.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> CapturedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Counts repeated headers, which header() hides by returning the first one.
std::size_t CapturedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

std::vector<std::string> CapturedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

ScriptedReply ScriptedReply::json(std::uint16_t status, std::string body, std::string reason) {
  ScriptedReply r;
  r.status = status;
  // An empty reason becomes the placeholder word "Status", so the status line always has a phrase.
  r.reason = reason.empty() ? "Status" : std::move(reason);
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::raw(std::string bytes) {
  ScriptedReply r;
  r.kind = Kind::raw;
  r.raw_bytes = std::move(bytes);
  return r;
}

ScriptedReply ScriptedReply::hang() {
  ScriptedReply r;
  r.kind = Kind::hang;
  return r;
}

ScriptedReply ScriptedReply::close() {
  ScriptedReply r;
  r.kind = Kind::close;
  return r;
}

ScriptedReply ScriptedReply::stream(std::function<void(const Send&)> writer) {
  ScriptedReply r;
  r.kind = Kind::stream;
  r.writer = std::move(writer);
  return r;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  auto [fd, port] = bind_loopback();
  listen_fd_ = fd;
  port_ = port;
  if (::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("listen failed");
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because serve() uses the handler and both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The order matters: signal, join, then close. Closing first would leave the thread polling
  // descriptors that are no longer valid.
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string LoopbackHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<CapturedRequest> LoopbackHttpServer::requests() const {
  // Returns a copy made under the lock, so the caller can read it while the server thread adds
  // more.
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LoopbackHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so requests that arrived before the call count too.
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

bool LoopbackHttpServer::wait_for_client_gone(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return clients_gone_ > 0; });
}

void LoopbackHttpServer::serve() {
  while (wait_readable(listen_fd_, stop_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Runs on this same thread, so a held or slow connection delays the next one.
    handle_connection(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::handle_connection(int fd) {
  std::string buffer;
  char chunk[4096];
  auto read_more = [&]() -> bool {
    if (!wait_readable(fd, stop_fd_)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };

  std::size_t head_end;
  // The whole buffer is searched again after each read, since the blank line may be split between
  // two reads. If the client leaves before it arrives, nothing is recorded.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return;

  CapturedRequest req;
  std::string_view head(buffer.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // The target lies between the first and the last space. In "POST /v1/chat HTTP/1.1" these are at
  // 4 and 13, so the target is the 8 characters from position 5.
  auto sp2 = request_line.rfind(' ');
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    // A line without a colon is left out of headers but still appears in raw.
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    // Without this header the length stays 0 and the body is taken as empty.
    if (iequals(name, "Content-Length")) content_length = std::stoul(value);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // Skips the four bytes of the blank-line marker.
  std::size_t body_start = head_end + 4;
  while (buffer.size() < body_start + content_length)
    if (!read_more()) return;
  req.body = buffer.substr(body_start, content_length);
  req.raw = buffer.substr(0, body_start + content_length);

  // The handler runs on the server thread, without the lock and before the request is recorded.
  // Once wait_for_requests sees a request, its handler has returned, but the reply may still be on
  // its way.
  ScriptedReply reply = handler_(req);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(req));
  }
  changed_.notify_all();

  switch (reply.kind) {
    case ScriptedReply::Kind::respond: {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
      // The length is computed from the body, so a scripted reply of this kind is always
      // consistent; a wrong length needs a raw or stream reply.
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      out += reply.body;
      write_all(fd, out);
      ::shutdown(fd, SHUT_WR);
      break;
    }
    case ScriptedReply::Kind::raw:
      write_all(fd, reply.raw_bytes);
      ::shutdown(fd, SHUT_WR);
      break;
    case ScriptedReply::Kind::hang: {
      // Hold the connection until the client leaves (or the server stops).
      while (wait_readable(fd, stop_fd_)) {
        // Bytes the client still sends are read and dropped. Only end of stream or an error counts
        // as the client leaving; a server stop ends the loop without counting.
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          {
            std::lock_guard lock(mutex_);
            ++clients_gone_;
          }
          changed_.notify_all();
          break;
        }
      }
      break;
    }
    case ScriptedReply::Kind::close:
      break;
    case ScriptedReply::Kind::stream:
      // The writer gets a send function that reports failure, so a long stream can stop once the
      // client has gone.
      reply.writer([fd](std::string_view bytes) {
        while (!bytes.empty()) {
          ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      });
      ::shutdown(fd, SHUT_WR);
      break;
  }
}

RefusingPort::RefusingPort() {
  auto [fd, port] = bind_loopback();
  fd_ = fd;
  port_ = port;
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vellacor::network::test_support
