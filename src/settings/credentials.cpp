/*
 * Keeps API keys behind one interface in two ways: in the Secret Service through libsecret's
 * blocking calls, and in a map guarded by a mutex. The libsecret calls share one schema and the
 * attributes application and provider: store writes both, load_all searches by application alone
 * to get all providers at once, and remove matches on both. A GError never leaves this code;
 * error_text turns it into the returned text and frees it.
 */
#include "settings/credentials.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace vellacor::settings {
namespace {

const SecretSchema* api_key_schema() {
  // Static because callers keep only the pointer. The schema name and attribute names are what
  // items are found by, so changing one leaves keys already stored out of reach. The null row ends
  // the attribute list.
  static const SecretSchema schema = {
      "com.vellacor.app.ApiKey",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Takes the error over; its message comes from D-Bus or the keyring, never
// from the secret.
std::string error_text(GError* error, std::string_view what) {
  // A null error is allowed: store can be refused without one, which reads "Secret Service refused
  // the key: unknown error".
  std::string out = fmt::format("{}: {}", what, error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string application) : application_(std::move(application)) {}

  std::expected<std::map<std::string, std::string>, std::string> load_all() override {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(
        api_key_schema(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error, "application", application_.c_str(), nullptr);
    // No match is not an error: items is then null, the loop does not run and the result is an
    // empty map.
    if (error) return std::unexpected(error_text(error, "Secret Service search failed"));
    std::map<std::string, std::string> out;
    std::string failure;
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretRetrievable*>(l->data);
      // This reference is ours until the unref below; provider points into the table, so it is
      // used before that.
      GHashTable* attributes = secret_retrievable_get_attributes(item);
      const char* provider =
          attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, "provider")) : nullptr;
      GError* value_error = nullptr;
      SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &value_error);
      if (value_error) {
        // The loop goes on after a failure so that the remaining references are still released.
        // One unreadable item fails the whole load, and the last failure is the one reported.
        failure = error_text(value_error, "Secret Service item could not be read");
      } else if (provider && value) {
        const char* text = secret_value_get_text(value);
        if (text) out[provider] = text;
      }
      if (value) secret_value_unref(value);
      if (attributes) g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    if (!failure.empty()) return std::unexpected(failure);
    return out;
  }

  std::expected<void, std::string> store(std::string_view provider_id, std::string_view key) override {
    // libsecret takes C strings, and a string_view need not end in a null byte.
    std::string provider(provider_id);
    std::string secret(key);
    std::string label = fmt::format("Vellacor API key ({})", provider);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "application", application_.c_str(),
                                             "provider", provider.c_str(), nullptr);
    if (error || !ok) return std::unexpected(error_text(error, "Secret Service refused the key"));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view provider_id) override {
    std::string provider(provider_id);
    GError* error = nullptr;
    // The returned flag is ignored because it is also false when nothing matched; only an error
    // counts as failure.
    secret_password_clear_sync(api_key_schema(), nullptr, &error, "application", application_.c_str(), "provider",
                               provider.c_str(), nullptr);
    if (error) return std::unexpected(error_text(error, "Secret Service could not remove the key"));
    return {};
  }

 private:
  std::string application_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store(std::string application) {
  return std::make_shared<SecretServiceStore>(std::move(application));
}

std::expected<std::map<std::string, std::string>, std::string> MemoryCredentialStore::load_all() {
  std::lock_guard lock(mutex_);
  return std::map<std::string, std::string>(keys_.begin(), keys_.end());
}

std::expected<void, std::string> MemoryCredentialStore::store(std::string_view provider_id, std::string_view key) {
  std::lock_guard lock(mutex_);
  keys_.insert_or_assign(std::string(provider_id), std::string(key));
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(std::string_view provider_id) {
  std::lock_guard lock(mutex_);
  if (auto it = keys_.find(provider_id); it != keys_.end()) keys_.erase(it);
  return {};
}

}  // namespace vellacor::settings
