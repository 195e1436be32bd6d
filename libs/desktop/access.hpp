#pragma once
// Which module commands ("plugin:<module>|<command>") the pages of each window
// may call, and the paths and URLs the modules serve them for. The table is
// data fixed when the program is built; only the files the user hands over at
// run time (a dialog choice, a drop) widen a window's file scope, each for
// exactly that path.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/types.hpp"

namespace vellacor::desktop {

struct GrantedCommand {
  // Empty: the application's own pages only; else a URL pattern of remote pages.
  std::optional<std::string> remote_url;
  std::vector<std::string> window_patterns;   // globs over the calling window's label
  std::vector<std::string> webview_patterns;  // globs over the calling web view's label
  std::optional<std::uint64_t> scope_id;
  bool operator==(const GrantedCommand&) const = default;
};

struct ScopeSet {
  std::vector<Json> allow_entries;
  std::vector<Json> deny_entries;
  bool operator==(const ScopeSet&) const = default;
};

struct AccessTable {
  bool checks_app_commands = false;
  std::map<std::string, std::vector<GrantedCommand>> granted_commands;
  std::map<std::string, std::vector<GrantedCommand>> denied_commands;
  std::map<std::uint64_t, ScopeSet> command_scopes;
  std::map<std::string, ScopeSet> global_scopes;
};

// Who calls: the window and web view labels and where the page came from.
struct Caller {
  std::string window;
  std::string webview;
  std::optional<std::string> remote_url;  // empty for the application's own pages
};

inline constexpr std::string_view kModulePrefix = "plugin:";

// "Command <name> not allowed by ACL".
std::string not_allowed_by_acl(std::string_view name);

// The entries that admit the call (at least one), or the refusal text. The
// application's own commands (no "plugin:" prefix) pass with no entries
// unless the table checks them too.
Expected<std::vector<GrantedCommand>> check_access(const AccessTable& table, std::string_view name,
                                                   const Caller& caller);

// The module of a module command key ("plugin:fs|stat" -> "fs"); empty for
// any other name.
std::string module_of(std::string_view name);

// A glob over labels or paths: "**" spans directories, "*" and "?" stay within
// one name. Wildcards never match a name that begins with a dot, so a scope
// never reaches a hidden file or folder it does not name literally.
bool glob_match(std::string_view pattern, std::string_view text);

// Path patterns of a scope. Patterns begin with a variable ("$APPDATA/**")
// or are absolute; the path is resolved through symbolic links and ".."
// before it is matched, so neither leads out.
struct PathScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool allows(const std::filesystem::path& path, const std::map<std::string, std::filesystem::path>& vars) const;
};

// The "path" members of a scope set's entries.
PathScope path_scope_of(const ScopeSet& set);
// The "url" members of a scope set's entries.
std::vector<std::string> url_patterns_of(const ScopeSet& set);

// Whether a page may hand this URL to the system's opener: a web or mail
// address, never a local scheme (file:, the application's own, ...).
bool opener_scheme_allowed(std::string_view url);

// The URL the opener hands on. A mail link keeps only what a mail needs: its
// addresses and the to, cc, bcc, subject and body fields; anything else
// ("attach=" and its kin, which mail programs take as files to send along)
// is dropped, and so is a fragment. Other URLs pass unchanged.
std::string opener_url(std::string_view url);

}  // namespace vellacor::desktop
