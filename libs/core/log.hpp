#pragma once
// The logging facade: every module logs records with a level and a target
// (its module path under "vellacor_app_lib"). Records go to whatever sinks
// are installed; before installation they are dropped.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellacor::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

// "[2025-03-07][14:05:09][target][LEVEL] message\n", UTC. The message is
// passed through `escape_for_log`: one record is always one line.
std::string format_line(const Record& record);

// Text as it may appear in a log line: line breaks and other control
// characters escaped ("\n", "\r", "\u{1B}"), so are the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates
// ("\u{202E}", which would reorder what a reader sees), invalid UTF-8 bytes as
// "\xFF". Much of what is logged comes from outside (command lines, links,
// service replies) and must not forge lines or reach a terminal raw.
std::string escape_for_log(std::string_view text);

using Sink = std::function<void(const Record&)>;

// Replaces the installed sinks. Sinks are called under one lock, so each sees
// records one at a time and in order.
void install_sinks(std::vector<Sink> sinks);
// Adds one sink; the returned handle removes it when destroyed.
class SinkHandle {
 public:
  SinkHandle() = default;
  explicit SinkHandle(std::uint64_t id) : id_(id) {}
  SinkHandle(SinkHandle&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  SinkHandle& operator=(SinkHandle&& o) noexcept;
  ~SinkHandle();

 private:
  std::uint64_t id_ = 0;
};
[[nodiscard]] SinkHandle add_sink(Sink sink);

// A message longer than this is cut at a character boundary and ends in
// " [... N more bytes not logged]": an answer body of megabytes would
// otherwise fill the log file on its own and push every earlier line out.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;
std::string cut_for_log(std::string message);

void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::error, target, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::warn, target, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::info, target, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::debug, target, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::trace, target, fmt::format(f, std::forward<Args>(a)...));
}

// Collects records for tests while it lives.
class Capture {
 public:
  Capture();
  ~Capture();
  std::vector<Record> records() const;
  // True when some record has this level and its message contains `needle`.
  bool contains(Level level, std::string_view needle) const;
  std::size_t count(Level level, std::string_view needle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  SinkHandle handle_;
};

}  // namespace vellacor::log
