#pragma once
// The two log sinks of the application: the console, filtered once at start
// by the VELLACOR_LOG environment variable, and the size-limited file
// "vellacor.log", filtered by the process-wide `file_log_level`.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace vellacor::lib {

inline constexpr std::string_view kLogFilterEnv = "VELLACOR_LOG";
inline constexpr std::string_view kLogFileName = "vellacor.log";
inline constexpr std::size_t kLogFileLimit = 500000;
// The file's earlier lines once it reached the limit: "vellacor.log.1".
inline constexpr std::string_view kPreviousLogSuffix = ".1";

// Level of the file sink as one byte: 1 error ... 5 trace, 0 nothing. Written
// by start-up and by the log-level command, read on every record.
extern std::atomic<std::uint8_t> file_log_level;

// True when a record of `level` belongs in the file at the current level
// (values above 5 count as 5).
bool file_log_filter(log::Level level);

struct ConsoleDirective {
  std::optional<std::string> prefix;  // none: every target
  log::Level level;
  bool operator==(const ConsoleDirective&) const = default;
};

// Read-only once built; the longest matching prefix decides.
class ConsoleFilter {
 public:
  explicit ConsoleFilter(std::vector<ConsoleDirective> directives);
  bool allows(std::string_view target, log::Level level) const;
  // Ordered shortest prefix first.
  const std::vector<ConsoleDirective>& directives() const { return directives_; }

 private:
  std::vector<ConsoleDirective> directives_;
};

// Parses a filter spec ("warn,vellacor_app_lib::managers=debug/regex");
// the error is the first reason the value is unusable.
std::expected<ConsoleFilter, std::string> parse_console_filter(std::string_view value);

struct ConsoleFilterChoice {
  ConsoleFilter filter;
  std::optional<std::string> warning;  // for standard error when the value was unusable
};
// The filter for a raw variable value (nullopt when unset): unset, not UTF-8 or
// blank gives info for every target; an unusable value gives info and a warning.
ConsoleFilterChoice choose_console_filter(std::optional<std::string_view> raw);
// Reads VELLACOR_LOG and writes any warning to standard error.
ConsoleFilter console_filter_from_env();

// Appends admitted lines to <dir>/vellacor.log. A line that would take the
// file past the size limit first moves the file's lines to vellacor.log.1
// (replacing the one before) and starts the file afresh, so the lines that
// led up to it are kept.
class FileLogSink {
 public:
  // Creates the directory when missing and opens the file for appending;
  // a file already at the limit is moved aside first.
  static std::expected<std::shared_ptr<FileLogSink>, std::string> open(
      const std::filesystem::path& dir, std::size_t limit = kLogFileLimit);
  ~FileLogSink();
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  // Callers serialise (the facade calls sinks under its lock).
  void write(const log::Record& record);
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path previous_path() const;

 private:
  FileLogSink(std::filesystem::path path, int fd, std::size_t limit);
  std::expected<void, std::string> restart();

  std::filesystem::path path_;
  int fd_;
  std::size_t limit_;
  bool reported_failure_ = false;
};

// A sink that writes admitted records to `fd` (standard output in the app).
log::Sink make_console_sink(ConsoleFilter filter, int fd);
log::Sink make_file_sink(std::shared_ptr<FileLogSink> file);

// Installs the console sink (standard output) and the file sink in `log_dir`
// into the logging facade, in that order. When the directory or the file
// cannot be created or opened (a read-only state directory), the lines the
// file would have taken go to `fallback_fd` instead, so that nothing is lost
// and the application still starts; the reason is returned then.
std::optional<std::string> install_log_sinks(ConsoleFilter console, const std::filesystem::path& log_dir,
                                             int fallback_fd = 2);

}  // namespace vellacor::lib
