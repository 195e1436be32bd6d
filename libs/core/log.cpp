/*
 * Passes log records to a shared registry of sinks and formats records as single text lines. write
 * cuts the message, stamps the time and calls the installed sinks, then the extra ones, under one
 * mutex. add_sink returns a handle whose destructor removes the sink again, and Capture uses this
 * to collect records in memory. Escaping happens in format_line, so sinks receive the unescaped
 * message.
 */
#include "core/log.hpp"

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include "core/utf8.hpp"

namespace vellacor::log {
namespace {
struct Registry {
  std::mutex mutex;
  std::vector<Sink> installed;
  std::map<std::uint64_t, Sink> extra;
  // Starts at 1 because 0 marks a handle that owns no sink.
  std::uint64_t next_id = 1;
};
Registry& registry() {
  static Registry* r = new Registry();  // outlives static destructors
  return *r;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Char c = core::decode_utf8(text, i);
    if (!c.valid) {
      for (std::size_t k = 0; k < c.len; ++k)
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i + k]));
    } else if (c.cp == '\n') {
      out += "\\n";
    } else if (c.cp == '\r') {
      out += "\\r";
    } else if ((c.cp < 0x20 && c.cp != '\t') || c.cp == 0x7F || (c.cp >= 0x80 && c.cp <= 0x9F) ||
               c.cp == 0x2028 || c.cp == 0x2029 || (c.cp >= 0x202A && c.cp <= 0x202E) ||
               (c.cp >= 0x2066 && c.cp <= 0x2069)) {
      out += fmt::format("\\u{{{:X}}}", static_cast<std::uint32_t>(c.cp));
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

// The time is UTC in whole seconds; tm counts years from 1900 and months from 0, hence the
// additions.
std::string format_line(const Record& r) {
  std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, r.target,
                     level_name(r.level), escape_for_log(r.message));
}

// Replaces the earlier installed set as a whole and leaves sinks from add_sink in place.
void install_sinks(std::vector<Sink> sinks) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.installed = std::move(sinks);
}

SinkHandle add_sink(Sink sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto id = reg.next_id++;
  reg.extra.emplace(id, std::move(sink));
  return SinkHandle(id);
}

SinkHandle& SinkHandle::operator=(SinkHandle&& o) noexcept {
  if (this != &o) {
    this->~SinkHandle();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

SinkHandle::~SinkHandle() {
  if (id_ == 0) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.extra.erase(id_);
  id_ = 0;
}

std::string cut_for_log(std::string message) {
  if (message.size() <= kMaxMessageBytes) return message;
  // message[end] is the first byte to be dropped. If a three-byte character starts one byte before
  // the limit, that byte is a continuation byte, so end moves back once and the whole character
  // goes.
  std::size_t end = kMaxMessageBytes;
  // Back to the start of a UTF-8 sequence, so that the kept part does not
  // end in half a character.
  for (std::size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80; ++back)
    --end;
  const std::size_t dropped = message.size() - end;
  message.resize(end);
  message += fmt::format(" [... {} more bytes not logged]", dropped);
  return message;
}

void write(Level level, std::string_view target, std::string message) {
  Record rec{level, std::string(target), cut_for_log(std::move(message)), std::chrono::system_clock::now()};
  auto& reg = registry();
  // Sinks run with this mutex held, one record at a time. A sink must not call write, add_sink or
  // install_sinks itself, since the mutex is not recursive.
  std::lock_guard lock(reg.mutex);
  for (auto& s : reg.installed) s(rec);
  for (auto& [id, s] : reg.extra) s(rec);
}

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  // The sink shares ownership of the state instead of pointing at the Capture object, so state_
  // must be set before this call.
  handle_ = add_sink([s = state_](const Record& r) {
    std::lock_guard lock(s->mutex);
    s->records.push_back(r);
  });
}
Capture::~Capture() = default;

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// Case-sensitive search in the stored messages of exactly one level; an empty needle matches each
// record of that level.
std::size_t Capture::count(Level level, std::string_view needle) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (auto& r : state_->records)
    if (r.level == level && r.message.find(needle) != std::string::npos) ++n;
  return n;
}

bool Capture::contains(Level level, std::string_view needle) const { return count(level, needle) > 0; }

}  // namespace vellacor::log
