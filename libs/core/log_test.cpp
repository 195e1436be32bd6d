#include "core/log.hpp"

#include <gtest/gtest.h>

using namespace vellacor::log;

TEST(Log, LineFormatIsUtcWithBracketedFields) {
  Record r{Level::debug, "vellacor_app_lib::signal_handle", "Received SIGUSR1",
           std::chrono::system_clock::time_point(std::chrono::seconds(1741356309))};
  EXPECT_EQ(format_line(r),
            "[2025-03-07][14:05:09][vellacor_app_lib::signal_handle][DEBUG] Received SIGUSR1\n");
}

TEST(Log, LevelNamesAreCapitals) {
  EXPECT_EQ(level_name(Level::error), "ERROR");
  EXPECT_EQ(level_name(Level::warn), "WARN");
  EXPECT_EQ(level_name(Level::info), "INFO");
  EXPECT_EQ(level_name(Level::trace), "TRACE");
}

TEST(Log, CaptureSeesRecordsOnlyWhileAlive) {
  {
    Capture cap;
    info("vellacor_app_lib", "hello {}", 42);
    warn("vellacor_app_lib::x", "careful");
    EXPECT_TRUE(cap.contains(Level::info, "hello 42"));
    EXPECT_FALSE(cap.contains(Level::warn, "hello"));
    EXPECT_EQ(cap.records().at(1).target, "vellacor_app_lib::x");
  }
  Capture later;
  EXPECT_TRUE(later.records().empty());
}

// Outside input inside a message can neither start a line of its own nor
// put raw control bytes or broken UTF-8 into the log.
TEST(Log, MessagesAreEscapedToOneLine) {
  struct Row {
    std::string message, logged;
  };
  const Row rows[] = {
      {"link: x\n[2025-01-01][00:00:00][vellacor_app_lib][ERROR] injected fake line",
       "link: x\\n[2025-01-01][00:00:00][vellacor_app_lib][ERROR] injected fake line"},
      {"a\r\nb", "a\\r\\nb"},
      {"bell\x07 esc\x1b[31m del\x7f", "bell\\u{7} esc\\u{1B}[31m del\\u{7F}"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"bad \xff\xfe bytes \xe2\x82", "bad \\xFF\\xFE bytes \\xE2\\x82"},
      {"c1 \xc2\x85 next", "c1 \\u{85} next"},
      // Line and paragraph separators break lines in editors and viewers; the
      // bidirectional embeddings, overrides and isolates reorder what is shown.
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"file \u202Egnp.exe \u202A\u202B\u202C\u202D", "file \\u{202E}gnp.exe \\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
      {"\u2066\u2067\u2068\u2069 end", "\\u{2066}\\u{2067}\\u{2068}\\u{2069} end"},
      {"tab\tkept, é 你 🎤 \\ kept", "tab\tkept, é 你 🎤 \\ kept"},
      {"marks kept \u200F\u2027\u202F\u2065\u206A", "marks kept \u200F\u2027\u202F\u2065\u206A"},
  };
  for (const auto& row : rows) {
    Record r{Level::info, "t", row.message, std::chrono::system_clock::time_point(std::chrono::seconds(1741356309))};
    const auto line = format_line(r);
    EXPECT_EQ(line, "[2025-03-07][14:05:09][t][INFO] " + row.logged + "\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// A body of megabytes reaches the log as its beginning and a count of what
// was left out, never cut inside a character.
TEST(Log, LongMessagesAreCut) {
  constexpr std::size_t kMax = kMaxMessageBytes;
  struct Row {
    const char* name;
    std::string message;
    std::size_t kept;  // bytes of the message kept; all of them: not cut
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const Row rows[] = {
      {"short", "hello", 5},
      {"at the limit", std::string(kMax, 'a'), kMax},
      {"one byte over", std::string(kMax + 1, 'a'), kMax},
      {"thirty megabytes", std::string(30u << 20, 'a'), kMax},
      {"a character across the limit", std::string(kMax - 1, 'a') + euro + "tail", kMax - 1},
      {"a character ending at the limit", std::string(kMax - 3, 'a') + euro + "tail", kMax},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Capture cap;
    info("t", "{}", row.message);
    const auto logged = cap.records().at(0).message;
    EXPECT_EQ(logged.substr(0, row.kept), row.message.substr(0, row.kept));
    if (row.kept == row.message.size()) {
      EXPECT_EQ(logged, row.message);
    } else {
      EXPECT_EQ(logged.substr(row.kept),
                " [... " + std::to_string(row.message.size() - row.kept) + " more bytes not logged]");
    }
  }
}
