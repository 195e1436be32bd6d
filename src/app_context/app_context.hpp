#pragma once
// The application configuration compiled into the executable: identity,
// security policy, asset scope, build and packaging details, the plug-in
// settings (deep-link scheme, updater endpoint and key) and the embedded
// pages. Built once at start-up; nothing in it is read from disk, the
// environment or the settings, and nothing changes afterwards.
#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_context/acl.hpp"
#include "desktop/access.hpp"
#include "desktop/page_server.hpp"
#include "desktop/page_store.hpp"

namespace vellacor::app_context {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none
  bool operator==(const Version&) const = default;
};
// Semantic version text ("1.2.3", "1.2.3-rc.1+abc").
std::expected<Version, std::string> parse_version(std::string_view text);
// Semantic-version precedence (build metadata ignored).
std::strong_ordering compare_versions(const Version& a, const Version& b);

// Which local files the pages may load through the asset scheme. Patterns
// start with a variable ($HOME, $APPDATA) or are absolute; "**" spans
// directories, "*" stays within one name, and neither matches a hidden name.
using FileScope = desktop::PathScope;

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct Security {
  std::string content_security_policy;  // one policy text
  FileScope asset_scope;
  bool freeze_prototype = false;
  bool rewrite_page_policy = true;  // nonces and hashes added per served page
  bool global_page_api = false;
  bool transparent_panels = true;
};

struct Build {
  std::string pages_directory;  // relative to the configuration's folder
  std::string dev_server_url;
};

struct Packaging {
  std::vector<std::string> icons;
};

struct AppConfiguration {
  Identity identity;
  Security security;
  Build build;
  Packaging packaging;
  std::map<std::string, nlohmann::json> plugins;  // plug-in name -> its settings
};

struct PackageDetails {
  std::string name;
  Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct ApplicationContext {
  AppConfiguration configuration;
  desktop::EmbeddedPageStore page_store;
  // 32 x 32 RGBA pixels, rows top to bottom (static data): the icon of every
  // window that sets none.
  std::span<const std::uint8_t> default_window_icon;
  PackageDetails package;
  ManifestCatalogue manifests;
  desktop::AccessTable access_table;
};

ApplicationContext build_application_context();

// The updater's plug-in settings alone (the same values the context carries).
struct UpdaterSettings {
  std::string endpoint;  // the manifest's URL; empty when the build names no update host
  std::string pubkey;    // base64 of the minisign public key file
};
UpdaterSettings updater_settings();

// The page server the GTK backend answers the page scheme with.
std::shared_ptr<const desktop::PageServer> make_page_server(const ApplicationContext& context);

}  // namespace vellacor::app_context
