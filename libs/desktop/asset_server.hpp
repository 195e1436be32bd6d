#pragma once
// The web view's media player loads only web addresses, not the application's
// own schemes: recordings reach <audio> and <video> through this loopback
// HTTP server instead, with the same scope check and byte ranges as the
// asset scheme. It listens on 127.0.0.1 only, and every window has its own
// unguessable path prefix, so a request names the window it comes from and no
// other program on the machine can make the server read a file.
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

  static Expected<std::unique_ptr<AssetServer>> start(Allowed allowed);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // "http://127.0.0.1:<port>/<window token>": a file's URL is this, "/" and
  // the percent-encoded path.
  std::string base_for(const std::string& label);
  // "http://127.0.0.1:<port>", for the media sources of the page policy.
  std::string origin() const;

 private:
  struct State;
  explicit AssetServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The policy with `source` added to one directive (created when missing).
std::string add_policy_source(std::string_view policy, std::string_view directive, std::string_view source);

}  // namespace vellacor::desktop
