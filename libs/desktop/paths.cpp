/*
 * Turns environment variables and the executable's location into paths, without creating any
 * directory. The per-user functions go through xdg, which falls back on a folder below home: $HOME
 * unless empty, then the passwd entry, then /tmp. resolve_resource checks the relative path first,
 * then probes three roots in order.
 */
#include "desktop/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vellacor::desktop {
namespace fs = std::filesystem;

namespace {
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}
// XDG variables count only when absolute.
fs::path xdg(const char* var, const fs::path& fallback) {
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return v;
  return home() / fallback;
}
}  // namespace

fs::path app_data_dir(std::string_view id) { return xdg("XDG_DATA_HOME", ".local/share") / std::string(id); }
fs::path app_log_dir(std::string_view id) {
  return xdg("XDG_STATE_HOME", ".local/state") / std::string(id) / "logs";
}
fs::path user_config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

Expected<fs::path> resolve_resource(std::string_view relative) {
  const fs::path rel(relative);
  if (rel.empty() || rel.is_absolute()) return std::unexpected("Invalid resource path: " + std::string(relative));
  // Checked per component, so "a/../b" is refused although it stays inside, while a name such as
  // "a..b" passes.
  for (const auto& part : rel)
    if (part == "..") return std::unexpected("Invalid resource path: " + std::string(relative));
  const fs::path roots[] = {executable_dir(), VELLACOR_BUILD_DIR, VELLACOR_SOURCE_TREE};
  for (const auto& root : roots) {
    // With an error_code, a probe that fails counts as absent instead of throwing.
    std::error_code ec;
    if (fs::exists(root / rel, ec)) return root / rel;
  }
  return roots[0] / rel;
}

fs::path executable_dir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return p.parent_path();
}

}  // namespace vellacor::desktop
