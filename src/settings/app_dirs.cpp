/*
 * Chooses the data and log directories, with the portable directory taking precedence over the
 * per-user ones. Detection runs once and publishes a path that stays unchanged, and the resolve
 * functions look it up on each call. Detection therefore has to come first, or early callers would
 * get per-user paths and later ones portable paths.
 */
#include "settings/app_dirs.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "desktop/paths.hpp"

namespace vellacor::settings {
namespace fs = std::filesystem;

namespace {
std::once_flag g_detect_once;
// Published once; readers before that see portable mode off.
std::atomic<const fs::path*> g_portable{nullptr};
}  // namespace

std::optional<fs::path> portable_data_dir_for(const fs::path& exe_dir) {
  if (exe_dir.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(exe_dir / "portable", ec)) return std::nullopt;
  fs::path data = exe_dir / "Data";
  if (!fs::exists(data, ec)) {
    fs::create_directories(data, ec);
    if (ec) return std::nullopt;
  }
  // A file named Data cannot hold the application's files.
  if (!fs::is_directory(data, ec)) return std::nullopt;
  std::fprintf(stderr, "[portable] data dir: %s\n", data.c_str());
  std::fflush(stderr);
  return data;
}

// A call with an empty path, or one that finds no marker, uses up the single decision too.
void detect_portable_data_dir_from(const fs::path& executable) {
  std::call_once(g_detect_once, [&] {
    if (executable.empty() || !executable.has_parent_path()) return;
    if (auto dir = portable_data_dir_for(executable.parent_path())) {
      g_portable.store(new fs::path(std::move(*dir)), std::memory_order_release);  // lives for the process
    }
  });
}

void detect_portable_data_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the empty path settles the matter as not portable.
  detect_portable_data_dir_from(ec ? fs::path() : exe);
}

std::optional<fs::path> portable_data_dir() {
  // Pairs with the release store, so a reader that sees the pointer also sees the finished path.
  if (const fs::path* p = g_portable.load(std::memory_order_acquire)) return *p;
  return std::nullopt;
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Sets exactly 0700 whatever the umask, but on dir alone; parents created above keep their
  // default rights.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> prepare_app_dirs() {
  for (auto dir : {resolve_app_data_dir(), resolve_app_log_dir()}) {
    if (!dir) return std::unexpected(dir.error());
    if (auto made = make_private_dir(*dir); !made)
      return std::unexpected(fmt::format("Failed to create {}: {}", dir->string(), made.error()));
  }
  return {};
}

std::expected<fs::path, std::string> resolve_app_data_dir() {
  if (auto p = portable_data_dir()) return *p;
  return desktop::app_data_dir(kAppIdentifier);
}

std::expected<fs::path, std::string> resolve_app_log_dir() {
  if (auto p = portable_data_dir()) return *p / "logs";
  return desktop::app_log_dir(kAppIdentifier);
}

}  // namespace vellacor::settings
