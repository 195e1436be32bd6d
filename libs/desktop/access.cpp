/*
 * Decides what a caller may do: which commands it may call, which paths lie in a scope and which
 * links may be opened. A command check returns the grants that admitted the caller; scope sets are
 * turned separately into path and URL patterns. Commands, callers and paths are all compared by
 * the same glob matcher, and denials outrank grants. The link functions stand apart and work on
 * the URL text alone.
 */
#include "desktop/access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vellacor::desktop {

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, text); });
}

// True at the start of a name: the text's first character or one after "/".
bool glob_at(std::string_view pattern, std::string_view text, bool name_start) {
  // Each call settles the front of the pattern and recurses on what is left, so a wildcard can try
  // one length after another. The whole text must be used up: "/a" does not match "/a/b".
  if (pattern.empty()) return text.empty();
  if (pattern.starts_with("**")) {
    auto rest = pattern.substr(2);
    // "**/" also stands for no directory at all.
    if (rest.starts_with('/') && glob_at(rest.substr(1), text, name_start)) return true;
    // Spans whole names; none of them, nor the one it ends in, may be hidden.
    bool start = name_start;
    for (std::size_t i = 0;; ++i) {
      if (glob_at(rest, text.substr(i), start)) return true;
      if (i == text.size()) return false;
      if (start && text[i] == '.') return false;
      start = text[i] == '/';
    }
  }
  if (pattern.front() == '*') {
    auto rest = pattern.substr(1);
    if (name_start && !text.empty() && text.front() == '.') return false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_at(rest, text.substr(i), i == 0 && name_start)) return true;
      if (i < text.size() && text[i] == '/') return false;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() == '?')
    return text.front() != '/' && !(name_start && text.front() == '.') &&
           glob_at(pattern.substr(1), text.substr(1), false);
  // A literal dot matches a hidden name, which the wildcards refuse. Matching "/" makes the next
  // character the start of a name.
  return pattern.front() == text.front() && glob_at(pattern.substr(1), text.substr(1), text.front() == '/');
}

// Gives an absolute pattern or none: a relative pattern, an unknown or empty variable and a
// directory that cannot be resolved all yield nullopt.
std::optional<std::string> expand(std::string_view pattern, const std::map<std::string, std::filesystem::path>& vars) {
  if (!pattern.starts_with('$')) {
    if (!pattern.starts_with('/')) return std::nullopt;
    return std::string(pattern);
  }
  auto slash = pattern.find('/');
  std::string name(pattern.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  auto it = vars.find(name);
  if (it == vars.end() || it->second.empty()) return std::nullopt;
  std::error_code ec;
  // Resolved as PathScope::allows resolves the path, so a variable that points through a symbolic
  // link still compares equal.
  auto dir = std::filesystem::weakly_canonical(it->second, ec);
  if (ec) return std::nullopt;
  // With a trailing slash left on, "/data/" and "$V/x" would make "/data//x", which no resolved
  // path equals.
  std::string base = dir.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + std::string(slash == std::string_view::npos ? "" : pattern.substr(slash));
}

std::vector<std::string> member_texts(const std::vector<Json>& entries, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.is_object() && e.contains(key) && e[key].is_string()) out.push_back(e[key].get<std::string>());
  return out;
}

}  // namespace

std::string not_allowed_by_acl(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

// The text between the prefix and the first "|"; empty when either is absent.
std::string module_of(std::string_view name) {
  if (!name.starts_with(kModulePrefix)) return {};
  auto rest = name.substr(kModulePrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return {};
  return std::string(rest.substr(0, bar));
}

Expected<std::vector<GrantedCommand>> check_access(const AccessTable& table, std::string_view name,
                                                   const Caller& caller) {
  const bool module_command = name.starts_with(kModulePrefix);
  // Success with an empty list: the command is let through without any grant, so callers must not
  // read an empty list as a refusal.
  if (!module_command && !table.checks_app_commands) return std::vector<GrantedCommand>{};
  const std::string key(name);
  if (table.denied_commands.contains(key)) return std::unexpected(not_allowed_by_acl(name));
  std::vector<GrantedCommand> admitted;
  if (auto it = table.granted_commands.find(key); it != table.granted_commands.end()) {
    for (const auto& entry : it->second) {
      // A grant with a URL pattern serves only remote callers whose URL matches it; one without
      // serves only local callers.
      bool origin_ok = entry.remote_url ? (caller.remote_url && glob_match(*entry.remote_url, *caller.remote_url))
                                        : !caller.remote_url.has_value();
      if (!origin_ok) continue;
      // Either label is enough. Every matching grant is collected, not just the first.
      if (any_match(entry.webview_patterns, caller.webview) || any_match(entry.window_patterns, caller.window))
        admitted.push_back(entry);
    }
  }
  if (admitted.empty()) return std::unexpected(not_allowed_by_acl(name));
  return admitted;
}

bool glob_match(std::string_view pattern, std::string_view text) { return glob_at(pattern, text, true); }

bool PathScope::allows(const std::filesystem::path& path,
                       const std::map<std::string, std::filesystem::path>& vars) const {
  // A relative path would be resolved against the current directory, which the scope says nothing
  // about.
  if (!path.is_absolute()) return false;
  std::error_code ec;
  // Links and ".." are resolved before matching, so "/a/../etc" is judged as "/etc". The last
  // parts of the path need not exist yet.
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::string text = resolved.string();
  auto matches = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
      if (auto expanded = expand(p, vars); expanded && glob_match(*expanded, text)) return true;
    return false;
  };
  // An empty allow list admits nothing.
  return !matches(deny) && matches(allow);
}

PathScope path_scope_of(const ScopeSet& set) {
  return PathScope{member_texts(set.allow_entries, "path"), member_texts(set.deny_entries, "path")};
}

std::vector<std::string> url_patterns_of(const ScopeSet& set) { return member_texts(set.allow_entries, "url"); }

bool opener_scheme_allowed(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  // Lowercased for the comparisons below, so "HTTPS:" counts as "https:".
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme == "mailto") return url.size() > colon + 1;
  if (scheme != "http" && scheme != "https") return false;
  // A host is required: "https:/x" or "https:///etc" name no web address.
  auto rest = url.substr(colon + 1);
  return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
}

std::string opener_url(std::string_view url) {
  constexpr std::string_view kMailto = "mailto:";
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Anything but a mailto link is returned unchanged.
  if (url.size() < kMailto.size() || lower(url.substr(0, kMailto.size())) != kMailto) return std::string(url);
  url = url.substr(0, std::min(url.find('#'), url.size()));
  const auto q = url.find('?');
  std::string out(url.substr(0, q));
  if (q == std::string_view::npos) return out;
  char sep = '?';
  // Keeps only the listed fields, as written and in order: "mailto:x?Subject=Hi&other=1&cc=y"
  // becomes "mailto:x?Subject=Hi&cc=y". `sep` is added only with a kept field, so no bare "?"
  // remains when none is.
  for (auto rest = url.substr(q + 1); !rest.empty();) {
    const auto amp = std::min(rest.find('&'), rest.size());
    const auto field = rest.substr(0, amp);
    // The last field has no "&" after it; the bound keeps remove_prefix within the view.
    rest.remove_prefix(std::min(amp + 1, rest.size()));
    const auto name = lower(field.substr(0, std::min(field.find('='), field.size())));
    if (name == "to" || name == "cc" || name == "bcc" || name == "subject" || name == "body") {
      out += sep;
      out += field;
      sep = '&';
    }
  }
  return out;
}

}  // namespace vellacor::desktop
