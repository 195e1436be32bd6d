/*
 * Decides which log records reach the console and which reach the log file, and writes them out.
 * The console's filter is a list of directives parsed from an environment variable, with info for
 * every target as the fallback; the file's is a single level that can change while the program
 * runs. The file sink appends to one file and, before a line would take it past its limit, moves
 * it aside as the previous file and starts anew. If the file cannot be opened at installation, its
 * records go to a fallback descriptor instead.
 */
#include "lib/logging_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

namespace vellacor::lib {
namespace fs = std::filesystem;

std::atomic<std::uint8_t> file_log_level{4};

// A level numbered 0 never passes, and a setting above 5 counts as 5. At the initial 4, level 4 is
// written and level 5 is not.
bool file_log_filter(log::Level level) {
  auto current = std::min<std::uint8_t>(file_log_level.load(std::memory_order_relaxed), 5);
  auto n = static_cast<std::uint8_t>(level);
  return n != 0 && n <= current;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when malformed.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t c;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // The least code point each length may hold, indexed by length, which refuses overlong forms: C0
  // AF would decode to 0x2F, below 0x80. Surrogates and values past U+10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_length(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space; `s` must be valid UTF-8.
std::string_view trim(std::string_view s) {
  char32_t cp;
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto n = utf8_length(s, begin, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Backs up over continuation bytes to the lead byte; the sequence found there must then end
    // exactly at `end`. For U+3000, bytes E3 80 80, `start` moves back two and the length is 3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto n = utf8_length(s, start, &cp);
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<log::Level> parse_level_name(std::string_view s) {
  static constexpr std::pair<std::string_view, log::Level> kNames[] = {
      {"off", log::Level::off},     {"error", log::Level::error}, {"warn", log::Level::warn},
      {"info", log::Level::info},   {"debug", log::Level::debug}, {"trace", log::Level::trace}};
  for (auto [name, level] : kNames) {
    if (s.size() == name.size() &&
        std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        }))
      return level;
  }
  return std::nullopt;
}

// A later directive for the same prefix replaces the level in place, so the last one given wins.
// No prefix and an empty prefix are different entries here, though both match every target.
void upsert(std::vector<ConsoleDirective>& list, ConsoleDirective d) {
  for (auto& existing : list) {
    if (existing.prefix == d.prefix) {
      existing.level = d.level;
      return;
    }
  }
  list.push_back(std::move(d));
}

std::size_t prefix_length(const ConsoleDirective& d) { return d.prefix ? d.prefix->size() : 0; }

ConsoleFilter info_everywhere() { return ConsoleFilter({{std::nullopt, log::Level::info}}); }

// A write may take only part of the data, so the rest is offered again; an interrupted call is
// repeated. On another error the remainder is dropped without notice.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

ConsoleFilter::ConsoleFilter(std::vector<ConsoleDirective> directives)
    : directives_(std::move(directives)) {
  // Shortest prefix first, because allows() searches from the back. The sort is stable, so of two
  // equally long prefixes the later one is tried first.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const auto& a, const auto& b) { return prefix_length(a) < prefix_length(b); });
}

// The longest matching prefix alone decides, even if a shorter one would let the record through.
// Prefixes are compared as plain text, so net also covers network; a target that nothing matches
// is refused.
bool ConsoleFilter::allows(std::string_view target, log::Level level) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (!it->prefix || target.starts_with(*it->prefix))
      return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(it->level);
  }
  return false;
}

// `raw` must be valid UTF-8, for trim(). In `warn,net=debug/x+` the part before the slash gives
// two directives, warn for all targets and debug for net, and x+ is the expression. One bad item
// rejects the whole text.
std::expected<ConsoleFilter, std::string> parse_console_filter(std::string_view raw) {
  auto value = trim(raw);
  std::string_view items = value;
  std::optional<std::string_view> regex;
  if (auto slash = value.find('/'); slash != std::string_view::npos) {
    if (value.find('/', slash + 1) != std::string_view::npos)
      return std::unexpected("invalid logging spec '" + std::string(value) + "' (too many '/'s)");
    items = value.substr(0, slash);
    regex = value.substr(slash + 1);
  }

  std::vector<ConsoleDirective> directives;
  for (auto item : split(items, ',')) {
    item = trim(item);
    if (item.empty()) continue;
    auto parts = split(item, '=');
    if (parts.size() == 1) {
      if (auto level = parse_level_name(item))
        upsert(directives, {std::nullopt, *level});
      else
        upsert(directives, {std::string(item), log::Level::trace});
    } else if (parts.size() == 2) {
      // The halves are not trimmed, only the item was: `net = debug` is refused, because the
      // second half, with its leading space, names no level.
      auto prefix = std::string(parts[0]);
      if (parts[1].empty()) {
        upsert(directives, {prefix, log::Level::trace});
      } else if (auto level = parse_level_name(parts[1])) {
        upsert(directives, {prefix, *level});
      } else {
        return std::unexpected("invalid logging spec '" + std::string(parts[1]) + "'");
      }
    } else {
      return std::unexpected("invalid logging spec '" + std::string(item) + "'");
    }
  }

  if (regex) {
    // Checked only: the expression takes no part in filtering.
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(regex->data(), static_cast<int32_t>(regex->size()))), 0,
        where, status));
    if (U_FAILURE(status))
      return std::unexpected(fmt::format("invalid regex filter - {} at offset {}", u_errorName(status), where.offset));
  }

  // Reached with text such as a lone comma: errors only, unlike the info level used when the
  // variable is unset or invalid.
  if (directives.empty()) directives.push_back({std::nullopt, log::Level::error});
  return ConsoleFilter(std::move(directives));
}

ConsoleFilterChoice choose_console_filter(std::optional<std::string_view> raw) {
  // Validity is tested first, since trim() relies on it. Text that is not UTF-8 is treated like an
  // unset variable and gives no warning.
  if (!raw || !is_valid_utf8(*raw) || trim(*raw).empty()) return {info_everywhere(), std::nullopt};
  auto parsed = parse_console_filter(*raw);
  if (parsed) return {std::move(*parsed), std::nullopt};
  return {info_everywhere(), "Ignoring invalid " + std::string(kLogFilterEnv) + " value '" +
                                 std::string(*raw) + "': " + parsed.error() +
                                 ". Falling back to info-level console logging"};
}

ConsoleFilter console_filter_from_env() {
  const char* value = std::getenv(std::string(kLogFilterEnv).c_str());
  auto choice = choose_console_filter(value ? std::optional<std::string_view>(value) : std::nullopt);
  if (choice.warning) std::fprintf(stderr, "%s\n", choice.warning->c_str());
  return std::move(choice.filter);
}

// --- file sink ---------------------------------------------------------------

namespace {
int open_append(const fs::path& path) {
  // The log names files and models of the user: for the user alone, also a
  // file an earlier release left readable to others (the mode given here
  // applies to new files only).
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}
// A size that cannot be read counts as 0, so the file is kept in use rather than restarted.
std::size_t file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}
}  // namespace

FileLogSink::FileLogSink(fs::path path, int fd, std::size_t limit)
    : path_(std::move(path)), fd_(fd), limit_(limit) {}

FileLogSink::~FileLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<FileLogSink>, std::string> FileLogSink::open(const fs::path& dir,
                                                                           std::size_t limit) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The log is the user's alone, also in a directory made by an earlier release.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create log directory {}: {}", dir.string(), ec.message()));
  auto path = dir / kLogFileName;
  int fd = open_append(path);
  if (fd < 0) return std::unexpected(fmt::format("Failed to open log file {}: {}", path.string(), errno_text(errno)));
  std::shared_ptr<FileLogSink> sink(new FileLogSink(path, fd, limit));
  if (file_size(fd) >= limit) {
    if (auto restarted = sink->restart(); !restarted) return std::unexpected(restarted.error());
  }
  return sink;
}

fs::path FileLogSink::previous_path() const {
  auto p = path_;
  p += kPreviousLogSuffix;
  return p;
}

// If the rename fails, the old file is deleted instead, so that the log does not go on growing; a
// file that is already gone counts as done.
std::expected<void, std::string> FileLogSink::restart() {
  if (fd_ >= 0) ::close(fd_);
  // Stays -1 if a step below fails, which makes the next write() try again.
  fd_ = -1;
  // The lines so far become the previous file (replacing an older one), so
  // that what led up to the limit is still there to read.
  if (::rename(path_.c_str(), previous_path().c_str()) != 0 && errno != ENOENT &&
      ::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("Failed to set aside log file {}: {}", path_.string(), errno_text(errno)));
  fd_ = open_append(path_);
  if (fd_ < 0)
    return std::unexpected(fmt::format("Failed to open log file {}: {}", path_.string(), errno_text(errno)));
  return {};
}

// The size is asked for each time. With a limit of 100 and 90 bytes written, a line of 10 still
// fits, while one of 20 starts a new file first. A line longer than the limit is written whole
// into an empty file, as the size > 0 test prevents a pointless restart.
void FileLogSink::write(const log::Record& record) {
  auto line = log::format_line(record);
  std::expected<void, std::string> ready;
  if (fd_ < 0) {
    ready = restart();
  } else if (auto size = file_size(fd_); size > 0 && size + line.size() > limit_) {
    ready = restart();
  }
  if (!ready) {
    // The log cannot report its own failure; say it once where someone may see it.
    if (!reported_failure_) std::fprintf(stderr, "%s\n", ready.error().c_str());
    reported_failure_ = true;
    return;
  }
  write_all(fd_, line);
}

log::Sink make_console_sink(ConsoleFilter filter, int fd) {
  return [filter = std::move(filter), fd](const log::Record& r) {
    if (filter.allows(r.target, r.level)) write_all(fd, log::format_line(r));
  };
}

// The sink shares ownership, which keeps the descriptor open. The level is read for each record,
// so a change applies from the next one.
log::Sink make_file_sink(std::shared_ptr<FileLogSink> file) {
  return [file = std::move(file)](const log::Record& r) {
    if (file_log_filter(r.level)) file->write(r);
  };
}

// Sinks are installed in either case; the return value is the reason the file could not be opened,
// or nothing.
std::optional<std::string> install_log_sinks(ConsoleFilter console, const fs::path& log_dir, int fallback_fd) {
  auto file = FileLogSink::open(log_dir);
  std::vector<log::Sink> sinks;
  sinks.push_back(make_console_sink(std::move(console), STDOUT_FILENO));
  if (file) {
    // Moves the pointer out of `file`, which still counts as holding a value, so the test further
    // down is unaffected.
    sinks.push_back(make_file_sink(std::move(*file)));
  } else {
    sinks.push_back([fallback_fd](const log::Record& r) {
      if (file_log_filter(r.level)) write_all(fallback_fd, log::format_line(r));
    });
  }
  log::install_sinks(std::move(sinks));
  if (!file) return std::move(file.error());
  return std::nullopt;
}

}  // namespace vellacor::lib
