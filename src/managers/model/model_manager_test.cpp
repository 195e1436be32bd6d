/*
 * Checks the model catalogue against real files in a temporary directory: which entries it lists,
 * what state it reads from disk, and which model it leaves selected. Custom files are discovered
 * while the manager is created, so tests lay out `models` first and create the manager afterwards.
 * Files added or removed after that show where an entry's remembered state and the disk disagree,
 * until update_download_status brings them together. The three built-in models are all single
 * files, so the rules for directory models are tested by calling the free functions on a hand-made
 * ModelInfo. Nothing is downloaded: URLs are only compared as text.
 */
#include "core/temp_dir.hpp"
#include "managers/model/model_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/log.hpp"
#include "settings/testing.hpp"

using namespace vellacor;
using namespace vellacor::model;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

using TempDir = vellacor::core::TempDir;

// Gives a file of exactly `size` bytes by seeking to the last one and writing only that: for 1234
// the single put lands at offset 1233. Size 0 leaves an empty file, and the guard keeps `size - 1`
// from wrapping round. An existing file is truncated first.
void write_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  if (size > 0) {
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put('\0');
  }
}

// The fixture does not create the manager itself, because each test must first put its files and
// its selection in place. A test's manager is a local variable, so it normally goes before the
// directory and the settings store do.
class ModelCatalogue : public ::testing::Test {
 protected:
  fs::path models() const { return data_.path() / "models"; }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns null, which is why callers follow with ASSERT_TRUE on the pointer. The error text is
  // only evaluated when the expectation fails, so reading it here is fine after a success.
  std::shared_ptr<ModelManager> create() {
    auto m = ModelManager::create(ModelManagerOptions{.app = std::nullopt, .app_data_dir = data_.path()});
    EXPECT_TRUE(m.has_value()) << m.error();
    return m ? *m : nullptr;
  }
  // Takes effect on a manager only when called before its creation, since that is when the
  // selection is repaired.
  void select(std::string id) {
    settings::update_settings([&](settings::AppSettings& s) { s.selected_model = std::move(id); });
  }

  settings::test_support::ScopedSettingsStore store_;
  TempDir data_;
};

// Keeps the order, so comparing the result checks the catalogue's order as well as its members.
std::vector<std::string> ids(const std::vector<ModelInfo>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

}  // namespace

// The download base is the caller's, else the environment's, else the build's.
TEST_F(ModelCatalogue, DownloadBaseComesFromTheOptionsTheEnvironmentOrTheBuild) {
  // Creates a new manager for each call, so each one picks up the environment as it is at that
  // moment. A failed creation returns its error text, which then shows up in the failed
  // comparison.
  auto first_url = [&](std::string option) {
    auto m = ModelManager::create({.app = std::nullopt, .app_data_dir = data_.path(), .download_base_url = option});
    return m ? (*m)->get_available_models().at(0).url.value_or("") : m.error();
  };
  const std::string file = "/ggml-large-v3-turbo-q5_0.bin";
  // The macro is the value compiled into the build; the environment variable of the same name is a
  // separate, run-time value.
  const std::string built_in = VELLACOR_MODEL_DOWNLOAD_BASE_URL;
  ::unsetenv("VELLACOR_MODEL_DOWNLOAD_BASE_URL");
  EXPECT_EQ(first_url(""), built_in + file);
  ::setenv("VELLACOR_MODEL_DOWNLOAD_BASE_URL", "", 1);
  // A variable that is set but empty counts as unset. Taken literally it would leave the URL as
  // just "/ggml-large-v3-turbo-q5_0.bin".
  EXPECT_EQ(first_url(""), built_in + file);
  ::setenv("VELLACOR_MODEL_DOWNLOAD_BASE_URL", "http://127.0.0.1:9/env", 1);
  EXPECT_EQ(first_url(""), "http://127.0.0.1:9/env" + file);
  // The variable is still set here, so this proves that the option wins over it and is not merely
  // a fallback.
  EXPECT_EQ(first_url("http://127.0.0.1:9/option"), "http://127.0.0.1:9/option" + file);
  ::unsetenv("VELLACOR_MODEL_DOWNLOAD_BASE_URL");
}

// The `models` directory is deliberately not made beforehand: creating it is part of what is
// checked.
TEST_F(ModelCatalogue, EmptyDirectoryHoldsTheThreeBuiltInModelsNoneDownloaded) {
  auto made = ModelManager::create(
      {.app = std::nullopt, .app_data_dir = data_.path(), .download_base_url = "http://127.0.0.1:9/m"});
  ASSERT_TRUE(made) << made.error();
  auto manager = *made;
  ASSERT_TRUE(manager);
  EXPECT_TRUE(fs::is_directory(models()));
  EXPECT_EQ(manager->models_dir(), models());

  auto all = manager->get_available_models();
  EXPECT_EQ(ids(all), (std::vector<std::string>{"whisper-large-v3-turbo-q5", "whisper-large-v3-turbo-q4",
                                                "whisper-large-v3-turbo-q8"}));
  for (const auto& m : all) {
    SCOPED_TRACE(m.id);
    EXPECT_FALSE(m.is_downloaded);
    EXPECT_FALSE(m.is_custom);
    // The base is given without a trailing slash, and the catalogue puts one between it and the
    // file name.
    EXPECT_EQ(m.url, "http://127.0.0.1:9/m/" + m.filename);
    EXPECT_EQ(m.supported_languages.size(), 102u);
  }
  // With nothing on disk the repair has no model to offer, so an empty selection stays empty.
  EXPECT_EQ(settings::get_settings().selected_model, "");

  const auto q4 = manager->get_model_info("whisper-large-v3-turbo-q4");
  ASSERT_TRUE(q4);
  // Compared as text rather than as parsed JSON, so that the order of the keys and the form of the
  // numbers are checked too. The long language list is covered by its beginning and its end.
  const std::string q4_text = model_info_to_json(*q4).dump();
  EXPECT_TRUE(q4_text.starts_with(
      R"j({"id":"whisper-large-v3-turbo-q4","name":"Whisper Turbo Q4 (Smallest)",)j"
      R"("description":"Fastest option. Best for lower-memory devices.","filename":"ggml-large-v3-turbo-q4_0.bin",)"
      R"("url":"http://127.0.0.1:9/m/ggml-large-v3-turbo-q4_0.bin","size_mb":510,"is_downloaded":false,)"
      R"("is_downloading":false,"partial_size":0,"is_directory":false,"engine_type":"Whisper",)"
      R"("accuracy_score":0.72,"speed_score":0.9,"supports_translation":false,"is_recommended":false,)"
      R"("supported_languages":["en","zh","zh-Hans","zh-Hant","de",)"))
      << q4_text;
  EXPECT_TRUE(q4_text.ends_with(R"("ba","jw","su","yue"],"is_custom":false})")) << q4_text;
  // The recommended entry is one the default download base publishes.
  std::vector<std::string> recommended;
  for (const auto& m : all)
    if (m.is_recommended) recommended.push_back(m.filename);
  // Comparing the whole list also shows that exactly one entry is recommended.
  EXPECT_EQ(recommended, std::vector<std::string>{"ggml-large-v3-turbo-q5_0.bin"});
  EXPECT_NE(model_info_to_json(*manager->get_model_info("whisper-large-v3-turbo-q8")).dump().find(R"("size_mb":980,)"),
            std::string::npos);
  EXPECT_NE(model_info_to_json(*manager->get_model_info("whisper-large-v3-turbo-q8"))
                .dump()
                .find(R"("accuracy_score":0.84,"speed_score":0.55,)"),
            std::string::npos);
}

// Each file here stands for one rule of the discovery, and all of them must exist before create()
// scans the directory.
TEST_F(ModelCatalogue, DiscoversCustomFilesAndSkipsEverythingElse) {
  fs::create_directories(models());
  write_file(models() / "ggml-large-v3-turbo-q4_0.bin", 10);  // built-in file: no custom entry
  // Gives no custom entry, but is read as the progress of the built-in q5 model: 1234 bytes.
  write_file(models() / "ggml-large-v3-turbo-q5_0.bin.partial", 1234);
  // One byte short of 3 MiB, to show that size_mb rounds down: 3145727 / 1048576 gives 2. The next
  // file, of exactly 1 MiB, gives 1.
  write_file(models() / "my-model.bin", 3 * kMiB - 1);
  write_file(models() / "exactly_one.bin", kMiB);
  write_file(models() / "a.bin", 1);
  write_file(models() / "a.bin.bin", 2 * kMiB);               // same id "a": the first name wins
  write_file(models() / "whisper-large-v3-turbo-q5.bin", 1);  // named after a built-in id
  write_file(models() / ".hidden.bin", 1);
  write_file(models() / "model.BIN", 1);
  write_file(models() / "notes.txt", 1);
  write_file(models() / "half.bin.partial", 1);
  write_file(models() / "bad\xff.bin", 1);  // not UTF-8
  write_file(models() / "straße_über--x.bin", 1);
  write_file(models() / "  two  spaces .bin", 1);
  // A directory is skipped although its name fits, and so is the link below whose target is
  // missing. A link to a regular file becomes an entry under the link's own name.
  fs::create_directories(models() / "x.bin");
  fs::create_symlink(models() / "my-model.bin", models() / "linked.bin");
  fs::create_symlink(models() / "missing", models() / "dangling.bin");

  // Must start before create(), because the discovery messages are logged during it.
  log::Capture capture;
  auto manager = create();
  ASSERT_TRUE(manager);
  auto all = manager->get_available_models();
  // Custom entries follow the built-in ones sorted by name, whatever order the directory listing
  // gives; the leading space sorts before the letters. The id keeps its spaces exactly as in the
  // file name.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"whisper-large-v3-turbo-q5", "whisper-large-v3-turbo-q4",
                                                "whisper-large-v3-turbo-q8", "  two  spaces ", "a", "exactly_one",
                                                "linked", "my-model", "straße_über--x"}));

  // Ten bytes are enough: the size on disk is not held against the entry's 510 MB.
  EXPECT_TRUE(manager->get_model_info("whisper-large-v3-turbo-q4")->is_downloaded);
  const auto q5 = *manager->get_model_info("whisper-large-v3-turbo-q5");
  EXPECT_FALSE(q5.is_downloaded);
  EXPECT_EQ(q5.partial_size, 1234u);
  EXPECT_FALSE(q5.is_custom);  // the custom file named after it was ignored

  const auto mine = *manager->get_model_info("my-model");
  // Fields not set here must still have their defaults, so the comparison also proves that a
  // custom entry has no URL, languages or scores.
  ModelInfo expected;
  expected.id = "my-model";
  expected.name = "My Model";
  expected.description = "Not officially supported";
  expected.filename = "my-model.bin";
  expected.size_mb = 2;
  expected.is_downloaded = true;
  expected.is_custom = true;
  EXPECT_EQ(mine, expected);
  EXPECT_EQ(
      model_info_to_json(mine).dump(),
      R"({"id":"my-model","name":"My Model","description":"Not officially supported","filename":"my-model.bin",)"
      R"("url":null,"size_mb":2,"is_downloaded":true,"is_downloading":false,"partial_size":0,"is_directory":false,)"
      R"("engine_type":"Whisper","accuracy_score":0.0,"speed_score":0.0,"supports_translation":false,)"
      R"("is_recommended":false,"supported_languages":[],"is_custom":true})");

  EXPECT_EQ(manager->get_model_info("exactly_one")->size_mb, 1u);
  EXPECT_EQ(manager->get_model_info("exactly_one")->name, "Exactly One");
  // The two files competing for the id "a" differ in size, so a size_mb of 0 rather than 2
  // confirms that a.bin was the one kept.
  EXPECT_EQ(manager->get_model_info("a")->filename, "a.bin");
  EXPECT_EQ(manager->get_model_info("a")->size_mb, 0u);
  EXPECT_EQ(manager->get_model_info("linked")->size_mb, 2u);  // the link's target
  // Only the display name drops the surplus separators; the lookup still needs the id with every
  // space.
  EXPECT_EQ(manager->get_model_info("  two  spaces ")->name, "Two Spaces");
  EXPECT_EQ(manager->get_model_info("straße_über--x")->name, "Straße Über X");

  EXPECT_TRUE(capture.contains(log::Level::info, "Discovered custom Whisper model: my-model (my-model.bin, 2 MB)"));
  // One message for each of the six custom entries, so the skipped files are not announced.
  EXPECT_EQ(capture.count(log::Level::info, "Discovered custom Whisper model"), 6u);

  // The first downloaded entry in catalogue order becomes the selection.
  EXPECT_EQ(settings::get_settings().selected_model, "whisper-large-v3-turbo-q4");
}

// The repair has two steps: an id missing from the catalogue is cleared, then an empty selection
// takes the first downloaded entry. With the q5 file on disk, "gone-model" becomes "" and then the
// q5 id. A known id is kept even when its file is missing.
TEST_F(ModelCatalogue, RepairsTheSelectedModelAtStartUp) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string selected;
    std::string after;
  };
  const std::vector<Case> cases{
      {"unknown id cleared, then the downloaded model taken",
       {"ggml-large-v3-turbo-q5_0.bin"},
       "gone-model",
       "whisper-large-v3-turbo-q5"},
      {"unknown id cleared, nothing downloaded", {}, "gone-model", ""},
      {"built-in whose file is missing stays selected",
       {"custom.bin"},
       "whisper-large-v3-turbo-q8",
       "whisper-large-v3-turbo-q8"},
      {"empty selection takes a custom model", {"custom.bin"}, "", "custom"},
      {"built-in before custom", {"custom.bin", "ggml-large-v3-turbo-q8_0.bin"}, "", "whisper-large-v3-turbo-q8"},
      {"empty selection, nothing downloaded", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory: with a shared one, custom.bin from an earlier case would
    // be selected in the last case, which expects nothing.
    settings::test_support::ScopedSettingsStore store;
    TempDir data;
    fs::create_directories(data.path() / "models");
    for (const auto& f : c.files) write_file(data.path() / "models" / f, 1);
    select(c.selected);
    auto manager = ModelManager::create(ModelManagerOptions{.app = std::nullopt, .app_data_dir = data.path()});
    ASSERT_TRUE(manager) << manager.error();
    EXPECT_EQ(settings::get_settings().selected_model, c.after);
    // Tests the selection before the repair, not after: "built-in before custom" also ends on this
    // id, but there the file does exist.
    if (c.selected == "whisper-large-v3-turbo-q8") {
      EXPECT_FALSE((*manager)->get_model_info(c.selected)->is_downloaded);
    }
  }
}

// The error tells which check failed, and the remembered state is checked before the disk. The
// same missing file can therefore give two different messages, depending on whether a refresh came
// in between.
TEST_F(ModelCatalogue, ModelPathChecks) {
  fs::create_directories(models());
  write_file(models() / "ggml-large-v3-turbo-q4_0.bin", 10);
  write_file(models() / "done.bin", 10);
  write_file(models() / "resumed.bin", 10);
  auto manager = create();
  ASSERT_TRUE(manager);
  // A partial file appearing after start-up still makes the file incomplete.
  write_file(models() / "resumed.bin.partial", 10);

  EXPECT_EQ(manager->get_model_path("whisper-large-v3-turbo-q4"), models() / "ggml-large-v3-turbo-q4_0.bin");
  EXPECT_EQ(manager->get_model_path("done"), models() / "done.bin");
  EXPECT_EQ(manager->get_model_path("nope").error(), "Model not found: nope");
  EXPECT_EQ(manager->get_model_path("whisper-large-v3-turbo-q5").error(),
            "Model not available: whisper-large-v3-turbo-q5");
  EXPECT_EQ(manager->get_model_path("resumed").error(), "Complete model file not found: resumed");
  // Removed by hand after the last refresh.
  fs::remove(models() / "done.bin");
  // The entry still says downloaded from start-up, so it passes the availability check and fails
  // only when the path is looked up.
  EXPECT_EQ(manager->get_model_path("done").error(), "Complete model file not found: done");
  manager->update_download_status();
  // The refresh has cleared is_downloaded, so the earlier check answers now.
  EXPECT_EQ(manager->get_model_path("done").error(), "Model not available: done");
  // The partial file appeared after start-up, so this count can only come from the refresh just
  // made.
  EXPECT_EQ(manager->get_model_info("resumed")->partial_size, 10u);
}

TEST_F(ModelCatalogue, DirectoryModelsAndUnpackingLeftovers) {
  fs::create_directories(models());
  ModelInfo dir_model;
  dir_model.id = "parakeet-x";
  dir_model.filename = "parakeet-x";
  dir_model.is_directory = true;
  dir_model.engine_type = EngineType::Parakeet;

  // A leftover unpacking directory is left alone while its extraction runs.
  fs::create_directories(models() / "parakeet-x.extracting" / "inner");
  log::Capture capture;
  refresh_download_status(dir_model, models(), /*extraction_running=*/true);
  EXPECT_TRUE(fs::exists(models() / "parakeet-x.extracting"));
  EXPECT_FALSE(dir_model.is_downloaded);
  // The leftover contains a subdirectory, so this passes only if the removal is recursive.
  refresh_download_status(dir_model, models(), /*extraction_running=*/false);
  EXPECT_FALSE(fs::exists(models() / "parakeet-x.extracting"));
  EXPECT_TRUE(capture.contains(log::Level::warn, "Cleaning up interrupted extraction for model: parakeet-x"));

  // A file where the directory should be is not a downloaded directory model.
  write_file(models() / "parakeet-x", 5);
  refresh_download_status(dir_model, models(), false);
  EXPECT_FALSE(dir_model.is_downloaded);
  // Set by hand to get past the availability check, which would otherwise answer first and hide
  // the check for a directory.
  dir_model.is_downloaded = true;
  EXPECT_EQ(complete_model_path(dir_model, models()).error(), "Complete model directory not found: parakeet-x");

  fs::remove(models() / "parakeet-x");
  fs::create_directories(models() / "parakeet-x");
  write_file(models() / "parakeet-x.partial", 7);
  refresh_download_status(dir_model, models(), false);
  // A partial archive beside a finished directory does not clear is_downloaded, yet the path is
  // refused until the archive is gone.
  EXPECT_TRUE(dir_model.is_downloaded);
  EXPECT_EQ(dir_model.partial_size, 7u);
  EXPECT_EQ(complete_model_path(dir_model, models()).error(), "Complete model directory not found: parakeet-x");
  fs::remove(models() / "parakeet-x.partial");
  EXPECT_EQ(complete_model_path(dir_model, models()), models() / "parakeet-x");

  // The directory is complete and marked downloaded at this point, so only the download flag can
  // cause the refusal.
  dir_model.is_downloading = true;
  EXPECT_EQ(complete_model_path(dir_model, models()).error(), "Model is currently downloading: parakeet-x");
}

TEST_F(ModelCatalogue, ExtractionMarkKeepsTheManagersRefreshAway) {
  fs::create_directories(models());
  auto manager = create();
  ASSERT_TRUE(manager);
  // Built-in entries are files: their ".extracting" names are never touched.
  fs::create_directories(models() / "ggml-large-v3-turbo-q4_0.bin.extracting");
  // Unmarking an id that was never marked is allowed. It also makes sure that no mark protects the
  // directory: it survives because the entry is not a directory model.
  manager->set_extraction_running("whisper-large-v3-turbo-q4", false);
  manager->update_download_status();
  EXPECT_TRUE(fs::exists(models() / "ggml-large-v3-turbo-q4_0.bin.extracting"));
}

TEST_F(ModelCatalogue, ModelsDirectoryThatCannotBeCreatedFailsCreation) {
  // A file where the data directory should be: "models" cannot go below it.
  write_file(data_.path() / "data", 1);
  auto manager = ModelManager::create(ModelManagerOptions{.app = std::nullopt, .app_data_dir = data_.path() / "data"});
  ASSERT_FALSE(manager);
  // The error is the system's own text with nothing added. Building the expected text from the
  // error code keeps the test free of the platform's wording.
  EXPECT_EQ(manager.error(), std::make_error_code(std::errc::not_a_directory).message());
}

// These are pure functions on strings, so no directory or settings are needed.
TEST(ModelCatalogueNames, CustomIdsAndDisplayNames) {
  struct Case {
    std::string file;
    std::optional<std::string> id;
    std::string name;
  };
  // A row without an id leaves its display name empty and unchecked. "ßtart" becomes "SStart"
  // because the capital of ß is two letters, and text without letter case, such as "语音", passes
  // through unchanged. In "bad\xc3.bin" the byte c3 opens a two-byte sequence that the dot cannot
  // complete, so the name is not UTF-8.
  const std::vector<Case> cases{
      {"my-model.bin", "my-model", "My Model"},
      {"ggml-small_en.bin", "ggml-small_en", "Ggml Small En"},
      {"a.bin.bin", "a", "A"},
      {"--__--x.bin", "--__--x", "X"},
      {"ßtart.bin", "ßtart", "SStart"},
      {"модель-ру.bin", "модель-ру", "Модель Ру"},
      {"语音.bin", "语音", "语音"},
      {".hidden.bin", std::nullopt, ""},
      {".bin", std::nullopt, ""},
      {"model.BIN", std::nullopt, ""},
      {"model.bin.partial", std::nullopt, ""},
      {"bad\xc3.bin", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(custom_model_id(c.file), c.id);
    if (c.id) {
      EXPECT_EQ(custom_model_display_name(*c.id), c.name);
    }
  }
}
