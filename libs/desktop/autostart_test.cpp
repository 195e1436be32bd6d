// The login item: the autostart entry's file, and its Exec line as a desktop
// reads it back (GLib's key-file and shell-quoting parsers).
#include "core/temp_dir.hpp"
#include "desktop/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using vellacor::desktop::Autostart;

namespace {

using TempDir = vellacor::core::TempDir;

// A file that cannot be opened reads as an empty string, so a failure shows in the caller's
// comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The argument vector a desktop starts from the entry: the key file's string
// value, field codes expanded (only %% here), then shell-style quoting.
std::vector<std::string> exec_argv(const fs::path& entry) {
  // Undoes the layers of exec_value() in reverse order: the key-file parser removes the string
  // escapes, the loop turns %% into %, and the shell parser removes the quotes and their
  // backslashes. Another order would misread paths that contain these characters.
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  std::vector<std::string> out;
  if (!g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    g_key_file_free(kf);
    return out;
  }
  // Null when the key is missing; the loop is then skipped and the shell parser reports the empty
  // command line as a failure.
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  std::string expanded;
  for (const char* p = exec; p && *p; ++p) {
    if (*p == '%') {
      EXPECT_EQ(p[1], '%') << "unexpected field code in " << exec;
      // A lone percent sign at the end must stop here, or the two increments would carry `p` past
      // the terminator.
      if (p[1] == '\0') break;
      ++p;
    }
    expanded += *p;
  }
  g_free(exec);
  gint argc = 0;
  gchar** argv = nullptr;
  // `error` is still null at this point, as GLib requires, because a failed load has already
  // returned.
  if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) {
    for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
  } else {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_key_file_free(kf);
  return out;
}

}  // namespace

TEST(Autostart, EntryStartsTheAbsoluteExecutableWithoutArguments) {
  TempDir dir;
  Autostart item("vellacor", "Vellacor", "/opt/vellacor/bin/vellacor", dir.path() / "autostart");
  EXPECT_FALSE(item.is_enabled());
  ASSERT_TRUE(item.enable());
  EXPECT_TRUE(item.is_enabled());
  EXPECT_EQ(item.entry_path(), dir.path() / "autostart" / "vellacor.desktop");
  EXPECT_EQ(read_file(item.entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vellacor\n"
            "Exec=\"/opt/vellacor/bin/vellacor\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(exec_argv(item.entry_path()), std::vector<std::string>{"/opt/vellacor/bin/vellacor"});

  // Enabling again rewrites in place and leaves no temporary file behind.
  ASSERT_TRUE(item.enable());
  // The directory holds just the entry, so a leftover temporary file would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "autostart"), fs::directory_iterator()), 1);

  ASSERT_TRUE(item.disable());
  EXPECT_FALSE(item.is_enabled());
  EXPECT_TRUE(item.disable()) << "removing an absent entry is not an error";
}

TEST(Autostart, PathsWithShellAndEntrySyntaxStayOneArgument) {
  TempDir dir;
  const std::vector<std::string> paths = {
      "/home/a b/My Apps/vellacor",
      "/tmp/it's/vellacor",
      "/tmp/\"quoted\"/vellacor",
      "/tmp/$HOME/`id`/vellacor",
      "/tmp/back\\slash/vellacor",
      "/tmp/100%/%f/vellacor",
      "/tmp/semi;colon&amp|pipe/vellacor",
      "/tmp/new\nline\ttab/vellacor",
      "/tmp/ünïcødé/vellacor",
  };
  // Each path must survive the full round trip. For example, `100%/%f` is written as `100%%/%%f`
  // and reads back unchanged, and the newline is stored as `\n`, which keeps the Exec value on one
  // line. The stem and directory stay the same, so each round also replaces the entry of the round
  // before.
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    Autostart item("vellacor", "Vellacor", p, dir.path());
    ASSERT_TRUE(item.enable());
    EXPECT_EQ(exec_argv(item.entry_path()), std::vector<std::string>{p});
  }
}

TEST(Autostart, RelativeExecutableIsRefusedAndNothingIsWritten) {
  TempDir dir;
  Autostart item("vellacor", "Vellacor", "vellacor", dir.path());
  auto r = item.enable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("absolute"), std::string::npos);
  EXPECT_FALSE(item.is_enabled());
}

TEST(Autostart, DefaultsToTheUsersConfigDirectoryAndTheRunningExecutable) {
  TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv() may invalidate the pointer that getenv() returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  // The entry path is fixed during construction, so the variable matters only for this call. It is
  // put back before the first assertion, since a failing ASSERT leaves the test early and would
  // otherwise leave the changed value to later tests.
  auto item = Autostart::for_current_executable("vellacor", "Vellacor");
  if (saved)
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(item.entry_path(), dir.path() / "autostart" / "vellacor.desktop");
  ASSERT_TRUE(item.enable());
  auto argv = exec_argv(item.entry_path());
  // Stops the test here when parsing gave nothing, before argv[0] is read.
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_EQ(fs::path(argv[0]), fs::read_symlink("/proc/self/exe"));
}

TEST(Autostart, UnwritableDirectoryIsReported) {
  TempDir dir;
  // A file where the directory should be.
  std::ofstream(dir.path() / "autostart") << "x";
  // The obstacle is a regular file rather than missing permissions, so enable() fails even when
  // the tests run as root.
  Autostart item("vellacor", "Vellacor", "/usr/bin/vellacor", dir.path() / "autostart");
  auto r = item.enable();
  ASSERT_FALSE(r);
  // The error text names the path concerned, which is what this search relies on.
  EXPECT_NE(r.error().find("autostart"), std::string::npos);
}
