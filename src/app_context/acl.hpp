#pragma once
// The permission catalogue of the framework's modules and the access table
// resolved from the application's capabilities. Both are generated when the
// program is built from the data in acl/ (manifests, the file-access rule,
// the capabilities); nothing is resolved at run time.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/access.hpp"

namespace vellacor::app_context {

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<desktop::Json>> allow_scope;
  std::optional<std::vector<desktop::Json>> deny_scope;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Identifiers of this manifest, or "<module key>:<identifier>" of another.
  std::vector<std::string> members;
};

struct ModuleManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, PermissionEntry> entries;
  std::map<std::string, PermissionGroup> further_sets;
};

// Module key ("autostart", "core", "core:window", "fs", ...) -> manifest;
// std::map orders the keys bytewise.
using ManifestCatalogue = std::map<std::string, ModuleManifest>;

// What the executable carries.
ManifestCatalogue shipped_manifest_catalogue();
desktop::AccessTable shipped_access_table();

}  // namespace vellacor::app_context
