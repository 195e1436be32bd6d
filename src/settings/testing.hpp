#pragma once
// For tests of any module: a settings store in a fresh temporary directory,
// installed as the process-wide store while the object lives.
//
//   vellacor::settings::test_support::ScopedSettingsStore settings;
//   vellacor::settings::update_settings([](auto& s) { s.push_to_talk = true; });
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "settings/store.hpp"

namespace vellacor::settings::test_support {

class ScopedSettingsStore {
 public:
  // API keys go to an in-memory credential store unless `credentials` says
  // otherwise; pass a null one to test the path without any keyring.
  explicit ScopedSettingsStore(std::shared_ptr<CredentialStore> credentials =
                                   std::make_shared<MemoryCredentialStore>(),
                               std::chrono::milliseconds save_delay = std::chrono::milliseconds(20)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellacor-settings-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    store_ = std::make_shared<SettingsStore>(
        dir_, SettingsStore::Options{.save_delay = save_delay, .credentials = std::move(credentials)});
    previous_ = install_settings_store(store_);
  }
  ~ScopedSettingsStore() {
    install_settings_store(std::move(previous_));
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedSettingsStore(const ScopedSettingsStore&) = delete;
  ScopedSettingsStore& operator=(const ScopedSettingsStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  SettingsStore& store() const { return *store_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<SettingsStore> previous_;
};

}  // namespace vellacor::settings::test_support
