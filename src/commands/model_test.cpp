/*
 * Drives the model commands as a page does, by name and JSON arguments through the headless
 * application, and checks the replies, the stored settings, the files on disk and the events sent
 * to the page. The fixture builds a catalogue over a temporary directory with small real models,
 * and a loopback server stands in for the download host. Most tests call a command and wait for
 * its reply; the cancel tests keep the future instead, since they need two commands under way at
 * once. Events are read behind a marker event, so that those sent earlier have arrived.
 */
#include "core/temp_dir.hpp"
#include "commands/model.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "commands/table.hpp"
#include "core/runtime.hpp"
#include "desktop/testing.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

namespace vellacor::commands {
namespace {

namespace fs = std::filesystem;
using desktop::test_support::HeadlessApp;
using namespace std::chrono_literals;

using TempDir = vellacor::core::TempDir;

// Builds the whole payload, so comparing with it also catches an extra or missing field; nullptr
// stands for a JSON null.
Json state_event(const char* type, Json id, Json name, Json error) {
  return Json{{"event_type", type}, {"model_id", id}, {"model_name", name}, {"error", error}};
}

// Two tiny Whisper models and a broken one in the models directory, the
// catalogue and the transcription manager as managed state, and the model
// commands behind the headless application's dispatcher.
class ModelCommands : public ::testing::Test {
 protected:
  // The model files and the settings are in place before the managers are created. The table may
  // be filled after app_ is built, because the handler looks into it only when a command is
  // dispatched.
  void SetUp() override {
    fs::create_directories(models());
    fs::copy_file(fs::path(VELLACOR_FIXTURES_DIR) / "commands_model_tiny_a.bin", models() / "tiny-a.bin");
    fs::copy_file(fs::path(VELLACOR_FIXTURES_DIR) / "commands_model_tiny_b.bin", models() / "tiny-b.bin");
    // Counts as downloaded because the file exists, so it passes the checks of set_active_model
    // and fails only in the load itself.
    std::ofstream(models() / "broken.bin") << "not a model";
    settings::update_settings([this](settings::AppSettings& s) {
      s.stt_backend = settings::SttBackend::local;
      s.selected_model = "tiny-a";
    });
    register_model_commands(table_);
    // Built-in models are fetched from below this address, so a download in a test ends up in
    // serve_.
    auto catalogue = model::ModelManager::create(
        {.app = app_.app(), .app_data_dir = data_.path(), .download_base_url = server_.url() + "/m"});
    ASSERT_TRUE(catalogue) << catalogue.error();
    catalogue_ = *catalogue;
    transcription::TranscriptionManagerOptions options;
    options.engines.whisper.threads = 1;
    // Longer than the tests run, so that the idle check does not unload a model in the middle of
    // one.
    options.idle_check_period = 1h;
    auto tm = transcription::TranscriptionManager::create(app_.app(), catalogue_, options);
    ASSERT_TRUE(tm) << tm.error();
    transcription_ = *tm;
    // The commands find the managers only through the application's managed state, so without
    // these two calls their lookups would fail.
    app_.app().manage(catalogue_);
    app_.app().manage(transcription_);
  }

  fs::path models() const { return data_.path() / "models"; }

  // Blocks until the reply is there. A test that needs a command still running calls the backend
  // itself and keeps the future.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return app_.backend().call("main", name, std::move(args)).get();
  }
  Json ok(const std::string& name, Json args = Json::object()) {
    auto [good, value] = call(name, std::move(args));
    EXPECT_TRUE(good) << name << ": " << value.dump();
    return value;
  }
  // An error that is not a string comes back as its JSON text, so callers can compare or search it
  // either way.
  std::string fails(const std::string& name, Json args = Json::object()) {
    auto [good, value] = call(name, std::move(args));
    EXPECT_FALSE(good) << name << ": " << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  // Returns the named events since the start of the test, not since the last call, which is why
  // some tests look only at back().
  std::vector<Json> events(std::string_view name) {
    app_.app().emit("test-marker", nullptr);
    // Earlier markers stay in the record, so each call waits for one more than the last: the
    // second call waits until two have arrived. The marker is emitted last, so once it is there,
    // the events sent before it are too.
    EXPECT_TRUE(app_.backend().wait_for_page_event("test-marker", 20s, ++markers_));
    std::vector<Json> out;
    for (const auto& e : app_.backend().page_events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  std::string selected() const { return settings::get_settings().selected_model; }

  // Declared first and so destroyed last: the managers and the application never outlive the
  // private store.
  settings::test_support::ScopedSettingsStore store_;
  TempDir data_;
  // Empty until a test fills it, and calling an empty std::function throws, so a test must set it
  // before it starts a download.
  std::function<network::test_support::ScriptedReply(const network::test_support::CapturedRequest&)> serve_;
  network::test_support::LoopbackHttpServer server_{
      [this](const network::test_support::CapturedRequest& r) { return serve_(r); }};
  CommandTable table_;
  HeadlessApp app_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  }};
  std::shared_ptr<model::ModelManager> catalogue_;
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
  std::size_t markers_ = 0;
};

// Uses the full table instead of the fixture's, which registers the model commands by itself and
// so would not notice their absence from build_command_table().
TEST(ModelCommandTable, EveryModelCommandIsRegisteredByTheTable) {
  auto table = build_command_table();
  for (const char* name : {"get_available_models", "get_model_info", "download_model", "delete_model",
                           "cancel_download", "set_active_model", "get_current_model",
                           "get_transcription_model_status", "is_model_loading", "has_any_models_available",
                           "has_any_models_or_downloads", "set_model_unload_timeout", "get_model_load_status",
                           "unload_model_manually"})
    EXPECT_TRUE(table.contains(name)) << name;
}

TEST_F(ModelCommands, ListingAndLookup) {
  const Json all = ok("get_available_models");
  ASSERT_TRUE(all.is_array());
  std::vector<std::string> ids;
  for (const auto& m : all) ids.push_back(m["id"]);
  // The order is part of the check: the built-in entries come first, although none is downloaded,
  // and the files found in the directory follow.
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper-large-v3-turbo-q5", "whisper-large-v3-turbo-q4",
                                           "whisper-large-v3-turbo-q8", "broken", "tiny-a", "tiny-b"}));
  const Json tiny = ok("get_model_info", {{"modelId", "tiny-a"}});
  // A custom model has no catalogue name of its own; the shown name is made from the file name,
  // "tiny-a" giving "Tiny A".
  EXPECT_EQ(tiny["name"], "Tiny A");
  EXPECT_EQ(tiny["is_custom"], true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : tiny.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "filename", "url", "size_mb",
                                            "is_downloaded", "is_downloading", "partial_size", "is_directory",
                                            "engine_type", "accuracy_score", "speed_score", "supports_translation",
                                            "is_recommended", "supported_languages", "is_custom"}))
      << "fields in declaration order";
  EXPECT_EQ(ok("get_model_info", {{"modelId", "nope"}}), nullptr);
  // True because of the custom files alone, as no built-in model is downloaded here.
  EXPECT_EQ(ok("has_any_models_available"), true);
  EXPECT_EQ(ok("has_any_models_or_downloads"), true);
  EXPECT_NE(fails("get_model_info", Json::object()).find("modelId"), std::string::npos);
}

// Both refusals happen after the load guard was taken. If either kept it, the later selection
// would fail with "Model load already in progress".
TEST_F(ModelCommands, SelectionRefusalsReleaseTheFlagAndThenALoadSucceeds) {
  EXPECT_EQ(ok("is_model_loading"), true);  // nothing loaded yet
  EXPECT_EQ(ok("get_model_load_status"), (Json{{"is_loaded", false}, {"current_model", nullptr}}));
  EXPECT_EQ(fails("set_active_model", {{"modelId", "nope"}}), "Model not found: nope");
  EXPECT_EQ(fails("set_active_model", {{"modelId", "whisper-large-v3-turbo-q4"}}),
            "Model not downloaded: whisper-large-v3-turbo-q4");
  EXPECT_EQ(selected(), "tiny-a");

  EXPECT_EQ(ok("set_active_model", {{"modelId", "tiny-b"}}), nullptr);
  EXPECT_EQ(selected(), "tiny-b");
  EXPECT_EQ(ok("get_current_model"), "tiny-b");
  EXPECT_EQ(ok("get_transcription_model_status"), "tiny-b");
  EXPECT_EQ(ok("is_model_loading"), false);
  EXPECT_EQ(ok("get_model_load_status"), (Json{{"is_loaded", true}, {"current_model", "tiny-b"}}));
  // Exactly two events, so the refused selections sent none. The name is still null when the load
  // starts and is filled in on completion.
  EXPECT_EQ(events(transcription::kModelStateChangedEvent),
            (std::vector<Json>{state_event("loading_started", "tiny-b", nullptr, nullptr),
                               state_event("loading_completed", "tiny-b", "Tiny B", nullptr)}));
}

TEST_F(ModelCommands, FailedLoadPutsThePreviousSelectionBackAndKeepsTheEngine) {
  // Loads a model first, so that there is an engine for the failed load to leave untouched.
  ASSERT_EQ(ok("set_active_model", {{"modelId", "tiny-a"}}), nullptr);
  const std::string error = fails("set_active_model", {{"modelId", "broken"}});
  EXPECT_TRUE(error.starts_with("Failed to load whisper model broken")) << error;
  EXPECT_EQ(selected(), "tiny-a");
  EXPECT_EQ(ok("get_transcription_model_status"), "tiny-a");

  // From an empty selection, the empty one comes back.
  settings::update_settings([](settings::AppSettings& s) { s.selected_model.clear(); });
  fails("set_active_model", {{"modelId", "broken"}});
  EXPECT_EQ(selected(), "");
}

TEST_F(ModelCommands, SelectionWhileALoadRunsIsRefused) {
  // Holds the same guard that a running load would, which makes the conflict certain without
  // depending on how long a load takes.
  auto held = transcription_->try_start_loading();
  ASSERT_TRUE(held);
  EXPECT_EQ(fails("set_active_model", {{"modelId", "tiny-b"}}), "Model load already in progress");
  EXPECT_EQ(selected(), "tiny-a");
  // Drops the guard; the same request is then accepted.
  held.reset();
  EXPECT_EQ(ok("set_active_model", {{"modelId", "tiny-b"}}), nullptr);
}

TEST_F(ModelCommands, ImmediatePolicyRecordsTheSelectionWithoutLoading) {
  // Must come before the policy change, since under the immediate policy this call would not load
  // anything.
  ASSERT_EQ(ok("set_active_model", {{"modelId", "tiny-a"}}), nullptr);
  ASSERT_EQ(ok("set_model_unload_timeout", {{"timeout", "immediately"}}), nullptr);
  EXPECT_EQ(settings::get_settings().model_unload_timeout, settings::ModelUnloadTimeout::immediately);
  EXPECT_EQ(ok("set_active_model", {{"modelId", "tiny-b"}}), nullptr);
  EXPECT_EQ(ok("get_current_model"), "tiny-b");
  EXPECT_EQ(ok("get_transcription_model_status"), "tiny-a");  // still the loaded one
  // Only the last event counts here, because the load of "tiny-a" has left its own events before
  // it.
  EXPECT_EQ(events(transcription::kModelStateChangedEvent).back(),
            state_event("selection_changed", "tiny-b", "Tiny B", nullptr));
}

TEST_F(ModelCommands, UnloadTimeoutAcceptsOnlyTheStoredTexts) {
  struct Case {
    Json given;
    std::optional<settings::ModelUnloadTimeout> stored;  // nothing: refused
  };
  using T = settings::ModelUnloadTimeout;
  // Case and underscores matter, so "MIN2" and "min_2" are refused. An object passes only with one
  // key and a null value; a number and a plain null are no choice at all.
  const std::vector<Case> cases{
      {"min2", T::min2},          {Json{{"sec5", nullptr}}, T::sec5}, {"min_2", std::nullopt},
      {"MIN2", std::nullopt},     {2, std::nullopt},                  {nullptr, std::nullopt},
      {Json{{"sec5", 1}}, std::nullopt}, {Json{{"sec5", nullptr}, {"min2", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    // Reset before each case to a value that no case stores, so that both an accepted change and a
    // refused one show.
    settings::update_settings([](settings::AppSettings& s) { s.model_unload_timeout = T::hour1; });
    if (c.stored) {
      EXPECT_EQ(ok("set_model_unload_timeout", {{"timeout", c.given}}), nullptr);
      EXPECT_EQ(settings::get_settings().model_unload_timeout, *c.stored);
    } else {
      const std::string error = fails("set_model_unload_timeout", {{"timeout", c.given}});
      EXPECT_NE(error.find("`timeout`"), std::string::npos) << error;
      EXPECT_EQ(settings::get_settings().model_unload_timeout, T::hour1);
    }
  }
  // An unknown text is answered with the list of accepted names, not just a refusal.
  EXPECT_NE(fails("set_model_unload_timeout", {{"timeout", "min_2"}}).find("unknown variant `min_2`, expected one of"),
            std::string::npos);
  EXPECT_NE(fails("set_model_unload_timeout", Json::object()).find("timeout"), std::string::npos);
}

TEST_F(ModelCommands, ManualUnloadAlwaysReports) {
  EXPECT_EQ(ok("unload_model_manually"), nullptr);
  // Nothing was loaded, yet one event is sent, with its id, name and error all null.
  EXPECT_EQ(events(transcription::kModelStateChangedEvent),
            std::vector<Json>{state_event("unloaded", nullptr, nullptr, nullptr)});
}

TEST_F(ModelCommands, DeletingTheSelectedModelUnloadsItAndClearsTheSelection) {
  ASSERT_EQ(ok("set_active_model", {{"modelId", "tiny-a"}}), nullptr);
  EXPECT_EQ(ok("delete_model", {{"modelId", "tiny-a"}}), nullptr);
  EXPECT_EQ(selected(), "");
  EXPECT_FALSE(transcription_->is_model_loaded());
  EXPECT_FALSE(fs::exists(models() / "tiny-a.bin"));
  EXPECT_EQ(ok("get_model_info", {{"modelId", "tiny-a"}}), nullptr);  // a custom entry leaves the catalogue
  EXPECT_EQ(events(transcription::kModelStateChangedEvent).back(),
            state_event("unloaded", nullptr, nullptr, nullptr));
  // The payload is the bare id, not an object like that of the state events.
  EXPECT_EQ(events(model::kModelDeletedEvent), std::vector<Json>{"tiny-a"});

  // A loaded model that is not selected stays loaded after its files go.
  ASSERT_EQ(ok("set_active_model", {{"modelId", "tiny-b"}}), nullptr);
  // Written straight to the settings, because set_active_model would try to load "broken", fail
  // and put "tiny-b" back.
  settings::update_settings([](settings::AppSettings& s) { s.selected_model = "broken"; });
  EXPECT_EQ(ok("delete_model", {{"modelId", "tiny-b"}}), nullptr);
  EXPECT_EQ(ok("get_transcription_model_status"), "tiny-b");
  EXPECT_EQ(selected(), "broken");
}

TEST_F(ModelCommands, DeletionOfBuiltInFilesAndItsFailures) {
  // Built-in files are not named after their ids: "whisper-large-v3-turbo-q5" is stored as
  // "ggml-large-v3-turbo-q5_0.bin", with ".partial" added while incomplete.
  const fs::path partial = models() / "ggml-large-v3-turbo-q5_0.bin.partial";
  const fs::path file = models() / "ggml-large-v3-turbo-q8_0.bin";
  std::ofstream(partial) << "half";
  std::ofstream(file) << "whole";
  std::ofstream(fs::path(file).concat(".partial")) << "leftover";
  // These files appeared after SetUp had created the catalogue, so it has to look at the directory
  // again.
  catalogue_->update_download_status();

  EXPECT_EQ(ok("delete_model", {{"modelId", "whisper-large-v3-turbo-q5"}}), nullptr);  // only a partial file
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(ok("delete_model", {{"modelId", "whisper-large-v3-turbo-q8"}}), nullptr);  // file and leftover
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(file).concat(".partial")));
  const Json q8 = ok("get_model_info", {{"modelId", "whisper-large-v3-turbo-q8"}});
  EXPECT_EQ(q8["is_downloaded"], false);  // built-in entries stay
  EXPECT_EQ(q8["partial_size"], 0);

  // The entry is still in the catalogue after the first deletion, so the error speaks of missing
  // files and not of an unknown model.
  EXPECT_EQ(fails("delete_model", {{"modelId", "whisper-large-v3-turbo-q8"}}), "No model files found to delete");
  // The selection is cleared even when the deletion then fails.
  settings::update_settings([](settings::AppSettings& s) { s.selected_model = "gone"; });
  EXPECT_EQ(fails("delete_model", {{"modelId", "gone"}}), "Model not found: gone");
  EXPECT_EQ(selected(), "");
  // One event for each deletion that succeeded, and none for the two that failed.
  EXPECT_EQ(events(model::kModelDeletedEvent),
            (std::vector<Json>{"whisper-large-v3-turbo-q5", "whisper-large-v3-turbo-q8"}));
}

TEST_F(ModelCommands, CancelIsAnsweredWhileTheDownloadRunsWhichAnswersWhenItStops) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Announces 20000 bytes, sends half and then waits at the gate, so the download stays in
  // progress for as long as the test needs.
  serve_ = [gate](const network::test_support::CapturedRequest&) {
    return network::test_support::ScriptedReply::stream([gate](const auto& send) {
      send("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\nConnection: close\r\n\r\n");
      send(std::string(10000, 'a'));
      // The limit lets the server go on even if the test never opens the gate.
      gate.wait_for(20s);
      send(std::string(10000, 'b'));
    });
  };
  auto download = app_.backend().call("main", "download_model", {{"modelId", "whisper-large-v3-turbo-q4"}});
  const auto end = std::chrono::steady_clock::now() + 20s;
  const fs::path partial = models() / "ggml-large-v3-turbo-q4_0.bin.partial";
  std::error_code ec;
  // Waits until the first 10000 bytes are on disk. Cancelling earlier would leave the size of the
  // partial file, checked below, to chance.
  while ((!fs::exists(partial, ec) || fs::file_size(partial, ec) < 10000) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ok("get_model_info", {{"modelId", "whisper-large-v3-turbo-q4"}})["is_downloading"], true);
  EXPECT_EQ(ok("has_any_models_or_downloads"), true);  // the custom files count, the download does not
  // Sent before the gate opens, so the second half arrives at a download that is already
  // cancelled.
  EXPECT_EQ(ok("cancel_download", {{"modelId", "whisper-large-v3-turbo-q4"}}), nullptr);
  release.set_value();
  ASSERT_EQ(download.wait_for(20s), std::future_status::ready);
  // A cancelled download counts as a success with a null value, not as an error.
  EXPECT_EQ(download.get(), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_FALSE(fs::exists(models() / "ggml-large-v3-turbo-q4_0.bin"));
  // The partial file is kept with the first half only; nothing of the second half was written to
  // it.
  EXPECT_EQ(fs::file_size(partial), 10000u);
  EXPECT_EQ(events(model::kDownloadCancelledEvent), std::vector<Json>{"whisper-large-v3-turbo-q4"});
}

TEST_F(ModelCommands, CancelIsAnsweredWhileEveryWorkerIsBusy) {
  // Long commands (downloads, file transcriptions) hold every shared worker.
  std::promise<void> release;
  auto gate = release.get_future().share();
  // The tasks give up after 30 seconds at the latest, so they cannot block the shared runtime for
  // later tests.
  for (int i = 0; i < 256; ++i) core::Runtime::global().spawn_blocking([gate] { gate.wait_for(30s); });
  auto cancel = app_.backend().call("main", "cancel_download", {{"modelId", "whisper-large-v3-turbo-q4"}});
  // Much shorter than the 30 seconds of the tasks, so a cancel queued behind them shows up as
  // unanswered.
  const bool answered = cancel.wait_for(5s) == std::future_status::ready;
  // Comes before the assertion, which leaves the test at once when it fails; the workers are let
  // go either way.
  release.set_value();
  ASSERT_TRUE(answered) << "the cancel waited behind the busy workers";
  EXPECT_EQ(cancel.get(), (std::pair<bool, Json>{true, nullptr}));
}

TEST_F(ModelCommands, CancelWithoutADownloadSucceeds) {
  EXPECT_EQ(ok("cancel_download", {{"modelId", "whisper-large-v3-turbo-q4"}}), nullptr);
  // The event is sent although there was no download to stop.
  EXPECT_EQ(events(model::kDownloadCancelledEvent), std::vector<Json>{"whisper-large-v3-turbo-q4"});
}

}  // namespace
}  // namespace vellacor::commands
