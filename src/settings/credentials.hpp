#pragma once
// Where the language-model API keys rest: the system's credential store, one
// entry per provider id, never the settings file. Error texts never contain
// a key.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vellacor::settings {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Every stored key by provider id; fails when the service cannot be reached.
  virtual std::expected<std::map<std::string, std::string>, std::string> load_all() = 0;
  virtual std::expected<void, std::string> store(std::string_view provider_id, std::string_view key) = 0;
  // Removing a key that is not stored succeeds.
  virtual std::expected<void, std::string> remove(std::string_view provider_id) = 0;
};

// The Secret Service (gnome-keyring, KWallet...) through libsecret. Items carry
// the attributes application=<application> and provider=<provider id>, so a
// test can use an application value of its own.
std::shared_ptr<CredentialStore> make_secret_service_credential_store(std::string application);

// Keeps keys in this process only; for tests of other modules.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::map<std::string, std::string>, std::string> load_all() override;
  std::expected<void, std::string> store(std::string_view provider_id, std::string_view key) override;
  std::expected<void, std::string> remove(std::string_view provider_id) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace vellacor::settings
