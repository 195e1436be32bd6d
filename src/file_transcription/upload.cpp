/*
 * Transcribes a file remotely in three requests: one obtains an upload address and object key, a
 * PUT sends the bytes to that address, and the last names the key and returns the transcript
 * chunks. Each step needs the result of the one before, and the first failure ends the run with a
 * message for the user. Details go to the log, while replies are parsed strictly by helpers that
 * throw and are caught around each parse. One cancel token covers the requests and the reading of
 * the file.
 */
#include "file_transcription/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/log.hpp"
#include "remote_stt/protocol.hpp"
#include "utils/network/auth_token.hpp"
#include "utils/network/http_client.hpp"
#include "utils/network/network_errors.hpp"

namespace vellacor::file_transcription {
namespace {

constexpr std::string_view kLog = "vellacor_app_lib::file_transcription";
constexpr std::string_view kPresignAction = "preparing the file upload";
constexpr std::string_view kUploadAction = "uploading the file";
constexpr std::string_view kCompleteAction = "finalizing the transcription";

using Json = nlohmann::json;

// Derives from std::runtime_error so that one catch of std::exception handles both these errors
// and the JSON library's own.
struct Invalid : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a reply strictly: trailing text is an error, and so is a listed
// member written twice (the JSON reader would keep the last silently).
Json parse_reply(const std::string& body, const std::set<std::string, std::less<>>& listed) {
  // One set of keys for each object currently open, innermost last. Two chunks may each have a
  // "text", because each has its own set; a second "text" within one chunk throws.
  std::vector<std::set<std::string>> seen;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) seen.emplace_back();
    if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (event == Json::parse_event_t::key && !seen.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (listed.contains(key) && !seen.back().insert(key).second) throw Invalid("duplicate field `" + key + "`");
    }
    // Returning true keeps the value; false would make the parser drop it.
    return true;
  };
  return Json::parse(body, check);
}

// A member by name, or the array form's element by position.
const Json* field(const Json& j, std::string_view name, std::size_t position) {
  // The pointer returned points into `j`, so it is valid only while `j` lives. Null means absent,
  // in an object without the name or an array that is too short; any other kind of value throws.
  if (j.is_object()) {
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
  }
  if (j.is_array()) return position < j.size() ? &j[position] : nullptr;
  throw Invalid("expected an object");
}

std::string required_text(const Json& j, std::string_view name, std::size_t position) {
  const Json* v = field(j, name, position);
  if (v == nullptr) throw Invalid(fmt::format("missing field `{}`", name));
  if (!v->is_string()) throw Invalid(fmt::format("`{}` is not a string", name));
  return v->get<std::string>();
}

std::optional<double> optional_seconds(const Json& j, std::string_view name, std::size_t position) {
  const Json* v = field(j, name, position);
  // An absent time and an explicit null mean the same, but a value of another type is an error.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) throw Invalid(fmt::format("`{}` is not a number", name));
  return v->get<double>();
}

std::uint32_t required_index(const Json& j, std::string_view name, std::size_t position) {
  const Json* v = field(j, name, position);
  if (v == nullptr) throw Invalid(fmt::format("missing field `{}`", name));
  // The range is tested on the 64-bit value before narrowing: 4294967295 is accepted, while
  // 4294967296 would wrap to 0 and is refused. Fractions such as 2.0 are refused as well, since
  // the JSON reader stores them as floating point.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFull)
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 0xFFFFFFFFll)
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  throw Invalid(fmt::format("`{}` is not an unsigned 32-bit integer", name));
}

struct PresignResponse {
  std::string upload_url;
  std::string object_key;
};

PresignResponse parse_presign(const std::string& body) {
  const Json j = parse_reply(body, {"upload_url", "object_key"});
  // The numbers are places in the array form, so ["u", "k"] reads as upload_url "u" and object_key
  // "k". Braces evaluate in order, so a missing upload_url is reported first.
  return {required_text(j, "upload_url", 0), required_text(j, "object_key", 1)};
}

struct TranscriptChunk {
  std::uint32_t chunk_index;
  std::optional<double> start_time_sec;
  std::optional<double> end_time_sec;
  std::string text;
};

std::vector<TranscriptChunk> parse_complete(const std::string& body) {
  // The duplicate check works by name at every depth, so the list holds the outer member and the
  // members of a chunk together.
  const Json j = parse_reply(body, {"chunks", "chunk_index", "start_time_sec", "end_time_sec", "text"});
  const Json* chunks = field(j, "chunks", 0);
  if (chunks == nullptr) throw Invalid("missing field `chunks`");
  if (!chunks->is_array()) throw Invalid("`chunks` is not a sequence");
  std::vector<TranscriptChunk> out;
  for (const auto& c : *chunks)
    out.push_back({required_index(c, "chunk_index", 0), optional_seconds(c, "start_time_sec", 1),
                   optional_seconds(c, "end_time_sec", 2), required_text(c, "text", 3)});
  return out;
}

std::string unexpected_response(std::string_view action) {
  return fmt::format("The server returned an unexpected response while {}. Please try again.", action);
}

network::HeaderList auth_headers(const desktop::App& app) {
  network::HeaderList headers{{"Content-Type", "application/json"}};
  // The token is looked up for each call, and without one the request goes out with no
  // Authorization header.
  if (auto state = network::lookup_auth_token_state(app))
    if (auto token = state->token()) headers.push_back({"Authorization", "Bearer " + *token});
  return headers;
}

// The signed address's query is a credential: it stays out of the log.
std::string without_query(std::string text, const std::string& url) {
  const auto q = url.find('?');
  if (q == std::string::npos) return text;
  const std::string query = url.substr(q);
  // The query starts with "?", so it is never empty and each pass removes something. The search
  // resumes at the same place, because the text after the removed part has moved there.
  for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at)) text.erase(at, query.size());
  return text;
}

// Logs and describes a failed request or an error status; nothing on success.
std::optional<std::string> check(const std::expected<network::HttpResponse, network::RequestError>& reply,
                                 std::string_view action, std::string_view failed_log, std::string_view status_log,
                                 const std::string& scrub_url = {}) {
  if (!reply) {
    // A cancelled request is what the user asked for, not a fault.
    if (reply.error().cancelled)
      log::info(kLog, "{}{}", failed_log, reply.error().detail);
    else
      log::error(kLog, "{}{}", failed_log, without_query(reply.error().detail, scrub_url));
    return network::describe_request_error(action, reply.error());
  }
  // Any status outside 400 to 599 passes as success here; for the JSON replies the parser then
  // judges the body.
  if (reply->status >= 400 && reply->status <= 599) {
    log::error(kLog, "{}{}", status_log, network::status_line_text(reply->status));
    return network::describe_http_status_error(action, reply->status);
  }
  return std::nullopt;
}

// Opened without waiting (a pipe would wait for a writer) and checked on the
// handle itself; read to its end, which a regular file has, but never past
// `max` bytes, should it grow meanwhile.
std::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t max,
                                                          const network::CancelToken* cancel) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    // Closes the descriptor on every return below, including those for errors and cancellation.
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Refuses a file that is already too large before any memory is reserved for it.
  if (static_cast<std::uint64_t>(st.st_size) > max) return std::unexpected(std::string(std::strerror(EFBIG)));
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 1 << 16> buf;
  for (;;) {
    // Looked at before each read of at most 64 KiB, so a cancel doesn't wait for the whole file.
    if (cancel && cancel->is_cancelled()) return std::unexpected(std::string("cancelled"));
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal may interrupt a read before it delivers data; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return data;
    // Tested before the append, so `data` never holds more than `max` bytes even if the file has
    // grown since fstat.
    if (data.size() + static_cast<std::size_t>(n) > max) return std::unexpected(std::string(std::strerror(EFBIG)));
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view content_type_for_extension(const std::optional<std::string>& extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},         {"m4a", "audio/mp4"},
      {"mp4", "audio/mp4"},        {"ogg", "audio/ogg"},         {"opus", "audio/ogg"},
      {"aac", "audio/aac"},        {"wma", "audio/x-ms-wma"},    {"flac", "audio/flac"},
      {"webm", "video/webm"},      {"mkv", "video/x-matroska"},  {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},
  };
  if (extension)
    for (const auto& [ext, type] : kTypes)
      if (*extension == ext) return type;
  return "application/octet-stream";
}

void emit_file_transcription_progress(const desktop::App& app, std::string_view stage) {
  // Progress is only informative, so an exception from emitting it must not end the transcription.
  try {
    app.emit(kProgressEvent, Json{{"stage", stage}});
  } catch (const std::exception&) {
  }
}

// Blocks through all three steps, so it belongs on a worker thread. `upload_base` is taken by
// value because its trailing slashes are trimmed before the paths are appended.
std::expected<std::vector<TranscriptionSegment>, std::string> upload_and_transcribe_file(
    const desktop::App& app, const std::string& path, std::string upload_base, const settings::AppSettings& settings,
    const UploadLimits& limits, std::shared_ptr<network::CancelToken> cancel) {
  auto client = network::HttpClient::create({});
  if (!client) {
    log::error(kLog, "Presign request failed: {}", client.error());
    return std::unexpected(network::describe_request_error(kPresignAction, {.detail = client.error()}));
  }
  // Shared by the three requests, so a change made between two of them affects every later one.
  network::RequestOptions options;
  options.connect_timeout = limits.connect;
  options.stall_timeout = limits.stall;
  options.cancel = cancel;

  while (!upload_base.empty() && upload_base.back() == '/') upload_base.pop_back();
  std::string file_name = std::filesystem::path(path).filename().string();
  // A path ending in a slash has no last component, and the request still needs a name.
  if (file_name.empty()) file_name = "audio.bin";
  // The same type is declared in the presign request and sent as the PUT's header; keep the two
  // equal.
  const std::string content_type(content_type_for_extension(file_extension(path)));

  emit_file_transcription_progress(app, "presigning");
  const Json presign_body{{"content_type", content_type}, {"file_name", file_name}};
  auto presign_reply =
      client->send("POST", upload_base + "/api/uploads/presign", auth_headers(app), presign_body.dump(), options);
  if (auto failed = check(presign_reply, kPresignAction, "Presign request failed: ",
                          "Presign request returned error status: "))
    return std::unexpected(*failed);
  PresignResponse presign;
  try {
    presign = parse_presign(presign_reply->body);
  } catch (const std::exception& e) {
    log::error(kLog, "Presign response parse failed: {}", e.what());
    return std::unexpected(unexpected_response(kPresignAction));
  }

  emit_file_transcription_progress(app, "uploading");
  // Read here, on the caller's own worker: never a wait for another job of its pool.
  auto bytes = read_regular_file(path, kMaxFileBytes, cancel.get());
  // The file is read only after the address has been granted, so an unreadable file is reported
  // after the first request.
  if (!bytes) return std::unexpected("Failed to read file: " + bytes.error());
  auto upload_reply =
      client->send("PUT", presign.upload_url, {{"Content-Type", content_type}}, *bytes, options);
  // The bytes are no longer needed, and processing may take long. clear alone keeps the capacity,
  // so shrink_to_fit asks for the memory to be released.
  bytes->clear();
  bytes->shrink_to_fit();
  if (auto failed = check(upload_reply, kUploadAction, "Upload request failed: ",
                          "Upload request returned error status: ", presign.upload_url))
    return std::unexpected(*failed);

  emit_file_transcription_progress(app, "processing");
  const auto language = remote_stt::normalize_remote_language(settings.selected_language);
  // The member is sent in any case, as null when no language results from the setting.
  const Json complete_body{{"language", language ? Json(*language) : Json(nullptr)},
                           {"object_key", presign.object_key},
                           {"postprocess_enabled", settings.stt_ws_post_process_enabled}};
  // Only the last request gets this stall limit, since the server may stay quiet while it
  // transcribes.
  options.stall_timeout = limits.processing_stall;
  auto complete_reply =
      client->send("POST", upload_base + "/api/uploads/complete", auth_headers(app), complete_body.dump(), options);
  if (auto failed = check(complete_reply, kCompleteAction, "Complete request failed: ",
                          "Complete request returned error status: "))
    return std::unexpected(*failed);
  const std::string& body = complete_reply->body;
  log::info(kLog, "Upload complete response body: {}", body);
  std::vector<TranscriptChunk> chunks;
  try {
    chunks = parse_complete(body);
  } catch (const std::exception& e) {
    log::error(kLog, "Complete response parse error: {}. Body was: {}", e.what(), body);
    return std::unexpected(unexpected_response(kCompleteAction));
  }
  // Chunks may arrive in any order: indexes 2, 0, 1 become 0, 1, 2. The sort is stable, so chunks
  // with equal indexes keep the order of the reply.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const auto& a, const auto& b) { return a.chunk_index < b.chunk_index; });
  std::vector<TranscriptionSegment> out;
  out.reserve(chunks.size());
  // The server's index is kept as it is, so gaps such as 0, 2, 5 are not renumbered. The text is
  // moved out, so `chunks` must not be used afterwards.
  for (auto& c : chunks) out.push_back({c.chunk_index, std::move(c.text), c.start_time_sec, c.end_time_sec});
  return out;
}

}  // namespace vellacor::file_transcription
