// Unpacking directory models delivered as gzip-compressed tar archives.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/log.hpp"
#include "managers/model/model_manager.hpp"

namespace vellacor::model {
namespace fs = std::filesystem;

namespace {

// Bytes asked for per read of the compressed file, so memory use does not grow with the archive's
// size.
constexpr std::size_t kReadBlock = 32 * 1024;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path below the unpacking directory, or nothing when it would
// land outside it (absolute, or climbing with "..") or names the directory
// itself. "." components are dropped.
std::optional<fs::path> contained_path(const char* name) {
  if (!name || !*name) return std::nullopt;
  const fs::path raw(name);
  if (raw.is_absolute()) return std::nullopt;
  fs::path out;
  for (const auto& part : raw) {
    // Refused even where the climb would stay inside: "a/../b" gives nothing, not "b".
    if (part == "..") return std::nullopt;
    // A trailing slash yields an empty last component, so "inner/" and "./inner" both come out as
    // "inner".
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Regular files and directories are unpacked. Links could point anywhere
// (or let a later entry write through them), and devices and pipes have no
// place in a model, so those are left out.
std::expected<void, std::string> unpack(int archive_fd, const fs::path& into, const std::string& id) {
  // Owned by smart pointers because the many early returns below must still free both handles.
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Without the permission flag, modes from the archive go through the process umask; modification
  // times are restored.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(reader.get(), archive_fd, kReadBlock) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(reader.get())));

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive codes fall as severity rises, so a plain warning passes here and only failed or
    // fatal results stop the unpacking.
    if (r < ARCHIVE_WARN) return std::unexpected(std::string(archive_error_string(reader.get())));
    const char* name = archive_entry_pathname(entry);
    const auto type = archive_entry_filetype(entry);
    auto relative = contained_path(name);
    // Tar stores a hard link as a regular entry with a link target, so the type alone would let it
    // through.
    const bool kept_kind = (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) || type == AE_IFDIR;
    if (!relative || !kept_kind) {
      const std::string_view shown = name ? name : "";
      // Archives packed from "." carry an entry for the root itself, which is dropped without a
      // warning.
      if (shown != "." && shown != "./") log::warn(kLogTarget, "Skipping archive entry of model {}: {}", id, shown);
      archive_read_data_skip(reader.get());
      continue;
    }
    // Names are placed under `into`, since the writer would otherwise resolve them against the
    // working directory. `name` points into the entry and must not be used once the path is
    // replaced.
    const std::string destination = (into / *relative).string();
    archive_entry_set_pathname(entry, destination.c_str());
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return std::unexpected(std::string(archive_error_string(writer.get())));
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t at = 0;
      // Blocks carry their own offset, so the holes of a sparse file are kept by passing `at` on
      // to the writer.
      for (;;) {
        const int d = archive_read_data_block(reader.get(), &block, &size, &at);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return std::unexpected(std::string(archive_error_string(reader.get())));
        if (archive_write_data_block(writer.get(), block, size, at) < ARCHIVE_WARN)
          return std::unexpected(std::string(archive_error_string(writer.get())));
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return std::unexpected(std::string(archive_error_string(writer.get())));
  }
  // Closing applies directory attributes the writer put off until its entries were done; the
  // deleter would discard an error from that.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN)
    return std::unexpected(std::string(archive_error_string(writer.get())));
  return {};
}

}  // namespace

// Takes the same lock as set_extraction_running, so other threads may ask while an extraction is
// under way.
bool ModelManager::is_extraction_running(std::string_view id) const {
  std::lock_guard lock(extracting_mutex_);
  return extracting_.contains(id);
}

// Unpacks into a sibling directory and renames the result into place, so the final name never
// shows a half-written model. The id is marked first, because update_download_status treats an
// unmarked unpacking directory as an interrupted leftover and deletes it.
std::expected<void, std::string> ModelManager::extract_archive(const std::string& id, const std::string& filename) {
  set_extraction_running(id, true);
  struct Unmark {
    ModelManager* self;
    const std::string& id;
    ~Unmark() { self->set_extraction_running(id, false); }
  };
  // Optional so that the mark can be dropped before the final event, letting a listener see the
  // extraction as ended; the other returns leave it to the destructor.
  std::optional<Unmark> unmark;
  unmark.emplace(this, id);

  emit(kExtractionStartedEvent, id);
  log::info(kLogTarget, "Extracting archive for directory-based model: {}", id);

  const fs::path archive_path = models_dir_ / (filename + ".partial");
  const fs::path unpacking = models_dir_ / (filename + ".extracting");
  const fs::path target = models_dir_ / filename;
  std::error_code ec;
  // The status of the link itself is read, so a dangling link under this name is found and removed
  // too.
  if (fs::exists(fs::symlink_status(unpacking, ec))) fs::remove_all(unpacking, ec);
  ec.clear();
  fs::create_directories(unpacking, ec);
  if (ec) return std::unexpected(ec.message());

  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  auto unpacked = unpack(fd, unpacking, id);
  ::close(fd);
  if (!unpacked) {
    const std::string text = "Failed to extract archive: " + unpacked.error();
    fs::remove_all(unpacking, ec);
    // Dropped only after the clean-up, so the id counts as running while files are still being
    // deleted.
    unmark.reset();
    nlohmann::ordered_json payload;
    payload["error"] = text;
    payload["model_id"] = id;
    emit(kExtractionFailedEvent, payload);
    return std::unexpected(text);
  }

  // Only real directories directly below the unpacking directory are counted. With "README" and
  // "inner/model.onnx" the count is 1, so "inner" becomes the model and README is discarded.
  std::vector<fs::path> dirs;
  fs::directory_iterator it(unpacking, ec);
  if (ec) return std::unexpected(ec.message());
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (!type_ec && fs::is_directory(status)) dirs.push_back(it->path());
  }
  if (ec) return std::unexpected(ec.message());
  const bool single = dirs.size() == 1;
  const fs::path source = single ? dirs.front() : unpacking;

  // A rename cannot replace a directory that has contents, so the old model goes first.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(ec.message());
  }
  ec.clear();
  fs::rename(source, target, ec);
  if (ec) return std::unexpected(ec.message());
  // Only needed for a single folder; otherwise the unpacking directory itself was renamed and is
  // gone.
  if (single) fs::remove_all(unpacking, ec);

  log::info(kLogTarget, "Successfully extracted archive for model: {}", id);
  unmark.reset();
  emit(kExtractionCompletedEvent, id);
  fs::remove(archive_path, ec);
  return {};
}

}  // namespace vellacor::model
