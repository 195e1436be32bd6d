/*
 * Reads transcription entries and meeting sessions out of the SQLite tables and turns them into
 * ordered lists and JSON. Both listing calls flush pending entries, open a connection, then run
 * queries whose rows pass through a column reader and, for entries, a strict parser for the stored
 * segment JSON. Failures travel back as HistoryError values, and one bad row fails the entire
 * list. The combined listing nests each session's entries inside it, then merges sessions with the
 * entries that have no session, newest first.
 */
#include "managers/history/listing.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "managers/history/history_manager.hpp"

namespace vellacor::history {

namespace {

using nlohmann::json;

// Thrown from inside the JSON parser callback. Deriving from std::runtime_error lets the
// std::exception handler around the parse turn it into the same conversion error as malformed
// JSON.
struct DuplicateMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// JSON null means the time is unknown and gives nullopt. Integers are accepted as well as
// fractions, so 3 becomes 3.0; a string such as "3" is rejected.
std::optional<double> read_time(const json& v, std::string_view name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) throw std::runtime_error(fmt::format("invalid type for `{}`: expected a number", name));
  return v.get<double>();
}

// Accepts 0 to 4294967295 only. The parser stores non-negative integers as unsigned, so -1 and
// 4294967296 both reach the second test and fail as out of range, while 1.0 is a float and fails
// as a wrong type.
std::uint32_t read_index(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffffffffu) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() || v.is_number_unsigned())
    throw std::runtime_error(fmt::format("invalid value for `index`: integer `{}`, expected u32", v.dump()));
  throw std::runtime_error("invalid type for `index`: expected u32");
}

// Accepts two layouts. The array form is positional and needs all four elements, so an unknown
// time must be written as null: [0,"hi",null,null]. The object form needs index and text, may omit
// either time, and ignores members it does not know.
FileTranscriptionSegment read_segment(const json& v) {
  FileTranscriptionSegment s;
  if (v.is_array()) {
    if (v.size() != 4)
      throw std::runtime_error(fmt::format("invalid length {}, expected a segment of 4 elements", v.size()));
    s.index = read_index(v[0]);
    if (!v[1].is_string()) throw std::runtime_error("invalid type for `text`: expected a string");
    s.text = v[1].get<std::string>();
    s.start_time_sec = read_time(v[2], "start_time_sec");
    s.end_time_sec = read_time(v[3], "end_time_sec");
    return s;
  }
  if (!v.is_object()) throw std::runtime_error("invalid type: expected a segment object or array");
  auto index = v.find("index");
  if (index == v.end()) throw std::runtime_error("missing field `index`");
  auto text = v.find("text");
  if (text == v.end()) throw std::runtime_error("missing field `text`");
  s.index = read_index(*index);
  if (!text->is_string()) throw std::runtime_error("invalid type for `text`: expected a string");
  s.text = text->get<std::string>();
  if (auto t = v.find("start_time_sec"); t != v.end()) s.start_time_sec = read_time(*t, "start_time_sec");
  if (auto t = v.find("end_time_sec"); t != v.end()) s.end_time_sec = read_time(*t, "end_time_sec");
  return s;
}

HistoryError conversion_error(std::string_view why) {
  return {ErrorSource::json, fmt::format("Conversion error from type Text at index: 0, {}", why)};
}

HistoryError null_column(int index, std::string_view name) {
  return {ErrorSource::database, fmt::format("Invalid column type Null at index: {}, name: {}", index, name)};
}

// Columns by name; a NULL where a value is required fails the row.
struct RowReader {
  const sqlite::Statement& stmt;
  // Holds the first failure only. Reading continues with filler values after it, so a caller must
  // check this before using anything it read.
  std::optional<HistoryError> error;

  int index(std::string_view name) {
    auto i = stmt.column_index(name);
    if (!i && !error) error = HistoryError{ErrorSource::database, fmt::format("Invalid column name: {}", name)};
    // -1 marks an absent column; each reader tests for it before touching the statement.
    return i.value_or(-1);
  }
  // NULL is an ordinary empty result here, but an absent column still records an error through
  // index().
  std::optional<std::int64_t> optional_int(std::string_view name) {
    int i = index(name);
    if (i < 0 || stmt.column_is_null(i)) return std::nullopt;
    return stmt.column_int64(i);
  }
  std::int64_t int64(std::string_view name) {
    int i = index(name);
    if (i < 0) return 0;
    if (stmt.column_is_null(i) && !error) error = null_column(i, name);
    return stmt.column_int64(i);
  }
  std::optional<std::string> optional_text(std::string_view name) {
    int i = index(name);
    if (i < 0) return std::nullopt;
    return stmt.column_optional_text(i);
  }
  std::string text(std::string_view name) {
    int i = index(name);
    if (i < 0) return {};
    if (stmt.column_is_null(i) && !error) error = null_column(i, name);
    return stmt.column_text(i);
  }
};

template <typename T>
using RowFn = HistoryResult<T> (*)(const sqlite::Statement&);

// Steps the statement to its end and converts each row as it arrives. A step error or a failed row
// discards the rows gathered so far; a query without rows gives an empty vector, not an error.
template <typename T>
HistoryResult<std::vector<T>> collect(sqlite::Statement& stmt, RowFn<T> read) {
  std::vector<T> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(HistoryError::database(more.error()));
    if (!*more) return out;
    auto row = read(stmt);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
}

HistoryResult<MeetingSession> read_session_row(const sqlite::Statement& stmt) {
  RowReader r{stmt, std::nullopt};
  MeetingSession s;
  s.id = r.int64("id");
  s.title = r.text("title");
  s.start_timestamp = r.int64("start_timestamp");
  s.end_timestamp = r.optional_int("end_timestamp");
  s.saved = r.int64("saved") != 0;
  if (r.error) return std::unexpected(*r.error);
  return s;
}

// The tail supplies everything after the shared column list, starting at FROM. When param is
// given, the tail must contain a ?1 placeholder for it to bind to.
HistoryResult<std::vector<HistoryEntry>> query_entries(sqlite::Connection& conn, std::string_view tail,
                                                       std::optional<std::int64_t> param) {
  auto stmt = conn.prepare(std::string(kEntryColumns) + "\n" + std::string(tail));
  if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));
  if (param) {
    if (auto b = stmt->bind_int64(1, *param); !b) return std::unexpected(HistoryError::database(b.error()));
  }
  return collect<HistoryEntry>(*stmt, &read_entry_row);
}

// Places a meeting by when it started, not by its end or its latest segment. Entry and session
// timestamps are compared directly, so they must use the same unit.
std::int64_t item_time(const HistoryItem& item) {
  if (const auto* e = std::get_if<HistoryEntry>(&item)) return e->timestamp;
  return std::get<MeetingSession>(item).start_timestamp;
}

nlohmann::ordered_json time_json(const std::optional<double>& t) {
  if (!t) return nullptr;
  return *t;
}

}  // namespace

// Requires a top-level array; "[]" gives an empty vector, while empty text is a parse error. Every
// exception raised by parsing or by read_segment is caught here and returned as an error value.
HistoryResult<std::vector<FileTranscriptionSegment>> deserialize_file_transcription_segments(std::string_view text) {
  // The JSON library keeps the last of repeated members silently; a stored
  // column with one must fail rather than lose a value.
  std::vector<std::set<std::string>> open_objects;
  // Keeps one set of member names per open object, pushed at its start and popped at its end. Thus
  // {"index":1,"index":2} fails, but two neighbouring segments may each have an index, and a
  // nested object may reuse its parent's names.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second)
          throw DuplicateMember(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
        break;
      default:
        break;
    }
    // Returning true keeps the value; false would make the parser drop it from the document.
    return true;
  };
  try {
    json doc = json::parse(text.begin(), text.end(), watch);
    if (!doc.is_array()) throw std::runtime_error("invalid type: expected a sequence of segments");
    std::vector<FileTranscriptionSegment> out;
    out.reserve(doc.size());
    for (const auto& v : doc) out.push_back(read_segment(v));
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(conversion_error(e.what()));
  }
}

HistoryResult<HistoryEntry> read_entry_row(const sqlite::Statement& stmt) {
  RowReader r{stmt, std::nullopt};
  HistoryEntry e;
  e.id = r.int64("id");
  e.file_name = r.text("file_name");
  e.timestamp = r.int64("timestamp");
  e.saved = r.int64("saved") != 0;
  e.title = r.text("title");
  e.transcription_text = r.text("transcription_text");
  e.post_processed_text = r.optional_text("post_processed_text");
  e.post_process_prompt = r.optional_text("post_process_prompt");
  auto segments = r.optional_text("file_transcription_segments");
  e.session_id = r.optional_int("session_id");
  // Column errors are reported before the segment text is parsed, so a row with both problems
  // returns the column error.
  if (r.error) return std::unexpected(*r.error);
  // A NULL column leaves the field unset, which stays distinct from a stored empty array.
  if (segments) {
    auto parsed = deserialize_file_transcription_segments(*segments);
    if (!parsed) return std::unexpected(parsed.error());
    e.file_transcription_segments = std::move(*parsed);
  }
  return e;
}

HistoryResult<std::vector<HistoryEntry>> list_history_entries(const HistoryManager& manager) {
  // What waited for the database is shown as soon as it can be.
  manager.add_pending_entries();
  auto conn = manager.open_connection();
  if (!conn) return std::unexpected(conn.error());
  return query_entries(*conn, "FROM transcription_history ORDER BY timestamp DESC", std::nullopt);
}

// An entry whose session_id matches no row in meeting_sessions appears in neither part of the
// result. A session without entries is still listed, with empty segments.
HistoryResult<std::vector<HistoryItem>> list_history_items(const HistoryManager& manager) {
  manager.add_pending_entries();
  auto conn = manager.open_connection();
  if (!conn) return std::unexpected(conn.error());

  auto individual =
      query_entries(*conn, "FROM transcription_history WHERE session_id IS NULL ORDER BY timestamp DESC", std::nullopt);
  if (!individual) return std::unexpected(individual.error());

  auto stmt =
      conn->prepare("SELECT id, title, start_timestamp, end_timestamp, saved FROM meeting_sessions ORDER BY start_timestamp DESC");
  if (!stmt) return std::unexpected(HistoryError::database(stmt.error()));
  auto sessions = collect<MeetingSession>(*stmt, &read_session_row);
  if (!sessions) return std::unexpected(sessions.error());

  // Runs one query per session on the same connection. Segments are in ascending time order, so a
  // meeting reads from start to finish although the outer list is newest first.
  for (auto& session : *sessions) {
    auto rows =
        query_entries(*conn, "FROM transcription_history WHERE session_id = ?1 ORDER BY timestamp ASC", session.id);
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) row.session_id = session.id;
    session.segments = std::move(*rows);
  }

  std::vector<HistoryItem> items;
  items.reserve(individual->size() + sessions->size());
  for (auto& e : *individual) items.emplace_back(std::move(e));
  for (auto& s : *sessions) items.emplace_back(std::move(s));
  sort_history_items(items);
  return items;
}

// Stability settles ties by insertion order: list_history_items adds individual entries first, so
// an entry at 100 comes before a meeting that started at 100.
void sort_history_items(std::vector<HistoryItem>& items) {
  std::ranges::stable_sort(items, [](const HistoryItem& a, const HistoryItem& b) { return item_time(a) > item_time(b); });
}

// ordered_json writes members in the order they are assigned, so reordering these lines changes
// the output. Unset optionals are written as null rather than left out, giving each entry the same
// set of members.
nlohmann::ordered_json to_json(const HistoryEntry& e) {
  nlohmann::ordered_json o;
  o["id"] = e.id;
  o["file_name"] = e.file_name;
  o["timestamp"] = e.timestamp;
  o["saved"] = e.saved;
  o["title"] = e.title;
  o["transcription_text"] = e.transcription_text;
  o["post_processed_text"] = e.post_processed_text ? nlohmann::ordered_json(*e.post_processed_text) : nullptr;
  o["post_process_prompt"] = e.post_process_prompt ? nlohmann::ordered_json(*e.post_process_prompt) : nullptr;
  o["session_id"] = e.session_id ? nlohmann::ordered_json(*e.session_id) : nullptr;
  if (e.file_transcription_segments) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : *e.file_transcription_segments) {
      nlohmann::ordered_json seg;
      seg["index"] = s.index;
      seg["text"] = s.text;
      seg["start_time_sec"] = time_json(s.start_time_sec);
      seg["end_time_sec"] = time_json(s.end_time_sec);
      list.push_back(std::move(seg));
    }
    o["file_transcription_segments"] = std::move(list);
  } else {
    o["file_transcription_segments"] = nullptr;
  }
  return o;
}

nlohmann::ordered_json to_json(const MeetingSession& s) {
  nlohmann::ordered_json o;
  o["id"] = s.id;
  o["title"] = s.title;
  o["start_timestamp"] = s.start_timestamp;
  o["end_timestamp"] = s.end_timestamp ? nlohmann::ordered_json(*s.end_timestamp) : nullptr;
  o["saved"] = s.saved;
  auto segments = nlohmann::ordered_json::array();
  for (const auto& e : s.segments) segments.push_back(to_json(e));
  o["segments"] = std::move(segments);
  return o;
}

// Flattens the entry or meeting into one object with a type tag in front. The tag is set first so
// that it leads the output; a body member also called "type" would overwrite it.
nlohmann::ordered_json to_json(const HistoryItem& item) {
  nlohmann::ordered_json o;
  o["type"] = std::holds_alternative<HistoryEntry>(item) ? "individual" : "meeting";
  auto body = std::visit([](const auto& v) { return to_json(v); }, item);
  for (auto& [k, v] : body.items()) o[k] = v;
  return o;
}

}  // namespace vellacor::history
