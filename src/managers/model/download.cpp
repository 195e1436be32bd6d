// Downloading, cancelling and deleting models.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/log.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/model/transfer_end.hpp"
#include "speech_engines/whisper/model_check.hpp"
#include "utils/network/http_client.hpp"
#include "utils/network/network_errors.hpp"

namespace vellacor::model {
namespace fs = std::filesystem;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The partial file, written piece by piece with no buffering of our own.
class PartialFile {
 public:
  ~PartialFile() { close(); }
  std::expected<void, std::string> open(const fs::path& path, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) return std::unexpected(errno_text(errno));
    return {};
  }
  std::expected<void, std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

nlohmann::ordered_json progress_payload(const std::string& id, std::uint64_t downloaded, std::uint64_t total,
                                        bool last) {
  double percentage = 0.0;
  if (total > 0)
    percentage = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  else if (last)
    percentage = 100.0;
  nlohmann::ordered_json p;
  p["model_id"] = id;
  p["downloaded"] = downloaded;
  p["total"] = total;
  p["percentage"] = percentage;
  return p;
}

// The validator of the file a partial download belongs to, kept beside it so
// that a resume asks for the rest of that file and no other.
fs::path validator_path(const fs::path& partial) { return fs::path(partial.native() + ".validator"); }

// A strong ETag, else the modification date: what "If-Range" may carry.
std::optional<std::string> validator_of(const network::StreamHead& head) {
  if (head.etag && !head.etag->starts_with("W/")) return head.etag;
  return head.last_modified;
}

std::optional<std::string> read_validator(const fs::path& partial) {
  std::ifstream in(validator_path(partial), std::ios::binary);
  std::string value;
  if (!in || !std::getline(in, value) || value.empty()) return std::nullopt;
  return value;
}

void write_validator(const fs::path& partial, const std::optional<std::string>& value) {
  const fs::path path = validator_path(partial);
  std::error_code ec;
  if (!value) {
    fs::remove(path, ec);
    return;
  }
  const fs::path temporary(path.native() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *value << '\n';
    if (!out.flush()) {
      fs::remove(temporary, ec);
      fs::remove(path, ec);
      return;
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) fs::remove(temporary, ec);
}

// Why a partial answer cannot continue the partial file: it must hold the
// rest of the file from the byte asked for, to the end of the length it
// declares for the whole file, in as many bytes as it says it sends.
std::optional<std::string> partial_reply_mismatch(const network::StreamHead& head, std::uint64_t offset) {
  const std::string prefix = "Download does not continue the file: ";
  if (!head.range_start || !head.range_end || !head.complete_length)
    return prefix + "the server's partial answer names no complete byte range";
  const std::uint64_t first = *head.range_start, last = *head.range_end, whole = *head.complete_length;
  const std::string sent = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(whole);
  if (first != offset || last < first || last + 1 != whole)
    return prefix + "asked for the bytes from " + std::to_string(offset) + " on, the server sent " + sent;
  if (head.content_length && *head.content_length != last - first + 1)
    return prefix + "the server announced " + std::to_string(*head.content_length) + " bytes for " + sent;
  return std::nullopt;
}

// The structural check the engine makes before it loads a file of this
// kind. An archive is checked by its unpacking, which fails on a cut or
// foreign file.
std::expected<void, std::string> check_model_file(const ModelInfo& info, const fs::path& file) {
  if (info.is_directory || info.engine_type != EngineType::Whisper) return {};
  return speech_engines::check_whisper_model_file(file);
}

}  // namespace

TransferOutcome transfer_outcome(const TransferEnd& end) {
  // A cancel that came after the last declared byte was written changes
  // nothing: the file is whole, and keeping it as a partial one would make
  // every later resume ask for a range past its end. A body that ended short
  // of the declared total is not whole, whatever the client made of it (a
  // close-delimited reply ends without an error).
  const bool whole =
      end.client_ok && end.client_complete && !end.failed && (end.total == 0 || end.downloaded == end.total);
  const bool all_bytes = end.total > 0 && end.downloaded == end.total && !end.failed && !end.stopped_for_cancel;
  // Otherwise a cancel wins over whatever else ended the transfer at the same time.
  if (!whole && !all_bytes && (end.stopped_for_cancel || end.cancel_requested)) return TransferOutcome::cancelled;
  if (end.failed) return TransferOutcome::failed;
  if (!end.client_ok && !all_bytes) return TransferOutcome::client_failed;
  return TransferOutcome::complete;
}

void ModelManager::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (!app_) return;
  try {
    app_->emit(event, desktop::Json(payload));
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "Could not emit {}: {}", event, e.what());
  }
}

void ModelManager::set_downloading(std::string_view id, bool downloading) {
  std::lock_guard lock(models_mutex_);
  for (auto& m : models_)
    if (m.id == id) m.is_downloading = downloading;
}

bool ModelManager::is_download_running(std::string_view id) const {
  std::lock_guard lock(cancel_mutex_);
  return cancel_flags_.contains(id);
}

std::expected<void, std::string> ModelManager::download_model(const std::string& id) {
  auto found = get_model_info(id);
  if (!found) return std::unexpected("Model not found: " + id);
  const ModelInfo info = *found;
  if (!info.url) return std::unexpected(std::string("No download URL for model"));

  const fs::path target = model_path(models_dir_, info);
  const fs::path partial = partial_path(models_dir_, info);
  std::error_code ec;
  if (fs::exists(target, ec)) {
    fs::remove(partial, ec);
    fs::remove(validator_path(partial), ec);
    update_download_status();
    return {};
  }

  std::uint64_t offset = 0;
  if (fs::exists(partial, ec)) {
    offset = fs::file_size(partial, ec);
    if (ec) return std::unexpected(ec.message());
    log::info(kLogTarget, "Resuming download of model {} from byte {}", id, offset);
  } else {
    log::info(kLogTarget, "Starting fresh download of model {} from {}", id, *info.url);
  }

  // Two downloads of one model would write into the same partial file; the
  // second is refused while the first runs.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(cancel_mutex_);
    if (cancel_flags_.contains(id)) return std::unexpected("Download already in progress for model: " + id);
    cancel_flags_.emplace(id, cancel);
  }
  set_downloading(id, true);

  // Every way out leaves the entry not downloading and the flag unregistered.
  bool downloaded_ok = false;
  struct Finish {
    ModelManager* self;
    const std::string& id;
    bool& downloaded_ok;
    ~Finish() {
      {
        std::lock_guard lock(self->models_mutex_);
        for (auto& m : self->models_) {
          if (m.id != id) continue;
          m.is_downloading = false;
          if (downloaded_ok) {
            m.is_downloaded = true;
            m.partial_size = 0;
          }
        }
      }
      std::lock_guard lock(self->cancel_mutex_);
      self->cancel_flags_.erase(id);
    }
  };
  std::optional<Finish> finish;
  finish.emplace(this, id, downloaded_ok);

  auto client = network::HttpClient::create({});
  if (!client) return std::unexpected(client.error());

  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  PartialFile file;
  auto last_progress = std::chrono::steady_clock::now();

  for (;;) {
    std::optional<std::string> failure;
    bool restart = false;
    bool cancelled = false;
    bool already_complete = false;
    bool past_end = false;
    bool changed = false;

    network::HeaderList headers;
    const std::optional<std::string> validator = offset > 0 ? read_validator(partial) : std::nullopt;
    if (offset > 0) headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    // A file changed on the server comes back whole instead of as a tail of
    // another version.
    if (validator) headers.push_back({"If-Range", *validator});
    network::StreamOptions options;
    options.follow_redirects = true;  // no credentials travel with a model download
    options.stop = cancel.get();
    network::StreamHandler handler;
    handler.on_head = [&](const network::StreamHead& head) {
      if (offset > 0 && head.status == 200) {
        restart = true;
        return false;
      }
      // A range past the end: the partial file may already be the whole
      // model (a run that ended after its last byte). Anything else about it
      // is unknown, and it is fetched again.
      if (offset > 0 && head.status == 416) {
        if (head.complete_length == offset) {
          already_complete = true;
          total = downloaded = offset;
        } else {
          restart = past_end = true;
        }
        return false;
      }
      if (head.status < 200 || head.status > 299) {
        failure = "Failed to download model: HTTP " + network::status_line_text(head.status);
        return false;
      }
      if (head.status == 206) {
        // Another version of the file than the partial one holds: start over.
        const auto now = validator_of(head);
        if (offset > 0 && validator && now && *now != *validator) {
          restart = changed = true;
          return false;
        }
        if (auto wrong = partial_reply_mismatch(head, offset)) {
          log::warn(kLogTarget, "Partial answer for model {} refused: {}", id, *wrong);
          failure = std::move(*wrong);
          return false;
        }
        total = *head.complete_length;
      } else {
        // A response that declares no length leaves the total unknown, also
        // when resuming: the known part alone is no expected size.
        total = head.content_length ? offset + *head.content_length : 0;
      }
      if (offset == 0) write_validator(partial, validator_of(head));
      downloaded = offset;
      if (auto opened = file.open(partial, offset > 0); !opened) {
        failure = opened.error();
        return false;
      }
      emit(kDownloadProgressEvent, progress_payload(id, downloaded, total, false));
      last_progress = std::chrono::steady_clock::now();
      return true;
    };
    handler.on_piece = [&](std::string_view piece) {
      if (cancel->load(std::memory_order_relaxed)) {
        cancelled = true;
        return false;
      }
      if (auto written = file.write(piece); !written) {
        failure = written.error();
        return false;
      }
      downloaded += piece.size();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress >= kProgressInterval) {
        emit(kDownloadProgressEvent, progress_payload(id, downloaded, total, false));
        last_progress = now;
      }
      return true;
    };

    auto result = client->get_stream(*info.url, headers, options, handler);
    if (already_complete) break;
    if (restart) {
      if (past_end || changed)
        log::warn(kLogTarget, "Partial file of model {} does not match the server's file, restarting download", id);
      else
        log::warn(kLogTarget, "Server doesn't support range requests for model {}, restarting download", id);
      fs::remove(partial, ec);
      fs::remove(validator_path(partial), ec);
      offset = 0;
      continue;
    }
    const TransferEnd end{.client_ok = result.has_value(),
                          .client_complete = result && *result == network::StreamEnd::complete,
                          .failed = failure.has_value(),
                          .stopped_for_cancel = cancelled,
                          .cancel_requested = cancel->load(std::memory_order_relaxed),
                          .total = total,
                          .downloaded = downloaded};
    switch (transfer_outcome(end)) {
      case TransferOutcome::cancelled:
        file.close();
        log::info(kLogTarget, "Download cancelled for: {}", id);
        return {};
      case TransferOutcome::failed:
        // A refusal of the server (404 for a file it does not publish) is
        // reported like a transport failure: the card says why, the log too.
        log::warn(kLogTarget, "Download of model {} failed: {}", id, *failure);
        return std::unexpected(*failure);
      case TransferOutcome::client_failed:
        log::warn(kLogTarget, "Download of model {} failed: {}", id, result.error().detail);
        return std::unexpected(result.error().detail);
      case TransferOutcome::complete:
        break;
    }
    break;
  }

  emit(kDownloadProgressEvent, progress_payload(id, downloaded, total, true));
  file.close();

  if (total > 0) {
    const auto size = fs::file_size(partial, ec);
    if (ec) return std::unexpected(ec.message());
    if (size != total) {
      fs::remove(partial, ec);
      fs::remove(validator_path(partial), ec);
      log::warn(kLogTarget, "Download of model {} ended with {} of {} bytes", id, size, total);
      return std::unexpected("Download incomplete: expected " + std::to_string(total) + " bytes, got " +
                             std::to_string(size) + " bytes");
    }
  }
  // Also what catches a reply without a declared length that ended early.
  if (auto usable = check_model_file(info, partial); !usable) {
    fs::remove(partial, ec);
    fs::remove(validator_path(partial), ec);
    log::warn(kLogTarget, "Downloaded file of model {} is not a usable model: {}", id, usable.error());
    return std::unexpected("Downloaded file is not a usable model: " + usable.error());
  }

  if (info.is_directory) {
    if (auto extracted = extract_archive(id, info.filename); !extracted) return extracted;
  } else {
    fs::rename(partial, target, ec);
    if (ec) return std::unexpected(ec.message());
  }

  fs::remove(validator_path(partial), ec);
  downloaded_ok = true;
  finish.reset();
  emit(kDownloadCompleteEvent, id);
  log::info(kLogTarget, "Successfully downloaded model {} to {}", id, target.string());
  return {};
}

void ModelManager::cancel_download(const std::string& id) {
  log::debug(kLogTarget, "ModelManager: cancel_download called for: {}", id);
  {
    std::lock_guard lock(cancel_mutex_);
    if (auto it = cancel_flags_.find(id); it != cancel_flags_.end()) {
      it->second->store(true, std::memory_order_relaxed);
      log::info(kLogTarget, "Cancellation flag set for: {}", id);
    } else {
      log::warn(kLogTarget, "No active download found for: {}", id);
    }
  }
  set_downloading(id, false);
  update_download_status();
  emit(kDownloadCancelledEvent, id);
  log::info(kLogTarget, "Download cancellation initiated for: {}", id);
}

std::expected<void, std::string> ModelManager::delete_model(const std::string& id) {
  log::debug(kLogTarget, "ModelManager: delete_model called for: {}", id);
  auto found = get_model_info(id);
  if (!found) return std::unexpected("Model not found: " + id);
  const ModelInfo info = *found;
  log::debug(kLogTarget, "ModelManager: Found model info: {}", model_info_debug_text(info));

  const fs::path target = model_path(models_dir_, info);
  const fs::path partial = partial_path(models_dir_, info);
  log::debug(kLogTarget, "ModelManager: Model path: \"{}\"", target.string());
  log::debug(kLogTarget, "ModelManager: Partial path: \"{}\"", partial.string());

  std::error_code ec;
  bool removed = false;
  if (info.is_directory) {
    // A link to a directory counts; remove_all then removes the link itself.
    if (fs::is_directory(target, ec)) {
      log::info(kLogTarget, "Deleting model directory at: {}", target.string());
      fs::remove_all(target, ec);
      if (ec) return std::unexpected(ec.message());
      log::info(kLogTarget, "Model directory deleted successfully");
      removed = true;
    }
  } else if (fs::exists(fs::symlink_status(target, ec))) {
    log::info(kLogTarget, "Deleting model file at: {}", target.string());
    fs::remove(target, ec);
    if (ec) return std::unexpected(ec.message());
    log::info(kLogTarget, "Model file deleted successfully");
    removed = true;
  }

  fs::remove(validator_path(partial), ec);
  if (fs::exists(fs::symlink_status(partial, ec))) {
    log::info(kLogTarget, "Deleting partial file at: {}", partial.string());
    fs::remove(partial, ec);
    if (ec) return std::unexpected(ec.message());
    log::info(kLogTarget, "Partial file deleted successfully");
  } else if (!removed) {
    return std::unexpected(std::string("No model files found to delete"));
  }

  if (info.is_custom) {
    std::lock_guard lock(models_mutex_);
    std::erase_if(models_, [&](const ModelInfo& m) { return m.id == id; });
    log::debug(kLogTarget, "ModelManager: removed custom model from available models");
  } else {
    update_download_status();
    log::debug(kLogTarget, "ModelManager: download status updated");
  }
  emit(kModelDeletedEvent, id);
  return {};
}

}  // namespace vellacor::model
