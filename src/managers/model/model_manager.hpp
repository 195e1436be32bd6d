#pragma once
// ModelManager: the catalogue of speech models (three built-in Whisper
// models and the custom *.bin files found in the models directory at
// start-up) with each model's state on disk. One shared instance is held as
// application state; every method may be called from any thread.
//
// Locks: the catalogue lock before the extraction-set lock, never the other
// way round. No method waits for another thread while holding either.
#include <atomic>
#include <expected>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "managers/model/model_info.hpp"

namespace vellacor::model {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::managers::model";

struct ModelManagerOptions {
  std::optional<desktop::App> app;  // for the download events
  // The application data directory; resolve_app_data_dir() when empty.
  std::filesystem::path app_data_dir;
  // Where the built-in models are downloaded from (the base, a slash, the
  // file name); default_download_base_url() when empty.
  std::string download_base_url;
};

// The build's model server, or the one VELLACOR_MODEL_DOWNLOAD_BASE_URL names
// when set (a deployment's mirror, a test's loopback server).
std::string default_download_base_url();

class ModelManager {
 public:
  // Creates `models` in the data directory when missing, builds the
  // catalogue, refreshes the disk state and repairs the selected_model
  // setting. An error here ends start-up.
  static std::expected<std::shared_ptr<ModelManager>, std::string> create(ModelManagerOptions options = {});

  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const std::optional<desktop::App>& app() const { return app_; }

  // A copy of one entry, as it stands (no refresh).
  std::optional<ModelInfo> get_model_info(std::string_view id) const;
  // Copies of every entry: built-in ones in table order, then custom ones.
  std::vector<ModelInfo> get_available_models() const;

  // The path of a model that is completely on disk, from a fresh look at its
  // entry; otherwise "Model not found: ", "Model not available: ",
  // "Model is currently downloading: ", "Complete model file not found: " or
  // "Complete model directory not found: ", each followed by the id.
  std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) const;

  // Brings is_downloaded, is_downloading and partial_size of every entry up
  // to date and removes unpacking directories of interrupted extractions.
  void update_download_status();

  // While an id is marked, its unpacking directory is the running
  // extraction's and the status refresh leaves it alone.
  void set_extraction_running(const std::string& id, bool running);
  bool is_extraction_running(std::string_view id) const;

  // ---- downloads (download.cpp) ---------------------------------------------

  // Fetches the model into "<filename>.partial", resuming from its size,
  // then renames it into place or unpacks it (directory models). Returns when
  // everything has ended; a cancelled download and a model already on disk
  // are successes. Blocks: run it on a worker.
  std::expected<void, std::string> download_model(const std::string& id);
  // Asks a running download to stop at its next piece; never fails.
  void cancel_download(const std::string& id);
  bool is_download_running(std::string_view id) const;

  // Removes the model's files (and its entry when custom).
  std::expected<void, std::string> delete_model(const std::string& id);

  // ---- extraction (extraction.cpp) -------------------------------------------

  // Unpacks "<filename>.partial" (gzip tar) into "<filename>.extracting",
  // moves the result to "<filename>" and deletes the archive.
  std::expected<void, std::string> extract_archive(const std::string& id, const std::string& filename);

 private:
  ModelManager(std::optional<desktop::App> app, std::filesystem::path models_dir, std::vector<ModelInfo> models);
  void repair_selected_model();

  std::optional<desktop::App> app_;
  std::filesystem::path models_dir_;
  mutable std::mutex models_mutex_;
  std::vector<ModelInfo> models_;  // catalogue order; ids are unique
  mutable std::mutex extracting_mutex_;
  std::set<std::string, std::less<>> extracting_;
  mutable std::mutex cancel_mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> cancel_flags_;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  void set_downloading(std::string_view id, bool downloading);
};

inline constexpr std::string_view kDownloadProgressEvent = "model-download-progress";
inline constexpr std::string_view kDownloadCompleteEvent = "model-download-complete";
inline constexpr std::string_view kDownloadCancelledEvent = "model-download-cancelled";
inline constexpr std::string_view kModelDeletedEvent = "model-deleted";
inline constexpr std::string_view kExtractionStartedEvent = "model-extraction-started";
inline constexpr std::string_view kExtractionCompletedEvent = "model-extraction-completed";
inline constexpr std::string_view kExtractionFailedEvent = "model-extraction-failed";

// ---- pieces of the catalogue, for its users and tests -------------------------

// The 102 language codes of the built-in models, in Whisper's order with
// zh-Hans and zh-Hant after zh.
const std::vector<std::string>& builtin_languages();

// The three built-in entries as created (not yet refreshed), for a download
// base URL.
std::vector<ModelInfo> builtin_models(std::string_view download_base_url);

// The id of a custom model file name: every trailing ".bin" removed; nothing
// when the name is not one (hidden, not ending in ".bin", not UTF-8).
std::optional<std::string> custom_model_id(std::string_view file_name);

// "ggml-small_en" gives "Ggml Small En".
std::string custom_model_display_name(std::string_view id);

// The status refresh of one entry.
void refresh_download_status(ModelInfo& info, const std::filesystem::path& models_dir, bool extraction_running);

// The path checks of get_model_path on one entry.
std::expected<std::filesystem::path, std::string> complete_model_path(const ModelInfo& info,
                                                                      const std::filesystem::path& models_dir);

}  // namespace vellacor::model
