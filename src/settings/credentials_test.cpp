// The credential store against a real Secret Service (gnome-keyring on a
// private session bus, as scripts/test starts it), and without any.
#include "settings/credentials.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "settings/defaults.hpp"
#include "settings/store.hpp"

using namespace vellacor::settings;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the keyring holds, asked through another client than ours.
std::string secret_tool_lookup(const std::string& application, const std::string& provider) {
  // The values go between single quotes, so they must not contain one; the application values and
  // provider ids used here do not. Errors are dropped, so an item that is not there comes back as
  // an empty string, which the removal test relies on.
  std::string cmd = "secret-tool lookup application '" + application + "' provider '" + provider + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Gives each test a store with an application value of its own and a fresh directory. The value
// joins the process id and the test name, so two tests in one process differ as well as two
// processes running the same test.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp before store_ is set, but TearDown still runs.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with a Secret Service (scripts/services.sh start_dbus_keyring)";
    // Items of this test only, so parallel runs do not meet.
    application_ = "com.vellacor.app.test." + std::to_string(::getpid()) + "." +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    store_ = make_secret_service_credential_store(application_);
    std::string tmpl = (fs::temp_directory_path() / "vellacor-keyring-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ is taken from tmpl only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Null after a skip: nothing was stored and no directory was made.
    if (!store_) return;
    // Clears by built-in provider id, so a test that stores a key under another id has to remove
    // it itself. Ids without a key cost nothing, since removing them succeeds.
    for (const auto& p : kBuiltinProviders) (void)store_->remove(p.id);
    fs::remove_all(dir_);
  }

  std::string application_;
  std::shared_ptr<CredentialStore> store_;
  fs::path dir_;
};

}  // namespace

TEST_F(KeyringTest, StoresReplacesAndRemovesKeys) {
  auto empty = store_->load_all();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(store_->store("openai", "sk-first"));
  // Same provider as the line above: the second key must replace the first, not add a second item.
  // The groq key checks that text outside ASCII comes back unchanged.
  ASSERT_TRUE(store_->store("openai", "sk-second"));
  ASSERT_TRUE(store_->store("groq", "gsk-ünï"));
  auto all = store_->load_all();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"groq", "gsk-ünï"}, {"openai", "sk-second"}}));
  EXPECT_EQ(secret_tool_lookup(application_, "openai"), "sk-second");

  ASSERT_TRUE(store_->remove("openai"));
  ASSERT_TRUE(store_->remove("never-stored"));
  EXPECT_EQ(*store_->load_all(), (std::map<std::string, std::string>{{"groq", "gsk-ünï"}}));
  EXPECT_EQ(secret_tool_lookup(application_, "openai"), "");
}

// Follows a key through two settings stores that share a directory and an application value. The
// key must reach the keyring and the second store, but neither the settings file nor a log
// message.
TEST_F(KeyringTest, SettingsKeepKeysInTheKeyringAcrossRuns) {
  const std::string key = "sk-or-v1-real-keyring-77";
  vellacor::log::Capture capture;
  {
    // The inner scope destroys the first store before the file is read and the second store opens
    // the same directory.
    SettingsStore settings(dir_, {std::chrono::hours(1), store_});
    AppSettings s = settings.get();
    s.post_process_api_keys["openrouter"] = key;
    auto report = settings.write(s);
    EXPECT_TRUE(report.api_keys_persisted);
  }
  EXPECT_EQ(secret_tool_lookup(application_, "openrouter"), key);
  EXPECT_EQ(read_text(dir_ / "settings_store.json").find(key), std::string::npos);

  // Another run, another connection: the key comes back from the keyring.
  SettingsStore next(dir_, {std::chrono::hours(1), make_secret_service_credential_store(application_)});
  EXPECT_EQ(next.get().post_process_api_keys.at("openrouter"), key);
  // Both ways of getting the settings have to include the key, not just the first one asked.
  EXPECT_EQ(next.load_or_create().post_process_api_keys.at("openrouter"), key);
  for (auto& r : capture.records()) EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
}

TEST(NoSecretService, KeysStayInMemoryAndTheWriteSaysSo) {
  // A process of its own: the session bus connection is process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, where failed gtest expectations would not reach the parent.
  // So check collects the failures in a string, the child prints them to stderr, and exit code 0
  // stands for a run without failures.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vellacor-bus", 1);
        ::unsetenv("DISPLAY");
        std::string failures;
        auto check = [&](bool ok, const char* what) {
          // Adds to the list and goes on, so one run shows all failed checks instead of the first.
          if (!ok) failures += std::string(what) + "; ";
        };
        auto store = make_secret_service_credential_store("com.vellacor.app.test.nobus");
        auto loaded = store->load_all();
        check(!loaded, "load_all fails without a bus");
        check(!loaded && loaded.error().find("Secret Service") != std::string::npos, "error names the service");

        vellacor::log::Capture capture;
        std::string tmpl = (fs::temp_directory_path() / "vellacor-nobus-XXXXXX").string();
        fs::path dir = ::mkdtemp(tmpl.data());
        {
          SettingsStore settings(dir, {std::chrono::hours(1), store});
          AppSettings s = settings.get();
          s.post_process_api_keys["cerebras"] = "csk-no-bus-123";
          auto report = settings.write(s);
          check(report.written && !report.api_keys_persisted, "write reports the key as not persisted");
          check(settings.get().post_process_api_keys.at("cerebras") == "csk-no-bus-123", "key usable this run");
        }
        check(read_text(dir / "settings_store.json").find("csk-no-bus") == std::string::npos, "file has no key");
        check(capture.contains(vellacor::log::Level::warn, "API keys are kept in memory for this run only"),
              "warning logged");
        for (auto& r : capture.records())
          check(r.message.find("csk-no-bus") == std::string::npos, "no key in the log");
        fs::remove_all(dir);
        std::fputs(failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
