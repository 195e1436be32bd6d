#include "utils/network/auth_token.hpp"

#include "desktop/app.hpp"

namespace vellacor::network {

std::optional<std::string> AuthTokenState::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void AuthTokenState::set_token(std::optional<std::string> token) {
  // The old value is destroyed after the lock is released.
  std::unique_lock lock(mutex_);
  token_.swap(token);
  lock.unlock();
}

std::shared_ptr<AuthTokenState> lookup_auth_token_state(const desktop::App& app) {
  return app.try_state<AuthTokenState>();
}

}  // namespace vellacor::network
