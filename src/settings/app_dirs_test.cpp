/*
 * Checks how portable mode is decided, which per-user paths apply without it, and the rights of
 * the prepared directories. Each test works in its own temporary directory. The process-wide
 * decision cannot be undone, so the test that makes it runs in a child process and the others rely
 * on portable mode being off. Tests that change the environment or the umask put them back
 * themselves.
 */
#include "settings/app_dirs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "settings/store.hpp"

using namespace vellacor::settings;
namespace fs = std::filesystem;

namespace {

class AppDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters in this buffer, so dir_ takes its value
    // only after the call.
    std::string tmpl = (fs::temp_directory_path() / "vellacor-dirs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the decision and returns what it printed on standard error.
  std::pair<std::optional<fs::path>, std::string> decide() {
    ::testing::internal::CaptureStderr();
    // Calls the function that does the deciding directly, which leaves the process-wide value
    // alone and can be repeated within one process.
    auto result = portable_data_dir_for(dir_);
    return {result, ::testing::internal::GetCapturedStderr()};
  }

  fs::path dir_;
};

}  // namespace

TEST_F(AppDirsTest, MarkerFileOrDirectorySwitchesPortableModeOn) {
  for (bool marker_is_dir : {false, true}) {
    SCOPED_TRACE(marker_is_dir ? "directory marker" : "file marker");
    // Both entries go before each round; otherwise the file marker and the Data directory of the
    // first round would decide the second.
    fs::remove_all(dir_ / "portable");
    fs::remove_all(dir_ / "Data");
    if (marker_is_dir)
      fs::create_directory(dir_ / "portable");
    else
      std::ofstream(dir_ / "portable") << "ignored contents";

    auto [data, printed] = decide();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, dir_ / "Data");
    EXPECT_TRUE(fs::is_directory(dir_ / "Data"));
    EXPECT_EQ(printed, "[portable] data dir: " + (dir_ / "Data").string() + "\n");

    // An existing Data directory is used as it is.
    std::ofstream(dir_ / "Data" / "history.db") << "db";
    // The second decision must find the directory without emptying it, which the file written just
    // before shows.
    auto [again, printed_again] = decide();
    EXPECT_EQ(again, dir_ / "Data");
    EXPECT_TRUE(fs::exists(dir_ / "Data" / "history.db"));
  }
}

TEST_F(AppDirsTest, NoMarkerOrNoUsableDataDirectoryMeansPerUserDirectories) {
  auto [none, printed] = decide();
  EXPECT_FALSE(none);
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(fs::exists(dir_ / "Data"));

  std::ofstream(dir_ / "portable");
  // Data cannot be created: a dangling link holds the name (this works as root too).
  fs::create_symlink(dir_ / "missing" / "target", dir_ / "Data");
  // exists() follows the link and finds no target, yet the name is taken and cannot become a
  // directory, so the result is nothing and no line is printed.
  auto [blocked, printed_blocked] = decide();
  EXPECT_FALSE(blocked);
  EXPECT_EQ(printed_blocked, "");

  // A plain file named Data cannot hold the application's files either.
  fs::remove(dir_ / "Data");
  std::ofstream(dir_ / "Data") << "x";
  auto [file_data, printed_file] = decide();
  EXPECT_FALSE(file_data);
  EXPECT_EQ(printed_file, "");
}

TEST_F(AppDirsTest, PerUserDirectoriesFollowXdg) {
  ASSERT_FALSE(portable_data_dir());  // nothing in this process decided portable mode
  // A variable that was not set is kept as nullopt, so that restoring unsets it instead of leaving
  // it empty.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const char* v = std::getenv(var);
    saved.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  EXPECT_EQ(resolve_app_data_dir().value(), dir_ / "data" / "com.vellacor.app");
  EXPECT_EQ(resolve_app_log_dir().value(), dir_ / "state" / "com.vellacor.app" / "logs");
  EXPECT_FALSE(fs::exists(dir_ / "data"));  // nothing is created
  // The comparisons above use EXPECT, which does not leave the test on a mismatch, so the
  // environment is still restored.
  for (auto& [var, value] : saved) value ? ::setenv(var, value->c_str(), 1) : ::unsetenv(var);
}

TEST_F(AppDirsTest, PreparedDirectoriesAreTheUsersAlone) {
  // With portable mode on, the XDG variables would be ignored and the paths below would not apply.
  ASSERT_FALSE(portable_data_dir());
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const char* v = std::getenv(var);
    saved.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  // A fixed umask makes the starting point the same everywhere: a new directory would get 0777
  // less 022, that is 0755, so the 0700 expected below must come from the code under test.
  const mode_t mask = ::umask(022);
  // One left open by an earlier release, one missing.
  fs::create_directories(dir_ / "data" / "com.vellacor.app");
  fs::permissions(dir_ / "data" / "com.vellacor.app", fs::perms(0755));
  auto prepared = prepare_app_dirs();
  ::umask(mask);
  // Restored before the first ASSERT that follows, since a failed ASSERT returns from the test at
  // once.
  for (auto& [var, value] : saved) value ? ::setenv(var, value->c_str(), 1) : ::unsetenv(var);
  ASSERT_TRUE(prepared) << prepared.error();
  // One path existed with wider rights and the other was missing along with its parents; both must
  // end up with owner rights and nothing more.
  for (const auto& dir : {dir_ / "data" / "com.vellacor.app", dir_ / "state" / "com.vellacor.app" / "logs"})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
}

// The first of the three calls finds the marker and decides. The child gathers its checks in one
// flag and reports it as the exit code; the parent expects 0 and matches the printed line on
// standard error. The changed environment and the used-up decision stay in the child.
TEST_F(AppDirsTest, ProcessWideDetectionDecidesOnceAndMovesEveryFile) {
  // In a child process: the decision is made once per process.
  EXPECT_EXIT(
      {
        const fs::path exe_dir = dir_ / "app";
        fs::create_directories(exe_dir);
        std::ofstream(exe_dir / "portable");
        detect_portable_data_dir_from(exe_dir / "vellacor");
        detect_portable_data_dir_from(dir_ / "elsewhere" / "vellacor");  // ignored
        detect_portable_data_dir();                                       // ignored
        bool ok = portable_data_dir() == exe_dir / "Data" && resolve_app_data_dir() == exe_dir / "Data" &&
                  resolve_app_log_dir() == exe_dir / "Data" / "logs" && !fs::exists(exe_dir / "Data" / "logs");
        // The default store lands inside Data (its keys in memory: no keyring here).
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        get_settings();
        flush_settings();
        ok = ok && fs::exists(exe_dir / "Data" / "settings_store.json");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "\\[portable\\] data dir: .*/app/Data");
}
