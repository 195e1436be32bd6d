#pragma once
// The signed-in user's access token for the remote service. It lives only in
// memory: the front end sets it, remote requests copy it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vellacor::desktop {
class App;
}

namespace vellacor::network {

class AuthTokenState {
 public:
  // A copy of the stored token, or nothing. The lock is held only for the copy.
  std::optional<std::string> token() const;
  // Replaces the stored token; nothing clears it.
  void set_token(std::optional<std::string> token);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

// The state registered at start-up; null before that.
std::shared_ptr<AuthTokenState> lookup_auth_token_state(const desktop::App& app);

}  // namespace vellacor::network
