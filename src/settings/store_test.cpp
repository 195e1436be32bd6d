#include "settings/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/testing/task_limit.hpp"
#include "settings/defaults.hpp"
#include "settings/reader.hpp"
#include "settings/testing.hpp"

using namespace vellacor::settings;
using namespace std::chrono_literals;
using vellacor::log::Capture;
using vellacor::log::Level;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

bool any_log_contains(const Capture& capture, std::string_view needle) {
  for (auto& r : capture.records())
    if (r.message.find(needle) != std::string::npos) return true;
  return false;
}

// A credential store that refuses to keep anything, as a locked or broken
// keyring would.
class RefusingCredentialStore final : public CredentialStore {
 public:
  std::expected<std::map<std::string, std::string>, std::string> load_all() override { return {}; }
  std::expected<void, std::string> store(std::string_view, std::string_view) override {
    return std::unexpected("the collection is locked");
  }
  std::expected<void, std::string> remove(std::string_view) override { return {}; }
};

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vellacor-store-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<SettingsStore> open(std::shared_ptr<CredentialStore> credentials =
                                          std::make_shared<MemoryCredentialStore>(),
                                      std::chrono::milliseconds delay = 1h) {
    return std::make_unique<SettingsStore>(dir_, SettingsStore::Options{delay, std::move(credentials)});
  }
  fs::path file() const { return dir_ / "settings_store.json"; }
  json stored() const { return json::parse(read_text(file())); }
  // A store file holding `record` as its settings.
  void store_record(const json& record) { write_text(file(), json{{"settings", record}}.dump(2)); }

  fs::path dir_;
  Capture capture_;
};

}  // namespace

TEST_F(SettingsStoreTest, FirstStartWritesTheDefaults) {
  auto store = open();
  EXPECT_FALSE(fs::exists(file()));
  AppSettings s = store->get();
  EXPECT_EQ(s, default_app_settings());
  store->flush();
  json file_value = stored();
  ASSERT_EQ(file_value.size(), 1u);
  EXPECT_EQ(file_value["settings"], app_settings_to_value(default_app_settings()));
  // Nothing but the store file: the temporary file was renamed over it.
  EXPECT_EQ(entries(dir_), std::vector<fs::path>{"settings_store.json"});
}

TEST_F(SettingsStoreTest, DelayedSaveReachesTheDiskByItself) {
  auto store = open(std::make_shared<MemoryCredentialStore>(), 10ms);
  AppSettings s = store->get();
  s.selected_language = "de";
  auto report = store->write(s);
  EXPECT_TRUE(report.written);
  EXPECT_EQ(write_failure(report), std::nullopt);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool saved = false;
  while (!saved && std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file())) saved = stored()["settings"]["selected_language"] == "de";
    if (!saved) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(saved);
}

TEST_F(SettingsStoreTest, PendingChangeIsSavedByTheFlushHookAndOnDestruction) {
  {
    test_support::ScopedSettingsStore scoped(std::make_shared<MemoryCredentialStore>(), 1h);
    update_settings([](AppSettings& s) { s.push_to_talk = true; });
    const fs::path f = scoped.dir() / "settings_store.json";
    EXPECT_FALSE(fs::exists(f));  // an hour of delay: only the hook can have saved it
    flush_settings();
    EXPECT_TRUE(json::parse(read_text(f))["settings"]["push_to_talk"].get<bool>());
  }
  {
    auto store = open();
    AppSettings s = store->get();
    s.history_limit = 7;
    store->write(s);
  }
  EXPECT_EQ(stored()["settings"]["history_limit"], 7);
}

// At the per-user task limit the delayed save cannot start its thread: the
// change is still written (the store goes on, the save at exit takes it)
// and the log says why it waited.
TEST_F(SettingsStoreTest, AChangeWithoutASaverThreadIsKeptForTheSaveAtExit) {
  std::unique_ptr<SettingsStore> store;
  auto run = vellacor::core::test_support::run_without_new_tasks(
      [&] {
        store = open(std::make_shared<MemoryCredentialStore>(), 10ms);
        // The unprivileged user writes the file under the limit.
        (void)::chown(dir_.c_str(), vellacor::core::test_support::kUnprivilegedId,
                      vellacor::core::test_support::kUnprivilegedId);
      },
      [&] {
        Capture capture;
        AppSettings s = store->get();
        s.selected_language = "de";
        if (!store->write(s).written) return 1;
        if (!any_log_contains(capture, "Failed to start a thread for saving the settings")) return 2;
        std::this_thread::sleep_for(100ms);
        if (fs::exists(file())) return 3;  // nothing could have saved it yet
        store->flush();
        return stored()["settings"]["selected_language"] == "de" ? 0 : 4;
      });
  EXPECT_TRUE(run.exited && run.status == 0) << run.describe();
}

TEST_F(SettingsStoreTest, ExitSavesThePendingChange) {
  const fs::path dir = dir_;
  EXPECT_EXIT(
      {
        install_settings_store(std::make_shared<SettingsStore>(
            dir, SettingsStore::Options{1h, std::make_shared<MemoryCredentialStore>()}));
        update_settings([](AppSettings& s) { s.selected_model = "small"; });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(stored()["settings"]["selected_model"], "small");
}

TEST_F(SettingsStoreTest, ProviderMergeRestoresBuiltinsAndIsIdempotent) {
  json rec = app_settings_to_value(default_app_settings());
  auto& providers = rec["post_process_providers"];
  providers.erase(5);  // cerebras
  providers[0]["label"] = "My OpenAI";
  providers[0]["base_url"] = "https://proxy.example/v1";
  providers[3]["supports_structured_output"] = true;  // anthropic
  providers[6]["supports_structured_output"] = true;  // custom: the user's choice stays
  providers.push_back({{"id", "local2"}, {"label", "L"}, {"base_url", "http://127.0.0.1:9/v1"}});
  rec["post_process_api_keys"].erase("cerebras");
  rec["post_process_models"].erase("cerebras");
  rec["post_process_models"]["apple_intelligence"] = "";
  rec["post_process_models"]["openai"] = "gpt-x";
  store_record(rec);

  auto store = open();
  AppSettings s = store->get();
  ASSERT_EQ(s.post_process_providers.size(), 9u);
  EXPECT_EQ(s.post_process_providers[0].label, "My OpenAI");
  EXPECT_EQ(s.post_process_providers[0].base_url, "https://proxy.example/v1");
  EXPECT_FALSE(s.post_process_providers[3].supports_structured_output);
  EXPECT_EQ(s.post_process_providers[6].id, "custom");
  EXPECT_TRUE(s.post_process_providers[6].supports_structured_output);
  EXPECT_EQ(s.post_process_providers[7].id, "local2");
  EXPECT_EQ(s.post_process_providers[8].id, "cerebras");  // appended after the stored ones
  EXPECT_EQ(s.post_process_api_keys.at("cerebras"), "");
  EXPECT_EQ(s.post_process_models.at("cerebras"), "");
  EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
  EXPECT_EQ(s.post_process_models.at("openai"), "gpt-x");
  EXPECT_TRUE(capture_.contains(
      Level::debug, "Updating supports_structured_output for provider 'anthropic' from true to false"));

  // The merge was written back; reading again changes nothing and writes nothing.
  store->flush();
  auto merged = app_settings_from_value(stored()["settings"]);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->post_process_providers, s.post_process_providers);
  EXPECT_FALSE(ensure_post_process_defaults(s));
  fs::remove(file());
  EXPECT_EQ(store->get(), s);
  store->flush();
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStoreTest, LoadOrCreateAddsMissingBindingsButGetDoesNot) {
  json rec = app_settings_to_value(default_app_settings());
  rec["bindings"].erase("toggle_chat");
  rec["bindings"]["transcribe"]["current_binding"] = "ctrl+space";
  rec["bindings"]["test"] = {{"id", "test"}, {"name", "T"}, {"description", ""}, {"default_binding", ""},
                             {"current_binding", "f9"}};
  store_record(rec);
  auto store = open();

  EXPECT_FALSE(store->get().bindings.contains("toggle_chat"));
  AppSettings s = store->load_or_create();
  EXPECT_EQ(s.bindings.at("toggle_chat"), default_bindings().at("toggle_chat"));
  EXPECT_EQ(s.bindings.at("transcribe").current_binding, "ctrl+space");
  EXPECT_EQ(s.bindings.at("test").current_binding, "f9");
  EXPECT_TRUE(capture_.contains(Level::debug, "Found existing settings: AppSettings { "));
  EXPECT_TRUE(capture_.contains(Level::debug, "Adding missing binding: toggle_chat"));
  EXPECT_EQ(capture_.count(Level::debug, "Adding missing binding: "), 1u);
  EXPECT_TRUE(capture_.contains(Level::debug, "Settings updated with new bindings"));
  EXPECT_TRUE(store->get().bindings.contains("toggle_chat"));  // written back
}

// A store file kept elsewhere and linked in (through a chain of links, one
// relative) is written where the links lead, atomically there, and the links
// stay links.
TEST_F(SettingsStoreTest, LinkedStoreFileIsWrittenThroughToItsTarget) {
  fs::create_directories(dir_ / "dotfiles" / "app");
  const fs::path target = dir_ / "dotfiles" / "app" / "store.json";
  AppSettings french = default_app_settings();
  french.selected_language = "fr";
  store_record(app_settings_to_value(french));
  fs::rename(file(), target);
  fs::create_symlink("app/store.json", dir_ / "dotfiles" / "middle.json");
  fs::create_symlink(dir_ / "dotfiles" / "middle.json", file());

  auto store = open();
  EXPECT_EQ(store->get().selected_language, "fr");
  AppSettings s = store->get();
  s.selected_language = "de";
  store->write(s);
  store->flush();

  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "dotfiles" / "middle.json")));
  EXPECT_EQ(json::parse(read_text(target))["settings"]["selected_language"], "de");
  // The temporary file was renamed inside the target's directory.
  EXPECT_EQ(entries(dir_ / "dotfiles" / "app"), std::vector<fs::path>{"store.json"});
  EXPECT_EQ(entries(dir_ / "dotfiles"), (std::vector<fs::path>{"app", "middle.json"}));
}

TEST_F(SettingsStoreTest, StoreFileIsReadableByTheUserAlone) {
  const mode_t saved = ::umask(022);
  auto store = open();
  store->write(store->get());
  store->flush();
  ::umask(saved);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsStoreTest, StoreFileThatIsNotJsonIsMovedAsideNotDestroyed) {
  const std::string garbage = R"({"settings": {"push_to_talk": tru)";
  write_text(file(), garbage);
  auto store = open();
  EXPECT_EQ(store->get(), default_app_settings());
  store->flush();

  auto names = entries(dir_);
  ASSERT_EQ(names.size(), 2u);
  const fs::path backup = dir_ / names[1];
  EXPECT_TRUE(names[1].string().starts_with("settings_store.json.unreadable-"));
  EXPECT_EQ(read_text(backup), garbage);
  EXPECT_TRUE(any_log_contains(capture_, backup.string()));
  EXPECT_EQ(stored()["settings"], app_settings_to_value(default_app_settings()));
}

// A linked store file that is not JSON keeps its link: what it links to is
// copied aside (once, however many starts read it before a save), and the
// first save writes through the link into the target.
TEST_F(SettingsStoreTest, LinkedStoreFileThatIsNotJsonIsCopiedAsideAndStaysLinked) {
  fs::create_directories(dir_ / "dotfiles");
  const fs::path target = dir_ / "dotfiles" / "store.json";
  const std::string garbage = R"({"settings": {"push_to_talk": tru)";
  write_text(target, garbage);
  fs::create_symlink(target, file());

  for (int start = 0; start < 2; ++start) {
    auto store = open();
    EXPECT_EQ(store->get(), default_app_settings());
  }
  auto names = entries(dir_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "dotfiles");
  EXPECT_EQ(names[1], "settings_store.json");
  EXPECT_TRUE(names[2].string().starts_with("settings_store.json.unreadable-"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir_ / names[2])));
  EXPECT_EQ(read_text(dir_ / names[2]), garbage);
  EXPECT_TRUE(any_log_contains(capture_, (dir_ / names[2]).string()));

  auto store = open();
  store->update([](AppSettings& s) {
    s.push_to_talk = true;
    return true;
  });
  store->flush();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_TRUE(json::parse(read_text(target))["settings"]["push_to_talk"].get<bool>());
  EXPECT_EQ(entries(dir_ / "dotfiles"), std::vector<fs::path>{"store.json"});
  EXPECT_EQ(read_text(dir_ / names[2]), garbage);
}

TEST_F(SettingsStoreTest, UnreadableRecordIsCopiedAsideOncePerContent) {
  json rec = app_settings_to_value(default_app_settings());
  rec["bindings"] = 42;
  store_record(rec);
  // Starts that write nothing leave the record as it is.
  for (int start = 0; start < 3; ++start) {
    auto store = open();
    EXPECT_EQ(store->get(), default_app_settings());
  }
  auto names = entries(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].string().starts_with("settings_store.json.unreadable-"));
  EXPECT_EQ(read_text(dir_ / names[1]), read_text(file()));
  EXPECT_TRUE(any_log_contains(capture_, "a copy is kept at " + (dir_ / names[1]).string()));

  // Another unreadable record is another copy.
  rec["bindings"] = 43;
  store_record(rec);
  open();
  open();
  EXPECT_EQ(entries(dir_).size(), 3u);
}

// Parsed, such a file is harmless until the data is written back: that
// recurses once per level and overflows the stack.
TEST_F(SettingsStoreTest, StoreFileNestedTooDeeplyIsMovedAsideLikeAnUnreadableOne) {
  std::string deep = R"({"settings": {"push_to_talk": false}, "other": )";
  deep += std::string(100000, '[') + std::string(100000, ']') + "}";
  write_text(file(), deep);
  auto store = open();
  EXPECT_EQ(store->get(), default_app_settings());
  store->update([](AppSettings& s) {
    s.push_to_talk = false;
    return true;
  });
  store->flush();

  auto names = entries(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].string().starts_with("settings_store.json.unreadable-"));
  EXPECT_EQ(read_text(dir_ / names[1]), deep);
  EXPECT_TRUE(any_log_contains(capture_, "nested too deeply"));
  EXPECT_FALSE(stored()["settings"]["push_to_talk"].get<bool>());
}

TEST_F(SettingsStoreTest, ModeratelyNestedValuesAndBracketsInTextsStillLoad) {
  // 121 levels with the top object: within the limit. Brackets inside texts,
  // also after an escaped quote or backslash, do not count.
  const std::string many(20, '[');
  auto record = default_app_settings();
  record.push_to_talk = !record.push_to_talk;
  std::string text = R"({"more": "\\", "settings": )" + app_settings_to_value(record).dump() +
                     R"(, "nested": )" + std::string(120, '[') + std::string(120, ']') + R"(, "brackets": "\")" +
                     many + R"(", "tail": ")" + many + R"("})";
  write_text(file(), text);
  auto store = open();
  EXPECT_EQ(store->get(), record);
  EXPECT_EQ(entries(dir_).size(), 1u);
}

TEST_F(SettingsStoreTest, UnreadableRecordIsKeptUntilAWriteAndBackedUpFirst) {
  json rec = app_settings_to_value(default_app_settings());
  rec["sound_theme"] = "Pop";
  rec["custom_words"] = {"precious"};
  store_record(rec);
  const std::string original = read_text(file());

  auto store = open();
  AppSettings s = store->get();
  EXPECT_EQ(s, default_app_settings());
  store->flush();
  EXPECT_EQ(read_text(file()), original);  // a read writes nothing back

  AppSettings registration = store->load_or_create();
  EXPECT_EQ(registration, default_app_settings());
  EXPECT_TRUE(capture_.contains(Level::warn, "Failed to parse settings: unknown variant `Pop`"));

  s.push_to_talk = true;
  store->write(s);
  store->flush();
  EXPECT_TRUE(stored()["settings"]["push_to_talk"].get<bool>());
  auto names = entries(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_text(dir_ / names[1]), original);
  EXPECT_TRUE(any_log_contains(capture_, (dir_ / names[1]).string()));
}

// A number beyond its field's range fails the read like any other value
// the field cannot take: the record is copied aside before the first write
// replaces it, and no infinity is stored (it would be written as null).
TEST_F(SettingsStoreTest, NumberBeyondItsRangeMakesTheRecordUnreadableAndIsKeptAside) {
  for (const double volume : {1e308, 3.5e38}) {
    SCOPED_TRACE(volume);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    json rec = app_settings_to_value(default_app_settings());
    rec["custom_words"] = {"precious"};
    rec["selected_language"] = "de";
    rec["audio_feedback_volume"] = volume;
    store_record(rec);
    const std::string original = read_text(file());

    auto store = open();
    EXPECT_EQ(store->get(), default_app_settings());
    store->update([](AppSettings& s) {
      s.push_to_talk = true;
      return true;
    });
    store->flush();
    EXPECT_TRUE(stored()["settings"]["push_to_talk"].get<bool>());
    EXPECT_EQ(stored()["settings"]["audio_feedback_volume"], 1.0);
    auto names = entries(dir_);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].string().starts_with("settings_store.json.unreadable-"));
    EXPECT_EQ(read_text(dir_ / names[1]), original);
  }
}

// A record that would not read back is not stored: the one before stays, in
// memory and on disk, and the caller hears why.
TEST_F(SettingsStoreTest, RecordThatWouldNotReadBackIsRefused) {
  auto store = open();
  AppSettings kept = store->get();
  kept.custom_words = {"precious"};
  store->write(kept);
  AppSettings bad = kept;
  bad.push_to_talk = !bad.push_to_talk;
  bad.audio_feedback_volume = std::numeric_limits<float>::infinity();
  auto report = store->write(bad);
  EXPECT_EQ(write_failure(report),
            "The settings could not be saved: a value cannot be stored (invalid type: null, expected f32)");
  EXPECT_EQ(store->get(), kept);
  store->flush();
  EXPECT_EQ(stored()["settings"]["custom_words"], json{"precious"});
  EXPECT_EQ(stored()["settings"]["push_to_talk"], kept.push_to_talk);
}

TEST_F(SettingsStoreTest, StoreThatCannotBeReadIsNeverOverwritten) {
  fs::create_directory(file());
  fs::path inside = file() / "keep";
  write_text(inside, "x");
  auto store = open();
  AppSettings s = store->get();
  EXPECT_EQ(s, default_app_settings());
  s.push_to_talk = true;
  auto report = store->write(s);
  EXPECT_EQ(write_failure(report), "The settings could not be saved: not a regular file");
  EXPECT_TRUE(store->get().push_to_talk);  // kept for this run
  store->flush();
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(read_text(inside), "x");
  EXPECT_TRUE(capture_.contains(Level::error, "Cannot read the settings store"));
}

// Files written while the record had a download base URL still load as they are.
TEST_F(SettingsStoreTest, StoredRecordWithTheFormerDownloadBaseKeyStillLoads) {
  json record = app_settings_to_value(default_app_settings());
  record["push_to_talk"] = true;
  record["model_download_base_url"] = "https://mirror.example/models";
  store_record(record);
  auto store = open();
  EXPECT_TRUE(store->get().push_to_talk);
  EXPECT_EQ(entries(dir_), std::vector<fs::path>{"settings_store.json"});  // no backup: nothing was wrong
  EXPECT_FALSE(any_log_contains(capture_, "cannot be read"));
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesLoseNothing) {
  test_support::ScopedSettingsStore scoped;
  constexpr int kThreads = 8, kRounds = 50;
  update_settings([](AppSettings& s) { s.history_limit = 0; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        update_settings([&](AppSettings& s) {
          ++s.history_limit;
          s.custom_words.push_back(fmt::format("{}-{}", t, i));
        });
        // Readers run alongside; each sees a complete record.
        EXPECT_EQ(get_settings().bindings.size(), 4u);
      }
    });
  }
  for (auto& th : threads) th.join();
  AppSettings s = get_settings();
  EXPECT_EQ(s.history_limit, static_cast<std::uint64_t>(kThreads * kRounds));
  EXPECT_EQ(s.custom_words.size(), static_cast<std::size_t>(kThreads * kRounds));
  flush_settings();
  EXPECT_EQ(json::parse(read_text(scoped.dir() / "settings_store.json"))["settings"]["history_limit"],
            kThreads * kRounds);
}

TEST_F(SettingsStoreTest, TheSharedRecordFollowsEveryChangeAndKeepsWhatItShowed) {
  auto credentials = std::make_shared<MemoryCredentialStore>();
  ASSERT_TRUE(credentials->store("openai", "sk-shared-1"));
  auto store = open(credentials);
  auto first = store->current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, store->get());
  EXPECT_EQ(first->post_process_api_keys.at("openai"), "sk-shared-1") << "keys come from the keyring";
  EXPECT_EQ(store->current(), first) << "an unchanged store hands out the same record";

  store->update([](AppSettings& s) {
    s.custom_words = {"Vellacor", "Kestu"};
    return true;
  });
  auto second = store->current();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->custom_words, (std::vector<std::string>{"Vellacor", "Kestu"}));
  EXPECT_TRUE(first->custom_words.empty()) << "a record handed out never changes";
  EXPECT_EQ(*second, store->get());

  store->update([](AppSettings& s) {
    s.custom_words.clear();
    return false;
  });
  EXPECT_EQ(store->current(), second) << "a declined update changes nothing";

  AppSettings replaced = store->get();
  replaced.push_to_talk = !replaced.push_to_talk;
  replaced.post_process_api_keys["openai"] = "sk-shared-2";
  store->write(replaced);
  auto third = store->current();
  EXPECT_EQ(third->push_to_talk, replaced.push_to_talk);
  EXPECT_EQ(third->post_process_api_keys.at("openai"), "sk-shared-2");
  EXPECT_EQ(*third, store->get());
}

TEST_F(SettingsStoreTest, UpdateThatDeclinesWritesNothing) {
  test_support::ScopedSettingsStore scoped;
  auto before = get_settings();
  auto report = update_settings([](AppSettings& s) {
    s.push_to_talk = true;
    return false;
  });
  EXPECT_FALSE(report.written);
  EXPECT_EQ(get_settings(), before);
}

TEST_F(SettingsStoreTest, ApiKeysRestInTheCredentialStoreOnly) {
  const std::string key = "sk-proj-4f9a1c7e2b8d";
  auto credentials = std::make_shared<MemoryCredentialStore>();
  {
    auto store = open(credentials);
    AppSettings s = store->get();
    s.post_process_api_keys["openai"] = key;
    auto report = store->write(s);
    EXPECT_TRUE(report.written);
    EXPECT_TRUE(report.api_keys_persisted);
    EXPECT_EQ(store->get().post_process_api_keys.at("openai"), key);
    EXPECT_EQ(serialize_app_settings(store->get()).find(key), std::string::npos);
    store->load_or_create();
  }
  EXPECT_EQ(credentials->load_all()->at("openai"), key);
  EXPECT_EQ(read_text(file()).find(key), std::string::npos);
  EXPECT_EQ(stored()["settings"]["post_process_api_keys"]["openai"], "");

  // A new run finds the key again; clearing it removes it from the credential store.
  auto store = open(credentials);
  EXPECT_EQ(store->get().post_process_api_keys.at("openai"), key);
  AppSettings s = store->get();
  s.post_process_api_keys["openai"] = "";
  EXPECT_TRUE(store->write(s).api_keys_persisted);
  EXPECT_FALSE(credentials->load_all()->contains("openai"));
  EXPECT_EQ(store->get().post_process_api_keys.at("openai"), "");

  for (auto& r : capture_.records()) EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
}

TEST_F(SettingsStoreTest, WithoutAKeyringAKeyLivesForThisRunOnly) {
  const std::string key = "gsk_live_8c1d2e3f";
  {
    auto store = open(nullptr);
    AppSettings s = store->get();
    s.post_process_api_keys["groq"] = key;
    auto report = store->write(s);
    EXPECT_TRUE(report.written);
    EXPECT_FALSE(report.api_keys_persisted);
    EXPECT_EQ(store->get().post_process_api_keys.at("groq"), key);
    // Writing the same key again reports nothing new.
    EXPECT_TRUE(store->write(store->get()).api_keys_persisted);
  }
  EXPECT_EQ(read_text(file()).find(key), std::string::npos);
  EXPECT_EQ(open(nullptr)->get().post_process_api_keys.at("groq"), "");
  EXPECT_TRUE(capture_.contains(Level::warn, "API keys are kept in memory for this run only"));

  // A keyring that refuses behaves the same, with its reason logged.
  auto store = open(std::make_shared<RefusingCredentialStore>());
  AppSettings s = store->get();
  s.post_process_api_keys["zai"] = key;
  EXPECT_FALSE(store->write(s).api_keys_persisted);
  EXPECT_EQ(store->get().post_process_api_keys.at("zai"), key);
  EXPECT_TRUE(capture_.contains(Level::warn, "the collection is locked"));
  store->flush();
  EXPECT_EQ(read_text(file()).find(key), std::string::npos);
  for (auto& r : capture_.records()) EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
}

TEST_F(SettingsStoreTest, KeysInTheFileMoveToTheKeyringOrStayWhereTheyAre) {
  const std::string key = "sk-ant-legacy-0042";
  json rec = app_settings_to_value(default_app_settings());
  rec["post_process_api_keys"]["anthropic"] = key;

  // With a keyring: moved, and the file no longer holds it.
  store_record(rec);
  auto credentials = std::make_shared<MemoryCredentialStore>();
  {
    auto store = open(credentials);
    EXPECT_EQ(store->get().post_process_api_keys.at("anthropic"), key);
    store->flush();
    EXPECT_EQ(read_text(file()).find(key), std::string::npos);
    EXPECT_EQ(credentials->load_all()->at("anthropic"), key);
  }

  // Without one: used, and left in the file rather than lost, until replaced.
  store_record(rec);
  auto store = open(nullptr);
  EXPECT_EQ(store->get().post_process_api_keys.at("anthropic"), key);
  store->update([](AppSettings& s) {
    s.push_to_talk = true;
    return true;
  });
  store->flush();
  EXPECT_EQ(stored()["settings"]["post_process_api_keys"]["anthropic"], key);
  EXPECT_TRUE(stored()["settings"]["push_to_talk"].get<bool>());
  auto report = store->update([](AppSettings& s) {
    s.post_process_api_keys["anthropic"] = "sk-ant-new";
    return true;
  });
  EXPECT_FALSE(report.api_keys_persisted);
  store->flush();
  EXPECT_EQ(read_text(file()).find("sk-ant"), std::string::npos);
  for (auto& r : capture_.records()) EXPECT_EQ(r.message.find("sk-ant"), std::string::npos) << r.message;
}
