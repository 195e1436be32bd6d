#pragma once
// The signed updater: reads the update manifest, compares its version with
// the running one, downloads the package for this platform and installs it
// only after its minisign signature has verified with the configured key.
//
// Installing means replacing the running AppImage (the file named by the
// APPIMAGE variable its runtime sets) in one rename. A copy started any other
// way (built from source, installed by a package manager) has nothing this
// program may replace: it can still learn of an update, but installing it
// fails with a text that says so.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellacor::updater {

// The manifest's platform key for this build ("linux-x86_64", "linux-aarch64").
std::string current_platform();

struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::string date;  // as the manifest gives it, may be empty
  std::string body;  // release notes, may be empty
  std::string url;
  std::string signature;
};

// The manifest's update for `platform` when its version is newer than
// `current_version`; nothing when it is not newer.
std::expected<std::optional<UpdateInfo>, std::string> read_manifest(std::string_view text,
                                                                     std::string_view current_version,
                                                                     std::string_view platform);

// https anywhere; plain http only to this machine (tests).
bool is_allowed_update_url(std::string_view url);

// The manifest is small; a larger answer is refused unread.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;

// Whether the verified trusted comment of a package's signature names the
// update offered: a "file:" field with the file name of the package's URL,
// and the version either as a "version:" field or inside that file name
// ("Vellacor_0.2.0_amd64.AppImage"). Fields are separated by white space.
// Without this a validly signed older package could be offered as any version.
std::expected<void, std::string> check_trusted_comment(std::string_view comment, const UpdateInfo& update);

struct UpdaterConfig {
  std::string endpoint;        // the manifest's URL
  std::string public_key;      // minisign public key file text, possibly base64
  std::string current_version;
  std::string platform = current_platform();
  std::chrono::milliseconds manifest_timeout{30'000};
  // A package download that receives nothing for this long fails.
  std::chrono::milliseconds download_stall_timeout{30'000};
};

// What a download reports, in the order it happens.
struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started
  std::uint64_t chunk_length = 0;               // progress
};
using ProgressFn = std::function<void(const DownloadEvent&)>;

// The installed package this process may replace: $APPIMAGE when it names a
// regular file, else nothing.
std::optional<std::filesystem::path> installed_package_from_environment();

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  const UpdaterConfig& config() const { return config_; }

  // Nothing when no newer version is offered (a 204 answer counts as none).
  std::expected<std::optional<UpdateInfo>, std::string> check() const;

  // Downloads the package into a temporary file beside `target`, verifies
  // it and only then renames it over `target`. Nothing is changed on any
  // failure. `stop` (may be null) ends the download early as a failure.
  std::expected<void, std::string> download_and_install(const UpdateInfo& update,
                                                        const std::optional<std::filesystem::path>& target,
                                                        const ProgressFn& progress,
                                                        const std::atomic<bool>* stop = nullptr) const;

 private:
  UpdaterConfig config_;
};

// What a page receives for an update; `installable`: this copy can replace
// itself with it.
nlohmann::json update_to_json(const UpdateInfo& update, bool installable);

}  // namespace vellacor::updater
