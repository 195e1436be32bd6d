/*
 * Runs a transcription manager against small model files and checks what its callers can observe:
 * returned text, events sent to the page, log lines and whether a model is held. The fixture
 * prepares settings, files, a headless application and the catalogue, and its make() builds
 * managers on a clock that the test moves. A hook called just before an engine run lets a test
 * slip in a second transcription, a load, an unload or an exception while the engine is out of its
 * slot. Settings are shared state that the manager consults as it works, so tests change them
 * between calls without rebuilding it. Background work is awaited by polling log lines, events or
 * the loading flag.
 */
#include "core/temp_dir.hpp"
#include "managers/transcription/transcription_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "remote_stt/config.hpp"
#include "speech_engines/whisper/cpu_load.hpp"
#include "settings/testing.hpp"

using namespace vellacor;
using namespace vellacor::transcription;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop::Json;

namespace {

constexpr std::string_view kFillerText = "I think quorvix works.";  // the first tiny model, after filler removal
constexpr std::string_view kSecondText = "The second model speaks.";

fs::path fixture(std::string_view name) { return fs::path(VELLACOR_FIXTURES_DIR) / name; }

// Reads the file as raw floats in the machine's own byte order. Integer division drops trailing
// bytes that do not fill a float, so 10 bytes give 2 samples. A file that cannot be opened gives
// an empty vector, not an error.
std::vector<float> read_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Builds the full event payload. Passing nullptr for a field yields a JSON null, so a comparison
// also fails when a field that should be null carries a value.
Json state(const char* type, Json id, Json name, Json error) {
  return Json{{"event_type", type}, {"model_id", id}, {"model_name", name}, {"error", error}};
}

// Polls for a condition that another thread brings about.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  // The steady clock keeps the limit independent of wall clock changes and of the fixture's own
  // clock. The condition is tested before the deadline, so it runs at least once even with a limit
  // of zero.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using TempDir = vellacor::core::TempDir;

// Settings, a models directory holding two tiny Whisper models and a broken
// file, a headless application, the catalogue, and a manager on a clock the
// test moves by hand.
class TranscriptionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model files are put in place before the catalogue is created, so that it can find them
    // when it starts.
    const fs::path models = data_.path() / "models";
    fs::create_directories(models);
    fs::copy_file(fixture("transcription_tiny_filler.bin"), models / "tiny-filler.bin");
    fs::copy_file(fixture("transcription_tiny_second.bin"), models / "tiny-second.bin");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(models / "broken.bin") << "not a model";
    settings::update_settings([](settings::AppSettings& s) {
      s.app_language = "en";
      s.stt_backend = settings::SttBackend::local;
    });
    auto catalogue = model::ModelManager::create({.app = app_.app(), .app_data_dir = data_.path()});
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with a
    // null catalogue.
    ASSERT_TRUE(catalogue) << catalogue.error();
    // The selection is cleared only after the catalogue exists, so a test starts with none
    // whatever creation left in the settings.
    catalogue_ = *catalogue;
    set([](auto& s) { s.selected_model = ""; });
    samples_ = read_samples(fixture("transcription_speech.f32"));
    // This also catches a missing or truncated fixture, because read_samples returns a short or
    // empty vector without complaint.
    ASSERT_GT(samples_.size(), 16000u);
  }

  // Creates a manager with one engine thread and the fixture's clock, overriding whatever the
  // caller put in those two options. The clock callback captures the fixture, so the manager must
  // not outlive it. A failed creation is recorded as a test failure and returns null.
  std::shared_ptr<TranscriptionManager> make(TranscriptionManagerOptions options = {}) {
    options.engines.whisper.threads = 1;
    // A period still at its default is taken as not chosen and becomes one hour, so the watcher
    // does not unload a model behind a test's back. Tests of the watcher thread pass their own
    // period.
    if (options.idle_check_period == TranscriptionManagerOptions{}.idle_check_period) options.idle_check_period = 1h;
    options.now_ms = [this] { return clock_.load(); };
    auto manager = TranscriptionManager::create(app_.app(), catalogue_, std::move(options));
    EXPECT_TRUE(manager) << manager.error();
    return manager ? *manager : nullptr;
  }

  template <typename F>
  void set(F change) {
    settings::update_settings([&](settings::AppSettings& s) { change(s); });
  }

  // Keeps only the model state events among everything sent to the page, in their recorded order,
  // so that tests can compare whole sequences.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& e : app_.backend().page_events())
      if (e.event == kModelStateChangedEvent) out.push_back(e.payload);
    return out;
  }
  std::vector<Json> events_since(std::size_t first) const {
    auto all = events();
    // The start is clamped to the number of events, so an index past the end gives an empty list
    // instead of an invalid iterator.
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
  }
  bool wait_for_events(std::size_t count) const {
    return app_.backend().wait_for_page_event(std::string(kModelStateChangedEvent), 20s, count);
  }

  // Members are destroyed in reverse order: the catalogue reference goes first, then the
  // application, then the directory with the model files, and the settings store last. Keep users
  // of a member declared after it.
  settings::test_support::ScopedSettingsStore store_;
  TempDir data_;
  desktop::test_support::HeadlessApp app_;
  std::shared_ptr<model::ModelManager> catalogue_;
  std::vector<float> samples_;
  // Atomic because the manager's watcher thread can read it while the test thread moves it.
  std::atomic<std::uint64_t> clock_{1'700'000'000'000};
};

}  // namespace

TEST_F(TranscriptionManagerTest, LoadSendsStartedThenCompletedAndServesTranscriptions) {
  log::Capture capture;
  auto manager = make();
  EXPECT_FALSE(manager->is_model_loaded());
  EXPECT_EQ(manager->current_model(), std::nullopt);

  ASSERT_TRUE(manager->load_model("tiny-filler"));
  // load_model does its work before it returns, so the events can be compared at once without
  // waiting. The started event has no name yet; the completed one has it.
  EXPECT_EQ(events(), (std::vector<Json>{state("loading_started", "tiny-filler", nullptr, nullptr),
                                         state("loading_completed", "tiny-filler", "Tiny Filler", nullptr)}));
  EXPECT_TRUE(manager->is_model_loaded());
  EXPECT_EQ(manager->current_model(), "tiny-filler");
  EXPECT_TRUE(capture.contains(log::Level::debug, "Starting to load model: tiny-filler"));
  // The text stops before the duration, which differs from run to run.
  EXPECT_TRUE(capture.contains(log::Level::debug, "Successfully loaded transcription model: tiny-filler (took "));

  EXPECT_EQ(manager->transcribe(samples_, false), kFillerText);
  EXPECT_TRUE(manager->is_model_loaded());  // the engine is back in its slot
  EXPECT_TRUE(capture.contains(log::Level::info, std::string("Transcription result: ").append(kFillerText)));
}

// Every failing load must leave the earlier engine usable. The cases also pin down which failures
// send a second event: an unknown id and an incomplete file stop after loading_started, while a
// model that is not downloaded or cannot be opened adds loading_failed with its name and error.
TEST_F(TranscriptionManagerTest, RefusedAndFailedLoadsKeepTheLoadedEngine) {
  auto manager = make();
  ASSERT_TRUE(manager->load_model("tiny-filler"));
  // A download left unfinished after start-up.
  std::ofstream(data_.path() / "models" / "tiny-second.bin.partial") << "x";

  struct Case {
    std::string id;
    std::string error;
    std::vector<Json> events;
  };
  // The same text is expected both as the returned error and inside the loading_failed event.
  const std::string broken = "Failed to load whisper model broken: Failed to create a new whisper context.";
  const std::vector<Case> cases{
      {"nope", "Model not found: nope", {state("loading_started", "nope", nullptr, nullptr)}},
      {"whisper-large-v3-turbo-q4",
       "Model not downloaded",
       {state("loading_started", "whisper-large-v3-turbo-q4", nullptr, nullptr),
        state("loading_failed", "whisper-large-v3-turbo-q4", "Whisper Turbo Q4 (Smallest)", "Model not downloaded")}},
      {"tiny-second",
       "Complete model file not found: tiny-second",
       {state("loading_started", "tiny-second", nullptr, nullptr)}},
      {"broken",
       broken,
       {state("loading_started", "broken", nullptr, nullptr), state("loading_failed", "broken", "Broken", broken)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Counting first separates this case's events from those of the initial load and of the
    // earlier cases.
    const auto before = events().size();
    auto loaded = manager->load_model(c.id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_EQ(events_since(before), c.events);
    EXPECT_EQ(manager->current_model(), "tiny-filler");
    EXPECT_TRUE(manager->is_model_loaded());
  }
  // Running the engine after all four failures shows that it still works, not merely that its id
  // is still reported.
  EXPECT_EQ(manager->transcribe(samples_, false), kFillerText);
}

TEST_F(TranscriptionManagerTest, SecondLoadReplacesTheFirstWithoutAnUnloadEvent) {
  auto manager = make();
  ASSERT_TRUE(manager->load_model("tiny-filler"));
  ASSERT_TRUE(manager->load_model("tiny-second"));
  EXPECT_EQ(events(), (std::vector<Json>{state("loading_started", "tiny-filler", nullptr, nullptr),
                                         state("loading_completed", "tiny-filler", "Tiny Filler", nullptr),
                                         state("loading_started", "tiny-second", nullptr, nullptr),
                                         state("loading_completed", "tiny-second", "Tiny Second", nullptr)}));
  EXPECT_EQ(manager->current_model(), "tiny-second");
  // The text proves that the engine itself was swapped, since the id alone could change without
  // it.
  EXPECT_EQ(manager->transcribe(samples_, false), kSecondText);
}

TEST_F(TranscriptionManagerTest, UnloadAlwaysReportsAndEmptiesTheSlot) {
  auto manager = make();
  // Unloading with an empty slot is allowed and still sends the event, so listeners must accept an
  // unloaded event that no load preceded.
  manager->unload_model();
  EXPECT_EQ(events(), std::vector<Json>{state("unloaded", nullptr, nullptr, nullptr)});

  ASSERT_TRUE(manager->load_model("tiny-filler"));
  manager->unload_model();
  EXPECT_EQ(events().back(), state("unloaded", nullptr, nullptr, nullptr));
  EXPECT_FALSE(manager->is_model_loaded());
  EXPECT_EQ(manager->current_model(), std::nullopt);
  EXPECT_EQ(manager->transcribe(samples_, false).error(), kNotLoadedError);
}

TEST_F(TranscriptionManagerTest, SamplesBecomeCorrectedTextWithoutFillers) {
  // Declared before the manager because the hook refers to it and must not outlive it.
  std::atomic<int> runs = 0;
  auto manager = make({.before_engine_run = [&](model::EngineType) { ++runs; }});
  ASSERT_TRUE(manager->load_model("tiny-filler"));

  struct Case {
    const char* name;
    std::string selected;
    std::optional<std::vector<std::string>> fillers;
    std::string text;
  };
  const std::vector<Case> cases{
      // No catalogue entry is selected: the custom words correct the text.
      {"correction and filler removal", "", std::nullopt, "I think Quorvix works."},
      // A Whisper model is selected: it had the words as its prompt.
      {"whisper selected skips correction", "tiny-filler", std::nullopt, std::string(kFillerText)},
      // An empty custom filler list removes nothing; stutters still collapse.
      {"empty filler list", "", std::vector<std::string>{}, "Um, I think Quorvix works."},
      {"custom filler list", "", std::vector<std::string>{"think"}, "Um, I Quorvix works."},
  };
  // The same engine stays loaded for all the cases. Only the settings change, so the differences
  // in text come from the steps after recognition, and selected_model, not the loaded model,
  // decides whether the custom words are applied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](auto& s) {
      s.selected_model = c.selected;
      s.custom_words = {"Quorvix"};
      s.custom_filler_words = c.fillers;
    });
    EXPECT_EQ(manager->transcribe(samples_, true), c.text);
  }

  // An empty buffer never reaches the engine.
  const int before = runs;
  EXPECT_EQ(manager->transcribe({}, true), "");
  EXPECT_EQ(runs, before);
}

TEST_F(TranscriptionManagerTest, ImmediateUnloadAfterUse) {
  log::Capture capture;
  auto manager = make();
  set([](auto& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::immediately; });

  manager->maybe_unload_immediately("cancellation");  // nothing loaded: nothing happens
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(capture.contains(log::Level::info, "Immediately unloading"));

  ASSERT_TRUE(manager->load_model("tiny-filler"));
  EXPECT_EQ(manager->transcribe(samples_, false), kFillerText);  // a meeting segment keeps it
  EXPECT_TRUE(manager->is_model_loaded());

  // The second argument marks a use after which the model may be unloaded. With true the
  // "immediately" setting takes effect, where the same call with false just above kept the engine.
  EXPECT_EQ(manager->transcribe(samples_, true), kFillerText);
  EXPECT_FALSE(manager->is_model_loaded());
  EXPECT_TRUE(capture.contains(log::Level::info, "Immediately unloading model after transcription"));
  EXPECT_EQ(events().back(), state("unloaded", nullptr, nullptr, nullptr));

  ASSERT_TRUE(manager->load_model("tiny-filler"));
  // Empty audio returns an empty text and unloads even though the second argument is false, unlike
  // a call with samples.
  EXPECT_EQ(manager->transcribe({}, false), "");
  EXPECT_FALSE(manager->is_model_loaded());
  EXPECT_TRUE(capture.contains(log::Level::info, "Immediately unloading model after empty audio"));
}

TEST_F(TranscriptionManagerTest, ConcurrentTranscriptionsBothSucceed) {
  log::Capture capture;
  // Declared empty and assigned later because the hook captures it by reference and uses it once a
  // run starts.
  std::shared_ptr<TranscriptionManager> manager;
  std::thread second;
  std::expected<std::string, std::string> second_result;
  std::atomic<int> runs = 0;
  manager = make({.before_engine_run = [&](model::EngineType) {
    // The counter lets only the first run start the other thread. The second run also passes
    // through this hook and returns at once, otherwise it would start threads without end.
    if (runs++ > 0) return;
    // The first run holds the engine until the second one queues for it.
    second = std::thread([&] { second_result = manager->transcribe(samples_, true); });
    ASSERT_TRUE(eventually([&] { return capture.contains(log::Level::debug, "Waiting for the engine"); }));
  }});
  set([](auto& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::immediately; });
  ASSERT_TRUE(manager->load_model("tiny-filler"));

  // With "immediately", the first run's after-use unload must not take the
  // engine from the queued run; the second one unloads after itself.
  EXPECT_EQ(manager->transcribe(samples_, true), kFillerText);
  // The join must come before second_result is read, since the other thread writes it without a
  // lock.
  second.join();
  EXPECT_EQ(second_result, kFillerText);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(manager->is_model_loaded());
  // Exactly one unload message shows that the first run skipped its unload because another run was
  // queued, and the second did not.
  EXPECT_EQ(capture.count(log::Level::info, "Immediately unloading model after transcription"), 1u);
}

TEST_F(TranscriptionManagerTest, LoadFinishingDuringARunKeepsTheNewerEngine) {
  std::shared_ptr<TranscriptionManager> manager;
  std::atomic<int> runs = 0;
  manager = make({.before_engine_run = [&](model::EngineType) {
    if (runs++ == 0) {
      EXPECT_FALSE(manager->is_model_loaded());  // the running engine is out of its slot
      // The load happens on the thread that is in the middle of transcribing, so the manager must
      // not hold a lock across the hook that load_model also needs. When the run ends, its engine
      // must not be put back over the newer one.
      ASSERT_TRUE(manager->load_model("tiny-second"));
    }
  }});
  ASSERT_TRUE(manager->load_model("tiny-filler"));
  EXPECT_EQ(manager->transcribe(samples_, false), kFillerText);  // the engine that ran
  EXPECT_EQ(manager->current_model(), "tiny-second");
  EXPECT_EQ(manager->transcribe(samples_, false), kSecondText);
}

TEST_F(TranscriptionManagerTest, UnloadDuringARunStays) {
  std::shared_ptr<TranscriptionManager> manager;
  // The unload arrives while the engine is out of its slot. The run still returns its text, but
  // the engine must then be dropped instead of put back, or the unload would be undone.
  manager = make({.before_engine_run = [&](model::EngineType) { manager->unload_model(); }});
  ASSERT_TRUE(manager->load_model("tiny-filler"));
  EXPECT_EQ(manager->transcribe(samples_, false), kFillerText);
  EXPECT_FALSE(manager->is_model_loaded());
  EXPECT_EQ(manager->current_model(), std::nullopt);
}

// The hook throws from within the guarded part of the run. A standard exception supplies its own
// message, while a thrown value of another type, here 42, is reported as "unknown panic". Either
// way the caller gets an error value, not an exception.
TEST_F(TranscriptionManagerTest, ExceptionInsideTheEngineRunUnloadsAndReports) {
  struct Case {
    std::function<void()> fault;
    std::string message;
  };
  const std::vector<Case> cases{
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw 42; }, "unknown panic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture for each case keeps one case's log lines from satisfying the checks of the
    // next.
    log::Capture capture;
    std::atomic<bool> fault = true;
    auto manager = make({.before_engine_run = [&](model::EngineType) {
      if (fault) c.fault();
    }});
    set([](auto& s) { s.selected_model = "tiny-filler"; });
    ASSERT_TRUE(manager->load_model("tiny-filler"));

    auto result = manager->transcribe(samples_, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Transcription engine panicked: " + c.message +
                                  ". The model has been unloaded and will reload on next attempt.");
    // Unlike an ordinary unload, this event carries the error text, which is how the page can tell
    // the two apart.
    EXPECT_EQ(events().back(), state("unloaded", nullptr, nullptr, "Engine panicked: " + c.message));
    EXPECT_FALSE(manager->is_model_loaded());
    EXPECT_EQ(manager->current_model(), std::nullopt);
    EXPECT_TRUE(capture.contains(log::Level::error,
                                 "Transcription engine panicked: " + c.message + ". Model has been unloaded."));

    // The next attempt loads again and works.
    fault = false;
    const auto before = events().size();
    manager->initiate_model_load();
    // The load started above runs in the background, and transcribe waits for it, so no polling is
    // needed here.
    EXPECT_EQ(manager->transcribe(samples_, false), kFillerText);
    EXPECT_EQ(events_since(before).back(), state("loading_completed", "tiny-filler", "Tiny Filler", nullptr));
    manager.reset();
  }
}

TEST_F(TranscriptionManagerTest, TranscriptionWaitsForARunningLoad) {
  log::Capture capture;
  auto manager = make();
  // The guard marks a load as running for as long as it is held, and a second request is refused
  // meanwhile. load_model does not ask for the mark itself, which is why it can be called below
  // while the guard is held.
  auto guard = manager->try_start_loading();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(manager->try_start_loading());

  std::expected<std::string, std::string> result;
  std::thread waiter([&] { result = manager->transcribe(samples_, false); });
  // This log line shows that the other thread has entered transcribe before the model is loaded.
  // Without this check the load could finish first and the test would pass without any waiting.
  ASSERT_TRUE(eventually([&] { return capture.contains(log::Level::debug, "Audio vector length: "); }));
  ASSERT_TRUE(manager->load_model("tiny-second"));
  guard.reset();
  waiter.join();
  EXPECT_EQ(result, kSecondText);
  // The mark is free again once the guard is gone. The guard returned here is a temporary and is
  // released at the end of the statement.
  EXPECT_TRUE(manager->try_start_loading());
}

// A build without a remote service recognises on the device whatever backend
// the settings store: the load starts as for the local one.
TEST_F(TranscriptionManagerTest, StoredRemoteBackendWithoutAServiceLoadsTheModel) {
  // No remote service configuration is registered with the application here, and that absence is
  // what sends the load to the local engine despite the stored backend.
  auto manager = make();
  set([](auto& s) {
    s.stt_backend = settings::SttBackend::remote_ws;
    s.selected_model = "tiny-second";
  });
  manager->initiate_model_load();
  EXPECT_EQ(manager->transcribe(samples_, false), kSecondText);
  EXPECT_EQ(settings::get_settings().stt_backend, settings::SttBackend::remote_ws) << "the stored choice stays";
}

TEST_F(TranscriptionManagerTest, BackgroundLoads) {
  log::Capture capture;
  auto manager = make();

  // Remote back end with a service: no load, so a transcription finds nothing.
  app_.app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(
      remote_stt::RemoteServiceConfig{"ws://127.0.0.1:9/api/ws/audio", "http://127.0.0.1:9"}));
  set([](auto& s) {
    s.stt_backend = settings::SttBackend::remote_ws;
    s.selected_model = "tiny-second";
  });
  manager->initiate_model_load();
  // The call fails at once instead of waiting, because no load was started and none is running.
  EXPECT_EQ(manager->transcribe(samples_, false).error(), kNotLoadedError);
  EXPECT_TRUE(events().empty());

  // Local back end: the transcription waits for the load it started.
  set([](auto& s) { s.stt_backend = settings::SttBackend::local; });
  manager->initiate_model_load();
  EXPECT_EQ(manager->transcribe(samples_, false), kSecondText);
  EXPECT_EQ(events(), (std::vector<Json>{state("loading_started", "tiny-second", nullptr, nullptr),
                                         state("loading_completed", "tiny-second", "Tiny Second", nullptr)}));
  manager->initiate_model_load();  // loaded already: nothing
  manager->start_model_load_for_meeting();
  // A free loading mark together with an unchanged event count shows that neither call above
  // started a load.
  EXPECT_TRUE(manager->try_start_loading());
  EXPECT_EQ(events().size(), 2u);
  // The slot has to be empty for the next part, since a loaded model makes initiate_model_load do
  // nothing.
  manager->unload_model();

  // An empty selection still starts a load, which fails.
  set([](auto& s) { s.selected_model = ""; });
  manager->initiate_model_load();
  // The message ends after the colon because the id is empty. The load runs on its own thread, so
  // the test polls for the line.
  ASSERT_TRUE(
      eventually([&] { return capture.contains(log::Level::error, "Failed to load model: Model not found: "); }));
  EXPECT_EQ(events().back(), state("loading_started", "", nullptr, nullptr));
  // The background thread gives up the loading mark only after writing its log line. Going on
  // without this wait could mistake the old load for a new one below.
  ASSERT_TRUE(eventually([&] { return manager->try_start_loading().has_value(); }));
  const auto events_before = events().size();
  manager->start_model_load_for_meeting();  // no selection: returns at once, starting no load
  EXPECT_TRUE(manager->try_start_loading().has_value()) << "a load runs";
  EXPECT_EQ(manager->transcribe(samples_, false).error(), kNotLoadedError);
  EXPECT_EQ(events().size(), events_before);
  EXPECT_FALSE(capture.contains(log::Level::error, "Failed to load model for meeting"));

  // The meeting load ignores the back end.
  set([](auto& s) {
    s.stt_backend = settings::SttBackend::remote_ws;
    s.selected_model = "broken";
  });
  manager->start_model_load_for_meeting();
  ASSERT_TRUE(eventually([&] {
    return capture.contains(log::Level::error, "Failed to load model for meeting: Failed to load whisper model broken");
  }));
  // The failed load's thread clears the flag after its log line.
  ASSERT_TRUE(eventually([&] { return manager->try_start_loading().has_value(); }));
  set([](auto& s) { s.selected_model = "tiny-filler"; });
  manager->start_model_load_for_meeting();
  // The text shows that the meeting load used the local model although the settings still name the
  // remote backend.
  EXPECT_EQ(manager->transcribe(samples_, false), kFillerText);
}

// What a meeting start asks before it goes on without a loaded engine.
TEST_F(TranscriptionManagerTest, ASelectedModelOnDiskOrARunningLoadCanBringAnEngine) {
  auto manager = make();
  const std::vector<std::pair<std::string, bool>> cases{
      {"tiny-second", true},  // on disk
      {"", false},  // nothing selected
      {"gone", false},  // not in the catalogue
      {"whisper-large-v3-turbo-q4", false},  // in the catalogue, not downloaded
  };
  for (const auto& [selected, loadable] : cases) {
    SCOPED_TRACE(selected);
    set([&](auto& s) { s.selected_model = selected; });
    // The answer follows the settings at the time of the call, so one manager serves all the
    // cases.
    EXPECT_EQ(manager->can_load_selected_model(), loadable);
  }
  // Nothing to load, but a load runs: its engine is coming.
  auto guard = manager->try_start_loading();
  ASSERT_TRUE(guard);
  // The selection is still the last case, a model that is not downloaded, so the answer can only
  // be true because of the held guard.
  EXPECT_TRUE(manager->can_load_selected_model());
}

// A dictation start with a Whisper engine loaded has the other processes'
// load sampled until the run, when the engine chooses its threads itself.
TEST_F(TranscriptionManagerTest, AStartWatchesTheLoadForARunThatChoosesItsThreads) {
  // The window is one object for the whole process, so a watch can carry over from one test to
  // another.
  auto& window = speech_engines::whisper_detail::CpuLoadWindow::instance();
  (void)window.thread_count_for_run();  // ends a watch an earlier test left
  // Sampling stops some time after the request, not within it, so the test waits before it relies
  // on a quiet window.
  ASSERT_TRUE(eventually([&] { return !window.sampling(); }));
  set([](auto& s) { s.selected_model = "tiny-filler"; });

  auto fixed = make();  // one thread, fixed
  ASSERT_TRUE(fixed->load_model("tiny-filler"));
  fixed->initiate_model_load();
  EXPECT_FALSE(window.sampling()) << "a fixed count needs no sampling";
  fixed.reset();

  // Built by hand because make() forces one thread, which would leave nothing to sample for. This
  // manager therefore also keeps the default clock.
  TranscriptionManagerOptions options;
  options.idle_check_period = 1h;
  auto manager = TranscriptionManager::create(app_.app(), catalogue_, std::move(options));
  ASSERT_TRUE(manager) << manager.error();
  (*manager)->initiate_model_load();  // not loaded yet: the load notes a reading instead
  EXPECT_EQ((*manager)->transcribe(samples_, false), kFillerText);
  EXPECT_FALSE(window.sampling());
  (*manager)->initiate_model_load();  // loaded: the next run's start
  EXPECT_TRUE(window.sampling());
  EXPECT_EQ((*manager)->transcribe(samples_, false), kFillerText);
  EXPECT_TRUE(eventually([&] { return !window.sampling(); })) << "the run ended the watch";
}

TEST(IdleLimits, TableOfTheUnloadSetting) {
  using T = settings::ModelUnloadTimeout;
  // "Never" maps to no value because 0 is taken: it is the limit for "immediately". The other
  // limits are milliseconds, so two minutes is 2 * 60 * 1000 = 120000.
  const std::vector<std::pair<T, std::optional<std::uint64_t>>> cases{
      {T::never, std::nullopt}, {T::immediately, 0}, {T::sec5, 5000},    {T::min2, 120000},
      {T::min5, 300000},        {T::min10, 600000},  {T::min15, 900000}, {T::hour1, 3600000},
  };
  for (const auto& [timeout, limit] : cases) EXPECT_EQ(idle_limit_ms(timeout), limit) << settings::enum_text(timeout);
}

TEST_F(TranscriptionManagerTest, IdleWatcherPassUnloadsOnlyAfterTheLimit) {
  log::Capture capture;
  auto manager = make();
  set([](auto& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::sec5; });
  // A new manager counts its creation as activity, so the idle time starts from there and not from
  // zero.
  EXPECT_EQ(manager->last_activity_ms(), clock_.load());

  // Long after the last transcription, a fresh load counts as activity.
  clock_ += 600'000;
  ASSERT_TRUE(manager->load_model("tiny-filler"));
  EXPECT_EQ(manager->last_activity_ms(), clock_.load());
  manager->run_idle_check();
  EXPECT_TRUE(manager->is_model_loaded());

  // The transcription at 4000 ms restarts the count. The pass 5000 ms later sees exactly the limit
  // and keeps the model; one more millisecond makes 5001 and unloads it. Had the count run on from
  // the load, the first pass would have seen 9000 and unloaded.
  clock_ += 4'000;
  EXPECT_EQ(manager->transcribe(samples_, false), kFillerText);  // moves the activity time
  clock_ += 5'000;
  manager->run_idle_check();  // exactly the limit: not yet
  EXPECT_TRUE(manager->is_model_loaded());

  const auto before = events().size();
  clock_ += 1;
  manager->run_idle_check();
  EXPECT_FALSE(manager->is_model_loaded());
  // An idle unload sends the event twice, where a direct unload_model call on an empty slot sends
  // it once. The watcher thread test counts on the same pair.
  EXPECT_EQ(events_since(before), (std::vector<Json>{state("unloaded", nullptr, nullptr, nullptr),
                                                     state("unloaded", nullptr, nullptr, nullptr)}));
  EXPECT_TRUE(capture.contains(log::Level::debug, "Starting to unload model due to inactivity"));
  EXPECT_TRUE(capture.contains(log::Level::debug, "Model unloaded due to inactivity (took "));

  // Nothing loaded: a later pass sends nothing.
  clock_ += 60'000;
  manager->run_idle_check();
  EXPECT_EQ(events().size(), before + 2);
}

TEST_F(TranscriptionManagerTest, IdleWatcherPassLeavesTheModelAlone) {
  struct Case {
    const char* name;
    settings::ModelUnloadTimeout timeout;
    // Signed so that a case can move the clock backwards.
    std::int64_t clock_move;
  };
  const std::vector<Case> cases{
      // Left to the unload right after use: a dictation may still be recording.
      {"immediately", settings::ModelUnloadTimeout::immediately, 3'600'000},
      {"never", settings::ModelUnloadTimeout::never, 100'000'000},
      // A clock set back counts as no time passed.
      {"clock set back", settings::ModelUnloadTimeout::sec5, -100'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new manager whose activity starts at the current clock, so clock moves left
    // by earlier cases do not count.
    auto manager = make();
    set([&](auto& s) { s.model_unload_timeout = c.timeout; });
    ASSERT_TRUE(manager->load_model("tiny-filler"));
    // Unsigned addition wraps, so adding the converted -100000 moves the clock back by 100000. In
    // the manager, a plain unsigned difference of now and last activity would then be huge and
    // exceed the limit.
    clock_ += static_cast<std::uint64_t>(c.clock_move);
    manager->run_idle_check();
    EXPECT_TRUE(manager->is_model_loaded());
  }
}

TEST_F(TranscriptionManagerTest, WatcherThreadUnloadsAndEndsAtShutdown) {
  log::Capture capture;
  // A short period makes the real thread pass often. Passes before the clock moves see no idle
  // time and leave the model alone.
  auto manager = make({.idle_check_period = 2ms});
  set([](auto& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::sec5; });
  ASSERT_TRUE(manager->load_model("tiny-filler"));
  clock_ += 5'001;
  // Four events are two from the load and two from the idle unload. Waiting for the last one means
  // the watcher has finished unloading before the slot is checked.
  ASSERT_TRUE(wait_for_events(4));
  EXPECT_FALSE(manager->is_model_loaded());

  // Destroying the manager joins the watcher, so its closing log lines are already written when
  // the checks run.
  manager.reset();
  EXPECT_TRUE(capture.contains(log::Level::debug, "Shutting down TranscriptionManager"));
  EXPECT_TRUE(capture.contains(log::Level::debug, "Idle watcher thread shutting down gracefully"));
  EXPECT_TRUE(capture.contains(log::Level::debug, "Idle watcher thread joined successfully"));
}

TEST_F(TranscriptionManagerTest, ShutdownDoesNotWaitForTheWatcherPeriod) {
  log::Capture capture;
  auto manager = make({.idle_check_period = 24h});
  // The reset has to wake the sleeping watcher. If it waited for the period to pass, this test
  // would hang for a day.
  manager.reset();
  EXPECT_TRUE(capture.contains(log::Level::debug, "Idle watcher thread joined successfully"));
}

namespace {

// Stands in for the remote client's session behind the manager's interface.
struct SessionLog {
  // One entry for each send_audio call, which lets the test see how frames were grouped and not
  // only their samples.
  std::vector<std::vector<float>> sent;
  bool released = false;
};

class RecordingSession : public RemoteAudioSession {
 public:
  explicit RecordingSession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}
  // The release is recorded in the destructor because the manager owns the session, and its
  // destruction is the one sign the test gets of being let go.
  ~RecordingSession() override { log_->released = true; }
  void send_audio(std::vector<float> samples) override { log_->sent.push_back(std::move(samples)); }
  std::expected<std::string, std::string> finish() override { return "final"; }
  void cancel() override {}

 private:
  std::shared_ptr<SessionLog> log_;
};

}  // namespace

// Walks the slot through its states: empty, where frames are dropped; pending, where they are
// buffered; and active, where each goes straight to the session.
TEST_F(TranscriptionManagerTest, RemoteSessionSlot) {
  auto manager = make();
  manager->forward_frame_to_remote({9.0f});  // Empty: dropped

  // Frames recorded while the session opens reach it first, in order.
  manager->begin_remote_session();
  manager->forward_frame_to_remote({1.0f, 2.0f});
  manager->forward_frame_to_remote({3.0f});
  auto first = std::make_shared<SessionLog>();
  manager->activate_remote_session(std::make_unique<RecordingSession>(first));
  manager->forward_frame_to_remote({4.0f});
  // The two buffered frames arrive joined as one call, {1, 2, 3}, and the frame sent after
  // activation arrives as its own.
  EXPECT_EQ(first->sent, (std::vector<std::vector<float>>{{1.0f, 2.0f, 3.0f}, {4.0f}}));

  // A newer session replaces and releases the older one.
  auto second = std::make_shared<SessionLog>();
  manager->activate_remote_session(std::make_unique<RecordingSession>(second));
  EXPECT_TRUE(first->released);
  EXPECT_TRUE(second->sent.empty());

  // Taking the session moves ownership to the caller and leaves the slot empty, so later frames
  // are dropped and a second take returns null.
  auto taken = manager->take_remote_session();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->finish(), "final");
  manager->forward_frame_to_remote({5.0f});  // Empty again
  EXPECT_TRUE(second->sent.empty());
  EXPECT_FALSE(manager->take_remote_session());

  // A pending buffer is not a session.
  manager->begin_remote_session();
  manager->forward_frame_to_remote({6.0f});
  // Nothing is returned, yet the call still empties the slot and drops the buffered frame, as the
  // empty third session below confirms.
  EXPECT_FALSE(manager->take_remote_session());

  // Discard and shutdown release an active session, which cancels it.
  auto third = std::make_shared<SessionLog>();
  manager->activate_remote_session(std::make_unique<RecordingSession>(third));
  EXPECT_TRUE(third->sent.empty());  // the taken Pending buffer was gone
  manager->discard_remote_session();
  EXPECT_TRUE(third->released);
  auto fourth = std::make_shared<SessionLog>();
  manager->activate_remote_session(std::make_unique<RecordingSession>(fourth));
  manager.reset();
  EXPECT_TRUE(fourth->released);
}

TEST_F(TranscriptionManagerTest, CancellationCounter) {
  auto manager = make();
  EXPECT_EQ(manager->operation_id(), 1u);
  EXPECT_EQ(manager->advance_operation(), 2u);  // nobody subscribed
  // A subscription starts from the current value, 2, so the earlier advance does not count as a
  // change for it.
  auto sub = manager->subscribe_operations();
  EXPECT_FALSE(sub.changed());
  EXPECT_EQ(manager->advance_operation(), 3u);
  EXPECT_TRUE(sub.changed());
  EXPECT_EQ(sub.value(), 3u);
  EXPECT_EQ(manager->operation_id(), 3u);
}
