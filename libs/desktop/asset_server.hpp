#pragma once
// The web view's media player loads only web addresses, not the application's
// own schemes: recordings reach <audio> and <video> through this loopback
// HTTP server instead, with the same scope check and byte ranges as the
// asset scheme. It listens on 127.0.0.1 only, and every window has its own
// unguessable path prefix, so a request names the window it comes from and no
// other program on the machine can make the server read a file. Any local
// user can still connect, so what a connection may hold is bounded: a few
// threads serve every connection, connections are capped (at the cap, one
// that only waits for a request is closed to make room for a new one, so that
// idle connections of another program cannot keep a window's player out; a
// new one is closed at once only while every one held is answering), and a
// client that sends no request in time, trickles its header or stops reading
// an answer is dropped.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/types.hpp"

namespace vellacor::desktop {

class AssetServer {
 public:
  // Whether window `label` may load the file.
  using Allowed = std::function<bool(const std::string& label, const std::filesystem::path& path)>;

  struct Limits {
    std::size_t max_connections = 32;  // a player opens a few
    std::size_t threads = 2;
    // From the connection (or the previous answer) to a complete request header.
    std::chrono::milliseconds request_timeout{10'000};
    // For each piece of an answer the client must take.
    std::chrono::milliseconds write_timeout{10'000};
  };

  static Expected<std::unique_ptr<AssetServer>> start(Allowed allowed) { return start(std::move(allowed), Limits{}); }
  static Expected<std::unique_ptr<AssetServer>> start(Allowed allowed, Limits limits);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // "http://127.0.0.1:<port>/<window token>": a file's URL is this, "/" and
  // the percent-encoded path.
  std::string base_for(const std::string& label);
  // "http://127.0.0.1:<port>", for the media sources of the page policy.
  std::string origin() const;
  // Connections open now.
  std::size_t connections() const;

  struct State;  // the server's own

 private:
  explicit AssetServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The policy with `source` added to one directive (created when missing).
std::string add_policy_source(std::string_view policy, std::string_view directive, std::string_view source);

}  // namespace vellacor::desktop
