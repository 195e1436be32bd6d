/*
 * Builds the model catalogue, keeps its download state in step with the disk and answers which
 * models can be used. Creation joins the fixed built-in rows with ".bin" files found in the models
 * directory, reads their state and then mends the selected model in the settings. Later calls work
 * on that one list under models_mutex_ and hand out copies. Running downloads and extractions are
 * tracked apart from it, under locks of their own, and update_download_status merges them in.
 */
#include "managers/model/model_manager.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "settings/app_dirs.hpp"
#include "settings/store.hpp"

namespace vellacor::model {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCustomDescription = "Not officially supported";
constexpr std::uint64_t kBytesPerMb = std::uint64_t{1} << 20;

// The first code point of `word` in its full upper-case mapping (which may
// be longer, "ß" gives "SS"), the rest unchanged.
std::string upper_first(std::string_view word) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(word.data());
  int32_t end = 0;
  UChar32 c = 0;
  // Moves `end` past the first code point, in bytes. The word must not be empty, as the macro
  // reads a byte before checking; split_white_space only yields words with content.
  U8_NEXT(bytes, end, static_cast<int32_t>(word.size()), c);
  std::string out;
  // The root locale keeps the result independent of the user's language; under Turkish rules "i"
  // would become a dotted capital.
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), end)).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  out.append(word.substr(static_cast<std::size_t>(end)));
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  // Set while inside a word, to the byte where it began.
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = core::decode_utf8(s, i);
    // A byte sequence that does not decode counts as part of a word, so nothing is lost from the
    // text.
    const bool space = c.valid && core::is_unicode_white_space(c.cp);
    if (space && start) {
      words.push_back(s.substr(*start, i - *start));
      start.reset();
    } else if (!space && !start) {
      start = i;
    }
    i += c.len;
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start) words.push_back(s.substr(*start));
  return words;
}

// Finds the position of an entry by id; the caller holds the catalogue lock.
template <typename Models>
auto find_entry(Models& models, std::string_view id) {
  // Written as a template so that const methods get a const iterator from the same code.
  return std::find_if(models.begin(), models.end(), [id](const ModelInfo& m) { return m.id == id; });
}

// Appends an entry for each usable file that the catalogue does not already cover. A directory
// that cannot be read only logs a warning, leaving the built-in models available.
void discover_custom_models(const fs::path& models_dir, std::vector<ModelInfo>& models) {
  // Keeps a downloaded built-in file from showing up a second time as a custom model.
  std::set<std::string, std::less<>> builtin_files;
  for (const auto& m : models)
    if (!m.is_custom && !m.is_directory) builtin_files.insert(m.filename);

  std::error_code ec;
  fs::directory_iterator it(models_dir, ec);
  if (ec) {
    log::warn(kLogTarget, "Failed to discover custom models: {}", ec.message());
    return;
  }
  // Sorted, so that which of two files with the same id wins does not depend
  // on the file system's listing order.
  std::vector<fs::directory_entry> entries;
  // If the listing breaks off midway, the files read so far are still used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) log::warn(kLogTarget, "Failed to read directory entry: {}", ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  for (const auto& entry : entries) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;  // a link to a file counts
    const std::string file_name = entry.path().filename().native();
    // No id means the name does not qualify. That also drops unfinished downloads, since
    // "x.bin.partial" does not end in ".bin".
    auto id = custom_model_id(file_name);
    if (!id || builtin_files.contains(file_name)) continue;
    // "a.bin" and "a.bin.bin" both give the id "a"; the first in sorted order, "a.bin", is kept.
    // An id used by a built-in model is passed over as well.
    if (find_entry(models, *id) != models.end()) continue;

    std::uint64_t size_mb = 0;
    std::error_code size_ec;
    const auto length = fs::file_size(entry.path(), size_ec);
    if (size_ec) {
      log::warn(kLogTarget, "Failed to get metadata for {}: {}", file_name, size_ec.message());
    } else {
      // Whole megabytes, rounded down: a file of 1,500,000 bytes shows as 1 and one below
      // 1,048,576 bytes as 0. An unreadable size also stays 0, and the model is still listed.
      size_mb = length / kBytesPerMb;
    }
    log::info(kLogTarget, "Discovered custom Whisper model: {} ({}, {} MB)", *id, file_name, size_mb);

    // Fields not set here keep their defaults: no address to download from, scores of 0 and no
    // listed languages.
    ModelInfo m;
    m.id = *id;
    m.name = custom_model_display_name(*id);
    m.description = std::string(kCustomDescription);
    m.filename = file_name;
    m.size_mb = size_mb;
    m.is_downloaded = true;
    m.is_custom = true;
    m.engine_type = EngineType::Whisper;
    models.push_back(std::move(m));
  }
}

}  // namespace

// ---- catalogue pieces -------------------------------------------------------

const std::vector<std::string>& builtin_languages() {
  // clang-format off
  static const std::vector<std::string> languages{
      "en", "zh", "zh-Hans", "zh-Hant", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl",
      "ar", "sv", "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta",
      "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
      "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl",
      "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",
      "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt",
      "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  // clang-format on
  return languages;
}

// The environment variable wins over the address fixed at build time; an empty variable counts as
// not set.
std::string default_download_base_url() {
  const char* from_environment = std::getenv("VELLACOR_MODEL_DOWNLOAD_BASE_URL");
  return from_environment && *from_environment ? from_environment : VELLACOR_MODEL_DOWNLOAD_BASE_URL;
}

// Fills the catalogue from a constant table, in table order. That order matters:
// repair_selected_model picks the first downloaded entry, so an earlier row is preferred.
std::vector<ModelInfo> builtin_models(std::string_view download_base_url) {
  struct Row {
    const char* id;
    const char* name;
    const char* description;
    const char* filename;
    std::uint64_t size_mb;
    float accuracy;
    float speed;
    bool recommended;
  };
  // The balanced model leads and is the recommended one: the published ggml
  // files the default download base serves include it, but not the q4 file.
  static constexpr Row kRows[] = {
      {"whisper-large-v3-turbo-q5", "Whisper Turbo Q5 (Balanced)", "Balanced quality and speed.",
       "ggml-large-v3-turbo-q5_0.bin", 620, 0.78f, 0.75f, true},
      {"whisper-large-v3-turbo-q4", "Whisper Turbo Q4 (Smallest)", "Fastest option. Best for lower-memory devices.",
       "ggml-large-v3-turbo-q4_0.bin", 510, 0.72f, 0.90f, false},
      {"whisper-large-v3-turbo-q8", "Whisper Turbo Q8 (Best Quality)", "Highest quality of the built-in options.",
       "ggml-large-v3-turbo-q8_0.bin", 980, 0.84f, 0.55f, false},
  };
  std::vector<ModelInfo> out;
  for (const auto& r : kRows) {
    ModelInfo m;
    m.id = r.id;
    m.name = r.name;
    m.description = r.description;
    m.filename = r.filename;
    // One slash is put between the two, so the base address is expected without one at its end.
    m.url = std::string(download_base_url) + "/" + r.filename;
    m.size_mb = r.size_mb;
    m.engine_type = EngineType::Whisper;
    m.accuracy_score = r.accuracy;
    m.speed_score = r.speed;
    m.is_recommended = r.recommended;
    // Every built-in model gets its own copy of the same language list.
    m.supported_languages = builtin_languages();
    out.push_back(std::move(m));
  }
  return out;
}

// Derives the id by cutting every trailing ".bin", so "my-model.bin" gives "my-model". Because a
// leading dot is refused, at least one character is left after cutting.
std::optional<std::string> custom_model_id(std::string_view file_name) {
  constexpr std::string_view kExt = ".bin";
  if (file_name.empty() || file_name.front() == '.' || !file_name.ends_with(kExt) || !core::is_valid_utf8(file_name))
    return std::nullopt;
  while (file_name.ends_with(kExt)) file_name.remove_suffix(kExt.size());
  return std::string(file_name);
}

// Turns "my-model_v2" into "My Model V2". Runs of separators collapse into one space, so "a--b"
// becomes "A B".
std::string custom_model_display_name(std::string_view id) {
  std::string spaced(id);
  // Replacing single bytes is sound here, as UTF-8 never uses ASCII bytes inside a longer
  // sequence.
  std::replace_if(
      spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  std::string out;
  for (auto word : split_white_space(spaced)) {
    if (!out.empty()) out += ' ';
    out += upper_first(word);
  }
  return out;
}

// Rewrites the state fields from what lies on disk, treating lookup errors as not present. The
// caller must say whether an extraction is running, because for a directory model this also
// deletes an unpacking directory nobody is working on.
void refresh_download_status(ModelInfo& info, const fs::path& models_dir, bool extraction_running) {
  std::error_code ec;
  const fs::path path = model_path(models_dir, info);
  if (info.is_directory) {
    const fs::path unpacking = extracting_path(models_dir, info);
    if (!extraction_running && fs::exists(unpacking, ec)) {
      log::warn(kLogTarget, "Cleaning up interrupted extraction for model: {}", info.id);
      fs::remove_all(unpacking, ec);  // a failure leaves it for the next pass
    }
    info.is_downloaded = fs::is_directory(path, ec);
  } else {
    info.is_downloaded = fs::exists(path, ec);
  }
  // The disk cannot tell whether a download is active, so this is cleared and
  // update_download_status sets it again where one is.
  info.is_downloading = false;
  const fs::path partial = partial_path(models_dir, info);
  info.partial_size = 0;
  if (fs::exists(partial, ec)) {
    const auto size = fs::file_size(partial, ec);
    // On failure file_size returns the largest possible number, which must not reach the pages as
    // a size.
    info.partial_size = ec ? 0 : size;
  }
}

// Gives a path only for a model that is fully in place. The flags in `info` may be older than the
// disk, so the files are looked at again after the flags pass.
std::expected<fs::path, std::string> complete_model_path(const ModelInfo& info, const fs::path& models_dir) {
  if (!info.is_downloaded) return std::unexpected("Model not available: " + info.id);
  if (info.is_downloading) return std::unexpected("Model is currently downloading: " + info.id);
  std::error_code ec;
  const fs::path path = model_path(models_dir, info);
  // A ".partial" file beside the model means a download or extraction did not finish, so the model
  // is refused even though its path exists.
  const bool partial_left = fs::exists(partial_path(models_dir, info), ec);
  if (info.is_directory) {
    if (fs::is_directory(path, ec) && !partial_left) return path;
    return std::unexpected("Complete model directory not found: " + info.id);
  }
  if (fs::exists(path, ec) && !partial_left) return path;
  return std::unexpected("Complete model file not found: " + info.id);
}

// ---- ModelManager -------------------------------------------------------------

ModelManager::ModelManager(std::optional<desktop::App> app, fs::path models_dir, std::vector<ModelInfo> models)
    : app_(std::move(app)), models_dir_(std::move(models_dir)), models_(std::move(models)) {}

// The one place where a manager is set up; the steps depend on each other. The directory must
// exist before it is searched, and the list must be complete before states are read. A failure to
// find or make the directory is returned as text.
std::expected<std::shared_ptr<ModelManager>, std::string> ModelManager::create(ModelManagerOptions options) {
  fs::path data_dir = options.app_data_dir;
  if (data_dir.empty()) {
    auto resolved = settings::resolve_app_data_dir();
    if (!resolved) return std::unexpected("Failed to get app data dir: " + resolved.error());
    data_dir = *resolved;
  }
  fs::path models_dir = data_dir / "models";
  std::error_code ec;
  if (!fs::exists(models_dir, ec)) {
    fs::create_directories(models_dir, ec);
    if (ec) return std::unexpected(ec.message());
  }

  // An address in the options comes first, then the environment, then the build's own.
  auto models = builtin_models(options.download_base_url.empty() ? default_download_base_url()
                                                                  : options.download_base_url);
  discover_custom_models(models_dir, models);

  std::shared_ptr<ModelManager> manager(
      new ModelManager(std::move(options.app), std::move(models_dir), std::move(models)));
  // Must come before the repair, which chooses by is_downloaded; custom entries already have it
  // set, but built-in ones start as false.
  manager->update_download_status();
  manager->repair_selected_model();
  return manager;
}

// Clears a selection whose id is no longer in the catalogue, then fills an empty selection. A
// known model that is merely not downloaded stays selected.
void ModelManager::repair_selected_model() {
  const std::string selected = settings::get_settings().selected_model;
  if (!selected.empty() && !get_model_info(selected)) {
    log::info(kLogTarget, "Selected model '{}' not found in available models, clearing selection", selected);
    settings::update_settings([](settings::AppSettings& s) { s.selected_model.clear(); });
  }
  // Read again, since the selection may just have been cleared above.
  if (!settings::get_settings().selected_model.empty()) return;

  // The first downloaded entry in catalogue order: built-in ones, then custom.
  std::optional<ModelInfo> pick;
  {
    std::lock_guard lock(models_mutex_);
    auto it = std::find_if(models_.begin(), models_.end(), [](const ModelInfo& m) { return m.is_downloaded; });
    // Copied out so that the settings are updated without holding the catalogue lock.
    if (it != models_.end()) pick = *it;
  }
  if (!pick) return;
  log::info(kLogTarget, "Auto-selecting model: {} ({})", pick->id, pick->name);
  settings::update_settings([&](settings::AppSettings& s) { s.selected_model = pick->id; });
  log::info(kLogTarget, "Successfully auto-selected model: {}", pick->id);
}

// Returns a copy, which stays valid after the lock is released but does not follow later changes.
std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
  std::lock_guard lock(models_mutex_);
  auto it = find_entry(models_, id);
  if (it == models_.end()) return std::nullopt;
  return *it;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::lock_guard lock(models_mutex_);
  return models_;
}

// The lock is held only while the entry is copied; the file checks run without it.
std::expected<fs::path, std::string> ModelManager::get_model_path(std::string_view id) const {
  auto info = get_model_info(id);
  if (!info) return std::unexpected("Model not found: " + std::string(id));
  return complete_model_path(*info, models_dir_);
}

// Refreshes every entry from disk and then lays the running downloads over the result. The cancel
// lock is released before the catalogue lock is taken, while the extraction lock is taken inside
// it, so code holding extracting_mutex_ must not go on to take models_mutex_.
void ModelManager::update_download_status() {
  // Downloads that run on and were not asked to stop stay marked: a refresh
  // for one model must not show another's running download as stopped.
  std::set<std::string, std::less<>> running;
  {
    std::lock_guard lock(cancel_mutex_);
    for (const auto& [id, flag] : cancel_flags_)
      if (!flag->load(std::memory_order_relaxed)) running.insert(id);
  }
  std::lock_guard lock(models_mutex_);
  for (auto& m : models_) {
    bool extracting = false;
    if (m.is_directory) {
      // Only directory models are unpacked, so other entries skip this lock.
      std::lock_guard extracting_lock(extracting_mutex_);
      extracting = extracting_.contains(m.id);
    }
    refresh_download_status(m, models_dir_, extracting);
    // Has to follow the refresh, which resets is_downloading to false.
    if (running.contains(m.id)) m.is_downloading = true;
  }
}

// Marks are not counted: setting one twice changes nothing, and a single call with false ends it.
void ModelManager::set_extraction_running(const std::string& id, bool running) {
  std::lock_guard lock(extracting_mutex_);
  if (running) {
    extracting_.insert(id);
  } else {
    extracting_.erase(id);
  }
}

}  // namespace vellacor::model
