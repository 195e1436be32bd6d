#include "managers/history/entry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vellacor::history {

HistoryResult<std::string> encode_segments(std::span<const FileTranscriptionSegment> segments) {
  auto time_value = [](const std::optional<double>& t) -> nlohmann::ordered_json {
    if (!t || !std::isfinite(*t)) return nullptr;
    return *t;
  };
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : segments) {
    nlohmann::ordered_json o;
    o["index"] = s.index;
    o["text"] = s.text;
    o["start_time_sec"] = time_value(s.start_time_sec);
    o["end_time_sec"] = time_value(s.end_time_sec);
    list.push_back(std::move(o));
  }
  try {
    return list.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(HistoryError{ErrorSource::json, e.what()});
  }
}

namespace {

static_assert(sizeof(std::time_t) == sizeof(std::int64_t), "every Unix second must be representable");

// The calendar that titles are written in covers this many years either side
// of year 0; later or earlier instants get the plain "Recording" title.
constexpr long kCalendarYears = 262143;

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

std::string format_history_title(std::int64_t unix_seconds) {
  auto fallback = [&] { return fmt::format("Recording {}", unix_seconds); };
  // localtime_r alone may keep a zone read earlier; tzset picks up TZ as it is now.
  tzset();
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return fallback();
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < -kCalendarYears || year > kCalendarYears || tm.tm_mon < 0 || tm.tm_mon > 11) return fallback();
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  const std::string year_text = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  return fmt::format("{} {:>2}, {} - {:>2}:{:02}{}", kMonths[tm.tm_mon], tm.tm_mday, year_text, hour12, tm.tm_min,
                     tm.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace vellacor::history
