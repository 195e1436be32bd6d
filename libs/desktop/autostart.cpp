/*
 * Keeps a login item as a desktop-entry file whose presence on disk is the enabled state; the
 * object holds just the name, the executable and the entry path. enable() checks the executable,
 * creates the directory, then hands the text from entry_text() to write_atomically(). Failures
 * come back as error text in the Result.
 */
#include "desktop/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "desktop/paths.hpp"

namespace vellacor::desktop {

namespace fs = std::filesystem;

namespace {

// Backslash escapes of a desktop-entry string value.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The text goes to a sibling file that rename() then puts over `path`, so a reader finds the old
// entry or the new one, not a part of either. The sibling sits in the same directory because
// rename() does not work across filesystems.
Result write_atomically(const fs::path& path, std::string_view content) {
  auto tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", tmp.string(), std::strerror(errno)));
  std::size_t done = 0;
  // write() may take fewer bytes than asked: if 60 of 100 are taken, the next round starts at
  // offset 60.
  while (done < content.size()) {
    auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() and unlink() can change errno, so it is kept for the message.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The content is flushed before the rename, so the final name does not point at data still
  // waiting to be written.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot replace {}: {}", path.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace

Autostart::Autostart(std::string file_stem, std::string display_name, fs::path executable, fs::path autostart_dir)
    : display_name_(std::move(display_name)),
      executable_(std::move(executable)),
      entry_path_(std::move(autostart_dir) / (file_stem + ".desktop")) {}

Autostart Autostart::for_current_executable(std::string file_stem, std::string display_name) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read the executable stays empty, and enable() refuses it because an
  // empty path is not absolute.
  return Autostart(std::move(file_stem), std::move(display_name), ec ? fs::path() : exe);
}

fs::path Autostart::user_config_dir_autostart() { return user_config_dir() / "autostart"; }

std::string Autostart::exec_value(const fs::path& executable) {
  // Quoted whole, so spaces and shell characters stay part of the path; a
  // literal percent sign must not read as a field code.
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string escapes go on last and double the backslashes added above: `$` is `\$` after
  // quoting and `\\$` in the file, and one backslash in the path ends as four.
  return escape_string_value(quoted);
}

std::string Autostart::entry_text() const {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_string_value(display_name_), exec_value(executable_));
}

Result Autostart::enable() const {
  if (!executable_.is_absolute())
    return std::unexpected(fmt::format("the login item needs an absolute executable path, not \"{}\"",
                                       executable_.string()));
  std::error_code ec;
  fs::create_directories(entry_path_.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", entry_path_.parent_path().string(), ec.message()));
  return write_atomically(entry_path_, entry_text());
}

Result Autostart::disable() const {
  std::error_code ec;
  // An absent file shows in the return value, not in `ec`.
  fs::remove(entry_path_, ec);
  if (ec) return std::unexpected(fmt::format("cannot remove {}: {}", entry_path_.string(), ec.message()));
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return fs::is_regular_file(entry_path_, ec);
}

}  // namespace vellacor::desktop
