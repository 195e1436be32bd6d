/*
 * Checks the two log sinks from the filter text down to the bytes on disk. The filter tests pass
 * raw values to choose_console_filter or parse_console_filter and question the resulting filter.
 * The file tests plant files of exact sizes in a TempDir, open a FileLogSink there and compare
 * sizes, contents and permissions. The last tests log through the facade, which is shared by the
 * whole process just as file_log_level is, so they take their sinks out again and hold a
 * LevelGuard while they run.
 */
#include "core/temp_dir.hpp"
#include "lib/logging_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace vellacor;
using lib::ConsoleDirective;
using log::Level;
namespace fs = std::filesystem;

namespace {

// kManagers and kSignals begin with kApp, so a directive for vellacor_app_lib covers them as well.
// kOther shares no prefix with them and shows what a directive without a prefix lets through.
constexpr const char* kApp = "vellacor_app_lib";
constexpr const char* kManagers = "vellacor_app_lib::managers::history";
constexpr const char* kSignals = "vellacor_app_lib::signal_handle";
constexpr const char* kOther = "webkit_bridge";

struct Check {
  const char* target;
  Level level;
  bool shown;
};

struct FilterCase {
  const char* name;
  // nullopt stands for an unset variable, a different input from an empty string although both
  // lead to info.
  std::optional<std::string> value;
  std::optional<std::string> reason;  // set: the value is rejected for this reason
  std::vector<Check> checks;
};

// The console filter's answer for every spec form the variable may hold.
TEST(ConsoleFilter, SpecTable) {
  // The value that is not UTF-8 is written as two literals because a hex escape takes every hex
  // digit after it, so \xfe would swallow the d, e and b of debug. The text 3 becomes a target
  // prefix without a level, hence trace, and it matches 3d because prefixes are compared as plain
  // text, not by :: segments. In the longest-prefix row the 26 characters of
  // vellacor_app_lib::managers beat the 16 of vellacor_app_lib, so kManagers stays off although
  // the trace directive comes later.
  const std::vector<FilterCase> cases = {
      {"absent", std::nullopt, std::nullopt,
       {{kApp, Level::info, true}, {kOther, Level::error, true}, {kManagers, Level::warn, true},
        {kApp, Level::debug, false}, {kOther, Level::trace, false}}},
      {"empty", "", std::nullopt, {{kOther, Level::info, true}, {kApp, Level::debug, false}}},
      {"blank", " \t\n ", std::nullopt, {{kOther, Level::info, true}, {kApp, Level::debug, false}}},
      {"unicode blank", "\u00a0\u3000", std::nullopt, {{kOther, Level::info, true}, {kApp, Level::debug, false}}},
      {"not utf-8", "\xff\xfe" "debug", std::nullopt, {{kApp, Level::info, true}, {kApp, Level::debug, false}}},
      {"debug", "debug", std::nullopt,
       {{kOther, Level::debug, true}, {kApp, Level::debug, true}, {kApp, Level::trace, false}}},
      {"capitals", "DEBUG", std::nullopt, {{kOther, Level::debug, true}, {kOther, Level::trace, false}}},
      {"padded", "  info  ", std::nullopt, {{kOther, Level::info, true}, {kOther, Level::debug, false}}},
      {"prefix at trace", "vellacor_app_lib=trace", std::nullopt,
       {{kApp, Level::trace, true}, {kManagers, Level::trace, true}, {kOther, Level::error, false}}},
      {"prefix capital level", "vellacor_app_lib=TRACE", std::nullopt,
       {{kSignals, Level::trace, true}, {kOther, Level::error, false}}},
      {"bare prefix is trace", "vellacor_app_lib", std::nullopt,
       {{kSignals, Level::trace, true}, {kOther, Level::error, false}}},
      {"prefix with empty level is trace", "vellacor_app_lib=", std::nullopt,
       {{kSignals, Level::trace, true}, {kOther, Level::error, false}}},
      {"numbers are no level names", "3", std::nullopt,
       {{"3d", Level::trace, true}, {kOther, Level::error, false}}},
      {"global and longer prefix", "warn,vellacor_app_lib::managers=debug", std::nullopt,
       {{kOther, Level::warn, true}, {kOther, Level::info, false}, {kApp, Level::info, false},
        {kManagers, Level::debug, true}, {kManagers, Level::trace, false}}},
      {"longest prefix wins whatever the order", "vellacor_app_lib::managers=off,vellacor_app_lib=trace",
       std::nullopt, {{kManagers, Level::error, false}, {kSignals, Level::trace, true}}},
      {"later duplicate replaces", "vellacor_app_lib=trace,vellacor_app_lib=warn", std::nullopt,
       {{kApp, Level::warn, true}, {kApp, Level::info, false}}},
      {"off for one target", "debug,vellacor_app_lib::signal_handle=off", std::nullopt,
       {{kSignals, Level::error, false}, {kApp, Level::debug, true}, {kOther, Level::debug, true}}},
      {"empty items skipped", " , info ,, ", std::nullopt, {{kOther, Level::info, true}, {kOther, Level::debug, false}}},
      {"valid regex is ignored for filtering", "info/abc", std::nullopt,
       {{kOther, Level::info, true}, {kApp, Level::info, true}, {kApp, Level::debug, false}}},
      {"unicode regex", "debug/\\p{L}+\\d", std::nullopt, {{kOther, Level::debug, true}}},
      {"regex only means error", "/abc", std::nullopt,
       {{kOther, Level::error, true}, {kOther, Level::warn, false}}},
      {"only commas means error", ",,,", std::nullopt, {{kApp, Level::error, true}, {kApp, Level::warn, false}}},
      {"too many slashes", "a/b/c", "invalid logging spec 'a/b/c' (too many '/'s)",
       {{kOther, Level::info, true}, {kOther, Level::debug, false}}},
      {"unknown level", "foo=loud", "invalid logging spec 'loud'",
       {{"foo", Level::info, true}, {"foo", Level::debug, false}}},
      {"two equals", "x=info=debug", "invalid logging spec 'x=info=debug'",
       {{"x", Level::info, true}, {"x", Level::debug, false}}},
      {"one bad item spoils the valid ones", "trace,foo=loud", "invalid logging spec 'loud'",
       {{kOther, Level::debug, false}, {kOther, Level::info, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = lib::choose_console_filter(c.value);
    if (c.reason) {
      // An assertion that ends the test, because the next line dereferences the warning.
      ASSERT_TRUE(choice.warning.has_value());
      // The warning quotes the entire value while the reason may name only the bad item: for
      // trace,foo=loud the value is shown in full and the reason mentions just loud.
      EXPECT_EQ(*choice.warning, "Ignoring invalid VELLACOR_LOG value '" + *c.value + "': " + *c.reason +
                                     ". Falling back to info-level console logging");
      EXPECT_EQ(lib::parse_console_filter(*c.value).error(), *c.reason);
    } else {
      // The streamed operand is evaluated only when the expectation fails, which is exactly when a
      // warning exists to dereference.
      EXPECT_FALSE(choice.warning.has_value()) << *choice.warning;
    }
    // Rejected values are checked too. This shows that the fallback replaces the whole spec:
    // trace,foo=loud still hides debug, so its valid trace item was not kept.
    for (const auto& check : c.checks) {
      EXPECT_EQ(choice.filter.allows(check.target, check.level), check.shown)
          << check.target << " " << log::level_name(check.level);
    }
  }
}

// The error name is the one ICU gives. The offset counts within the pattern after the slash, here
// the single character [, so 1 is the end of the pattern and not a position in the whole value.
TEST(ConsoleFilter, BadRegexIsRejectedWithTheCompilerMessage) {
  auto parsed = lib::parse_console_filter("info/[");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "invalid regex filter - U_REGEX_MISSING_CLOSE_BRACKET at offset 1");
  auto choice = lib::choose_console_filter("info/[");
  ASSERT_TRUE(choice.warning.has_value());
  EXPECT_TRUE(choice.filter.allows(kApp, Level::info));
  EXPECT_FALSE(choice.filter.allows(kApp, Level::debug));
}

// Of the two directives without a prefix, warn and then info, the later one stays, and a::bb goes
// from debug to trace in the same way. Six items thus become four directives. The one without a
// prefix sorts first, and a precedes c although their prefixes are equally long.
TEST(ConsoleFilter, DirectivesAreMergedAndOrderedByPrefixLength) {
  auto parsed = lib::parse_console_filter("a::bb=debug,warn,a=info,a::bb=trace,c=error,info");
  ASSERT_TRUE(parsed.has_value());
  std::vector<ConsoleDirective> expected = {
      {std::nullopt, Level::info}, {"a", Level::info}, {"c", Level::error}, {"a::bb", Level::trace}};
  EXPECT_EQ(parsed->directives(), expected);
}

// --- file sink -----------------------------------------------------------------

using TempDir = vellacor::core::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch. The tests read while the sink is still open, so they see only what write has already
// handed to the file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any existing content with exactly size bytes and no line feed, so the sizes in the
// tables can be compared without rounding.
void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, fill);
}

// The fixed time, 1741356309 seconds after the epoch, is 2025-03-07 14:05:09 UTC, the stamp
// spelled out in the expected lines. It also keeps the length of formatted lines predictable.
log::Record at_known_time(Level level, std::string target, std::string message) {
  return {level, std::move(target), std::move(message),
          std::chrono::system_clock::time_point(std::chrono::seconds(1741356309))};
}

// Restores the process-wide level after a test changes it.
struct LevelGuard {
  // Read at construction, so the guard has to be declared before the test changes the level.
  // Restoring in the destructor also covers a test that a failed ASSERT ends early.
  std::uint8_t saved = lib::file_log_level.load();
  ~LevelGuard() { lib::file_log_level = saved; }
};

TEST(FileLogSink, LinesAreByteExactOnBothSinks) {
  TempDir dir;
  auto file = lib::FileLogSink::open(dir.path());
  ASSERT_TRUE(file.has_value()) << file.error();
  auto rec = at_known_time(Level::debug, kSignals, "Received SIGUSR1");
  (*file)->write(rec);
  (*file)->write(at_known_time(Level::warn, kApp, "second"));
  // One expected text serves both sinks, so a difference in format between file and console fails
  // here.
  const std::string expected =
      "[2025-03-07][14:05:09][vellacor_app_lib::signal_handle][DEBUG] Received SIGUSR1\n"
      "[2025-03-07][14:05:09][vellacor_app_lib][WARN] second\n";
  EXPECT_EQ(read_file(dir.path() / "vellacor.log"), expected);

  auto console_path = dir.path() / "console";
  // The test owns this descriptor. The console sink still holds its number after the close below
  // and must not be called again from then on.
  int fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The debug filter admits the DEBUG and WARN records and drops the TRACE one between them, which
  // leaves the same two lines as in the file.
  auto console = lib::make_console_sink(lib::choose_console_filter("debug").filter, fd);
  console(rec);
  console(at_known_time(Level::trace, kApp, "filtered out"));
  console(at_known_time(Level::warn, kApp, "second"));
  ::close(fd);
  EXPECT_EQ(read_file(console_path), expected);
}

TEST(FileLogSink, MissingDirectoriesAreCreated) {
  TempDir dir;
  // Neither Data nor logs exists yet, so open has to create more than one level.
  auto nested = dir.path() / "Data" / "logs";
  auto file = lib::FileLogSink::open(nested);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(fs::exists(nested / "vellacor.log"));
  EXPECT_EQ((*file)->path(), nested / "vellacor.log");
}

// Also a directory and a log file an earlier release left open to others.
TEST(FileLogSink, DirectoryAndFileAreTheUsersAlone) {
  TempDir dir;
  // Under this mask a plain creation would give 0755 directories and 0644 files, so the strict
  // modes below cannot come from a tight mask in the environment. The mask belongs to the whole
  // process and is put back before the first ASSERT, which could otherwise return with it changed.
  const mode_t mask = ::umask(022);
  fs::create_directories(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  write_file(dir.path() / "open" / "vellacor.log", 10);
  fs::permissions(dir.path() / "open" / "vellacor.log", fs::perms(0644));
  auto fresh = lib::FileLogSink::open(dir.path() / "new" / "logs");
  auto earlier = lib::FileLogSink::open(dir.path() / "open");
  ::umask(mask);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  ASSERT_TRUE(earlier.has_value()) << earlier.error();
  // Expects 0700 on the directory and 0600 on the file, both for those just created and for those
  // that existed with wider modes.
  for (const auto& d : {dir.path() / "new" / "logs", dir.path() / "open"}) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
    EXPECT_EQ(fs::status(d / "vellacor.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write) << d;
  }
}

TEST(FileLogSink, UnusableDirectoryFailsToOpen) {
  TempDir dir;
  // A regular file in the path makes creating a directory below it fail for every user, even root,
  // which a missing write permission would not do.
  write_file(dir.path() / "blocker", 3);
  auto file = lib::FileLogSink::open(dir.path() / "blocker" / "logs");
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("log directory"), std::string::npos) << file.error();
}

struct StartCase {
  std::size_t existing;
  bool kept;
};

TEST(FileLogSink, OversizedFileIsSetAsideAtOpen) {
  // A file of 499999 bytes is kept and one of exactly 500000 counts as full, although no line has
  // been written yet. The 750000 row shows that a larger file is moved in one piece, not cut to
  // the limit.
  for (auto c : {StartCase{499999, true}, StartCase{500000, false}, StartCase{750000, false}}) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    write_file(dir.path() / "vellacor.log", c.existing);
    auto file = lib::FileLogSink::open(dir.path());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(fs::file_size(dir.path() / "vellacor.log"), c.kept ? c.existing : 0u);
    // What a set-aside file held is still there to read.
    EXPECT_EQ(fs::exists(dir.path() / "vellacor.log.1"), !c.kept);
    if (!c.kept) {
      EXPECT_EQ(fs::file_size(dir.path() / "vellacor.log.1"), c.existing);
    }
  }
}

struct RolloverCase {
  const char* name;
  std::size_t existing;
  std::size_t line;  // length of the formatted line
  std::size_t size_after;
  // Size of vellacor.log.1 when the write moves the file aside; 0 marks the rows where nothing is
  // moved.
  std::size_t previous_after;  // 0: no earlier file
};

TEST(FileLogSink, RecordThatWouldPassTheLimitStartsANewFile) {
  // len counts the whole line, so 100 gives a message of 67 characters. It must be at least 33,
  // because the unsigned subtraction would wrap below that.
  auto line_of = [](std::size_t len) {
    // "[2025-03-07][14:05:09][t][INFO] " is 32 bytes, the line feed one more.
    return at_known_time(Level::info, "t", std::string(len - 33, 'm'));
  };
  // The line length is added before the comparison: 499900 + 100 is exactly 500000 and fits, while
  // 499901 + 100 is one too many and moves the 499901 bytes aside. An empty file is never moved,
  // even for a line longer than the limit, since that would replace the earlier lines with
  // nothing.
  const std::vector<RolloverCase> cases = {
      {"fits exactly", 499900, 100, 500000, 0},
      {"one byte over", 499901, 100, 100, 499901},
      {"empty file takes an oversized line whole", 0, 600000, 600000, 0},
      {"oversized line sets a small file aside", 10, 600000, 600000, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With 0 no file is planted, so open creates an empty one.
    if (c.existing) write_file(dir.path() / "vellacor.log", c.existing);
    // An earlier set-aside file gives way to the newer one.
    write_file(dir.path() / "vellacor.log.1", 7);
    auto file = lib::FileLogSink::open(dir.path());
    ASSERT_TRUE(file.has_value());
    auto rec = line_of(c.line);
    // Guards the 33 bytes assumed in line_of; if the line format changed, the sizes in the table
    // would no longer describe the cases.
    ASSERT_EQ(log::format_line(rec).size(), c.line);
    (*file)->write(rec);
    EXPECT_EQ(fs::file_size(dir.path() / "vellacor.log"), c.size_after);
    auto content = read_file(dir.path() / "vellacor.log");
    EXPECT_TRUE(content.ends_with(log::format_line(rec)));
    // Where nothing is moved, the planted 7-byte file has to survive untouched.
    EXPECT_EQ(fs::file_size(dir.path() / "vellacor.log.1"), c.previous_after ? c.previous_after : 7u);
    // Exactly two entries: moving the file aside leaves neither a temporary file nor a third
    // generation behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

// However long it runs, the file stays under the limit, and together with
// the set-aside file it always holds an unbroken run of the latest lines,
// at least a limit's worth.
TEST(FileLogSink, LongRunKeepsTheLatestLinesUnderTheLimit) {
  TempDir dir;
  auto file = lib::FileLogSink::open(dir.path());
  ASSERT_TRUE(file.has_value());
  // The six-digit number keeps the lines equally long, which lets the test find line borders by
  // division.
  auto numbered = [](int n) { return at_known_time(Level::info, kApp, fmt::format("line {:06} {}", n, std::string(990, 'a'))); };
  const auto line = log::format_line(numbered(0)).size();
  // The file has just started afresh for the second time: a few lines only.
  const int total = static_cast<int>(2 * (lib::kLogFileLimit / line) + 3);
  for (int n = 0; n < total; ++n) {
    (*file)->write(numbered(n));
    ASSERT_LE(fs::file_size(dir.path() / "vellacor.log"), lib::kLogFileLimit);
  }
  // The set-aside file comes first because it holds the older lines.
  const std::string kept = read_file(dir.path() / "vellacor.log.1") + read_file(dir.path() / "vellacor.log");
  // A remainder would mean that a line was cut or only partly written.
  EXPECT_EQ(kept.size() % line, 0u);
  ASSERT_GE(kept.size(), lib::kLogFileLimit - line);
  const int lines = static_cast<int>(kept.size() / line);
  // At the end 479 lines are kept, so the first must be number 955 - 479 = 476. Comparing each
  // line in turn reveals gaps, repeats and wrong order.
  for (int i = 0; i < lines; ++i)
    ASSERT_EQ(kept.substr(static_cast<std::size_t>(i) * line, line), log::format_line(numbered(total - lines + i))) << i;
}

TEST(FileLogFilter, LevelTable) {
  LevelGuard guard;
  struct Row {
    std::uint8_t setting;
    Level level;
    bool passes;
  };
  // A record passes when its level number is not above the setting: info is 3 and passes at 3,
  // debug is 4 and does not. The rows for 0 and 200 cover a setting that admits nothing and one
  // beyond the highest level.
  const Row rows[] = {
      {0, Level::error, false}, {1, Level::error, true},  {1, Level::warn, false},
      {3, Level::info, true},   {3, Level::debug, false}, {4, Level::debug, true},
      {4, Level::trace, false}, {5, Level::trace, true},  {200, Level::trace, true},
  };
  for (auto r : rows) {
    lib::file_log_level = r.setting;
    EXPECT_EQ(lib::file_log_filter(r.level), r.passes)
        << int(r.setting) << " " << log::level_name(r.level);
  }
}

TEST(FileLogFilter, DefaultIsDebug) {
  // Nothing in this test binary changes the level before this test, except
  // under a LevelGuard that restores it.
  EXPECT_EQ(lib::file_log_level.load(), 4);
}

// Both sinks through the facade: the file follows `file_log_level` from the
// next record on, the console follows only its filter.
TEST(InstalledSinks, LevelChangeAppliesToTheNextRecord) {
  LevelGuard guard;
  TempDir dir;
  // nullopt means that the file could be opened. The console stays at error throughout, so the
  // lines found below owe nothing to its filter.
  ASSERT_EQ(lib::install_log_sinks(lib::choose_console_filter("error").filter, dir.path()), std::nullopt);
  lib::file_log_level = 3;
  log::debug(kApp, "first debug");
  log::info(kApp, "first info");
  // The sinks are not installed again; storing the new level is enough for the next record.
  lib::file_log_level = 5;
  log::trace(kApp, "then trace");
  lib::file_log_level = 1;
  log::warn(kApp, "warn dropped");
  // Detaches the sinks before the TempDir goes out of scope, so later tests do not log into this
  // file.
  log::install_sinks({});
  auto content = read_file(dir.path() / "vellacor.log");
  EXPECT_EQ(content.find("first debug"), std::string::npos);
  // The facade stamps these records with the current time, so the search starts at the bracket
  // that closes the time.
  EXPECT_NE(content.find("][vellacor_app_lib][INFO] first info\n"), std::string::npos);
  EXPECT_NE(content.find("][vellacor_app_lib][TRACE] then trace\n"), std::string::npos);
  EXPECT_EQ(content.find("warn dropped"), std::string::npos);
}

// A state directory that cannot hold the log does not stop the application:
// what the file would have taken goes to the fallback descriptor, at the
// file's level, and the caller learns why.
TEST(InstalledSinks, WithoutTheFileTheLogGoesToTheFallback) {
  LevelGuard guard;
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the blocking file exists before
  // the sinks are installed.
  std::ofstream(dir.path() / "blocker") << "a file where the directory would be";
  const auto fallback = dir.path() / "fallback";
  const int fd = ::open(fallback.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto why = lib::install_log_sinks(lib::choose_console_filter("error").filter, dir.path() / "blocker" / "logs", fd);
  // Set after the fallback was chosen, and it still decides there: debug is 4 and passes, trace is
  // 5 and does not.
  lib::file_log_level = 4;
  log::debug(kApp, "kept in the fallback");
  log::trace(kApp, "below the file's level");
  // The sinks have to go before the descriptor is closed, or a later record could be written to a
  // closed or reused number.
  log::install_sinks({});
  ::close(fd);
  ASSERT_TRUE(why.has_value());
  // The reason names both the failed step and the system's explanation, which is all the caller
  // has to report.
  EXPECT_NE(why->find("Failed to create log directory"), std::string::npos) << *why;
  EXPECT_NE(why->find("Not a directory"), std::string::npos) << *why;
  const auto content = read_file(fallback);
  EXPECT_NE(content.find("][vellacor_app_lib][DEBUG] kept in the fallback\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("below the file's level"), std::string::npos) << content;
}

// The fault this guards: a language-model provider's error body of 30 MB
// was logged whole, and the size rule then deleted the file with every line
// before it.
TEST(InstalledSinks, AHugeMessageKeepsTheLinesBeforeIt) {
  LevelGuard guard;
  TempDir dir;
  ASSERT_EQ(lib::install_log_sinks(lib::choose_console_filter("off").filter, dir.path()), std::nullopt);
  for (int i = 0; i < 100; ++i) log::info(kApp, "earlier line {}", i);
  // The message is about 63 times the file limit. Written whole, it would first move the 100
  // earlier lines to vellacor.log.1, and the next line would then move the huge one there and
  // replace them. They survive because the message is cut before it reaches the file.
  log::error(kApp, "Chat completion request failed with status 500 Internal Server Error: {}",
             std::string(30 * 1024 * 1024, 'x'));
  log::info(kApp, "the line after");
  log::install_sinks({});
  const std::string kept = read_file(dir.path() / "vellacor.log.1") + read_file(dir.path() / "vellacor.log");
  for (int i = 0; i < 100; ++i) EXPECT_NE(kept.find(fmt::format("earlier line {}\n", i)), std::string::npos) << i;
  EXPECT_NE(kept.find("more bytes not logged]\n"), std::string::npos);
  EXPECT_NE(kept.find("the line after\n"), std::string::npos);
  EXPECT_LE(fs::file_size(dir.path() / "vellacor.log"), lib::kLogFileLimit);
}

}  // namespace
