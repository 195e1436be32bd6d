/*
 * Keeps history entries as JSON files in a directory and reads them back in time order.
 * write_pending_entry turns an entry into JSON, writes it to a hidden temporary file and renames
 * that into place; read_pending_entries skips the hidden files, parses the others and sorts them.
 * The two JSON functions have to agree on the member names, as one reads what the other wrote.
 * Finished files are not deleted here: each entry is returned with its path, so the caller can
 * tell which file it came from.
 */
#include "managers/history/pending.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.hpp"
#include "managers/history/recordings.hpp"

namespace vellacor::history {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Takes the cause from errno at the moment of the call, so callers build the error before ::close,
// which may overwrite errno.
HistoryError errno_error(std::string_view what, const fs::path& path) {
  return {ErrorSource::file_system,
          std::string(what) + " " + path.string() + ": " + std::error_code(errno, std::generic_category()).message()};
}

// Every byte on disk before the rename makes it visible.
HistoryResult<> write_synced(const fs::path& path, std::string_view bytes) {
  // Truncating lets a temporary file left by an interrupted write be used again, and 0600 keeps a
  // new one readable by its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("Cannot create", path));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal came before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = errno_error("Cannot write", path);
      ::close(fd);
      return std::unexpected(error);
    }
    // A write may take fewer bytes than offered; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Without this a power cut after the rename could leave the final name on a file with missing
  // contents.
  if (::fsync(fd) != 0) {
    auto error = errno_error("Cannot write", path);
    ::close(fd);
    return std::unexpected(error);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(errno_error("Cannot write", path));
  return {};
}

// An absent text is written as null; the reader treats null and a missing member alike.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::string pending_entry_to_json(const NewEntry& entry) {
  json j = {{"file_name", entry.file_name},
            {"timestamp", entry.timestamp},
            {"title", entry.title},
            {"transcription_text", entry.transcription_text},
            {"post_processed_text", optional_text(entry.post_processed_text)},
            {"post_process_prompt", optional_text(entry.post_process_prompt)}};
  // Invalid UTF-8 in a text is replaced rather than refused: the words matter more.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

HistoryResult<NewEntry> pending_entry_from_json(std::string_view text) {
  // at() throws on a missing member and get() on a wrong type. These and parse errors share a base
  // class, so the one catch below turns them all into a HistoryError.
  try {
    const json j = json::parse(text);
    NewEntry entry;
    entry.file_name = j.at("file_name").get<std::string>();
    entry.timestamp = j.at("timestamp").get<std::int64_t>();
    entry.title = j.at("title").get<std::string>();
    entry.transcription_text = j.at("transcription_text").get<std::string>();
    for (auto [key, field] : {std::pair{"post_processed_text", &entry.post_processed_text},
                              std::pair{"post_process_prompt", &entry.post_process_prompt}}) {
      // Null or missing leaves the field empty, while a value that is there but is not a string
      // still fails the whole entry.
      if (auto it = j.find(key); it != j.end() && !it->is_null()) *field = it->get<std::string>();
    }
    // The name is later joined to a directory, where one such as "../x.wav" would lead out of it.
    if (!is_plain_file_name(entry.file_name))
      return std::unexpected(HistoryError{ErrorSource::json, "recording name is not a plain file name"});
    return entry;
  } catch (const json::exception& e) {
    return std::unexpected(HistoryError{ErrorSource::json, e.what()});
  }
}

HistoryResult<> write_pending_entry(const fs::path& dir, const NewEntry& entry) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(HistoryError{ErrorSource::file_system, "Cannot create " + dir.string() + ": " + ec.message()});
    // What was said is the user's alone, as the recordings are.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // Named after the recording, so writing the same entry again replaces its earlier file.
  const fs::path path = dir / (entry.file_name + ".json");
  // The leading dot makes read_pending_entries pass over a half-written file. It lies in the same
  // directory because a rename replaces its target in one step only within one file system.
  const fs::path temporary = dir / ("." + entry.file_name + ".json.tmp");
  if (auto written = write_synced(temporary, pending_entry_to_json(entry)); !written) {
    // The result of the removal is ignored; the error worth reporting is the one in written.
    fs::remove(temporary, ec);
    return written;
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return std::unexpected(HistoryError{ErrorSource::file_system, "Cannot write " + path.string() + ": " + ec.message()});
  }
  return {};
}

std::vector<PendingFile> read_pending_entries(const fs::path& dir) {
  std::vector<PendingFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // increment(ec) reports a failure where ++ would throw; the loop then ends and the entries read
  // so far are kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // A separate code, so that a failed type check skips this file only; in ec it would end the
    // loop.
    std::error_code type_ec;
    if (name.starts_with(".") || !name.ends_with(".json") || !it->is_regular_file(type_ec)) continue;
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that cannot be opened is not bad() but reads as empty text, which the JSON parser
    // refuses, so it is logged too.
    HistoryResult<NewEntry> entry = in.bad() ? HistoryResult<NewEntry>(std::unexpected(HistoryError{
                                                   ErrorSource::file_system, "read failed"}))
                                             : pending_entry_from_json(text);
    if (!entry) {
      log::warn(kLogTarget, "Cannot read the waiting history entry {}: {}", path.string(), entry.error().message());
      continue;
    }
    out.push_back({path, std::move(*entry)});
  }
  // Times are whole seconds and may be equal; the file name then decides, so the result does not
  // depend on the order the directory gives.
  std::sort(out.begin(), out.end(), [](const PendingFile& a, const PendingFile& b) {
    return std::tie(a.entry.timestamp, a.entry.file_name) < std::tie(b.entry.timestamp, b.entry.file_name);
  });
  return out;
}

}  // namespace vellacor::history
