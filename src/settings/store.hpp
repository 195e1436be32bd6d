#pragma once
// The settings store: settings_store.json in the application data directory,
// one key "settings" holding the whole record in its store form. Settings are
// never cached by callers: read a fresh record with get_settings() (a copy)
// or current_settings() (shared, read-only), and change settings only
// through update_settings(fn), which holds the one store mutex from the read
// to the write so that concurrent changes cannot lose each other. The store
// keeps the record it last read until the next change. Saving is delayed and atomic; flush_settings() writes a pending
// change at once (orderly exit, SIGTERM/SIGINT).
//
// API keys: a record carries them in post_process_api_keys, but the file
// never does; they rest in the CredentialStore. When none answers, a changed
// key is kept in memory for this run only and the write reports it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "settings/app_settings.hpp"
#include "settings/credentials.hpp"

namespace vellacor::settings {

// Outcome of a write, for the few callers that report to the user.
struct WriteReport {
  bool written = false;             // the record replaced the stored one
  bool api_keys_persisted = true;   // false: a changed API key lives in memory for this run only
  // Why the record will not reach the disk (the store file could not be
  // read nor set aside, so this run must not overwrite it; or the record
  // would not read back and was refused); empty when it will.
  std::string not_saved;
};

// What a command answers when a write will not be saved, or nothing when it will.
std::optional<std::string> write_failure(const WriteReport& report);

// What a command answers when WriteReport::api_keys_persisted is false.
inline constexpr std::string_view kApiKeyNotPersistedError =
    "The API key could not be saved permanently because no system keyring (Secret Service) is available; "
    "it will be used until Vellacor quits.";

class SettingsStore {
 public:
  struct Options {
    std::chrono::milliseconds save_delay{100};
    // Null: there is nowhere to keep API keys beyond this run.
    std::shared_ptr<CredentialStore> credentials;
  };

  // The store file `settings_store.json` inside `dir`. The file is read here
  // (a file that is not valid JSON, or whose record cannot be read, is first
  // copied aside as a dated backup); the directory is created at the first
  // save.
  SettingsStore(std::filesystem::path dir, Options options);
  ~SettingsStore();  // saves what is pending
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The store for the application data directory with the Secret Service.
  static std::shared_ptr<SettingsStore> open_default();

  const std::filesystem::path& file() const;

  // A complete record: the defaults when nothing (readable) is stored, the
  // built-in providers merged in; writes back the first defaults and merges.
  AppSettings get();
  // The same record, shared and never changed: what get() would copy. For
  // readers on a hurried path (a key press), whose cost must not grow with
  // the user's lists. A later change of the settings makes a new record;
  // this one stays as it was.
  std::shared_ptr<const AppSettings> current();
  // Replaces the stored record.
  WriteReport write(AppSettings settings);
  // get(), fn, write() under the store mutex; fn returns true to write. Keep
  // fn short and never wait in it for another thread (that thread may be
  // waiting for the settings). A nested call of the store from fn does not
  // deadlock, but the outer write replaces whatever the inner one wrote.
  WriteReport update(const std::function<bool(AppSettings&)>& fn);
  // get() for the shortcut layer's registration: logs what it found and adds
  // the default bindings the record lacks.
  AppSettings load_or_create();

  // Writes a pending change to the disk now.
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- the process-wide store ---------------------------------------------------

// The installed store; opens the default one on first use.
std::shared_ptr<SettingsStore> settings_store();
// Installs `store` as the process-wide one (null: back to the default on
// next use) and returns the previous one. Installing also arranges a flush at
// normal process exit.
std::shared_ptr<SettingsStore> install_settings_store(std::shared_ptr<SettingsStore> store);

AppSettings get_settings();
// The process-wide store's current() record.
std::shared_ptr<const AppSettings> current_settings();
WriteReport write_settings(AppSettings settings);
AppSettings load_or_create_app_settings();
// Saves a pending change of the process-wide store at once; safe from any
// thread (not from inside a signal handler: call it from the thread that
// handles the signal).
void flush_settings();

// Read-change-write under the store mutex: fn(AppSettings&) returns void, or
// bool to say whether to write.
template <typename F>
WriteReport update_settings(F&& fn) {
  using R = std::invoke_result_t<F&, AppSettings&>;
  return settings_store()->update([&fn](AppSettings& s) -> bool {
    if constexpr (std::is_void_v<R>) {
      fn(s);
      return true;
    } else {
      return static_cast<bool>(fn(s));
    }
  });
}

// Brings the provider list and the per-provider maps in line with the
// built-in providers; true when it changed anything.
bool ensure_post_process_defaults(AppSettings& settings);

}  // namespace vellacor::settings
