// The selection reader against real X clients on the test display.
#include "chat_overlay/selection_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "chat_overlay/testing/selection_owner.hpp"

namespace vellacor::chat_overlay {
namespace {

using namespace std::chrono_literals;
using test_support::OwnedSelection;
using test_support::SelectionOwner;

// The cap counts output bytes: "ab" and the euro sign need 2 + 3 = 5, so a cap of 4 leaves "ab". A
// truncated but well-begun sequence gives one replacement, while in the overlong, surrogate and
// out-of-range rows every byte gives its own.
TEST(SanitizeUtf8, ReplacesMalformedSequencesAndCutsAtCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t cap;
    std::string out;
  } cases[] = {
      {"valid text stays", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", 100, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80" "b", 100, "a\xEF\xBF\xBD" "b"},
      {"Latin-1 byte in UTF-8", "caf\xE9!", 100, "caf\xEF\xBF\xBD!"},
      {"truncated sequence at the end", "ok\xE2\x82", 100, "ok\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", 100, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cap inside a character drops it whole", "ab\xE2\x82\xAC", 4, "ab"},
      {"cap exactly at the end", "ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in, c.cap), c.out) << c.name;
}

TEST(Latin1ToUtf8, MapsEveryByteToItsCodePoint) {
  EXPECT_EQ(latin1_to_utf8("caf\xE9 \xFF", 100), "caf\xC3\xA9 \xC3\xBF");
  // The last character takes two bytes in UTF-8, so 2 + 2 = 4 exceeds the cap of 3 and it is
  // dropped whole.
  EXPECT_EQ(latin1_to_utf8("ab\xE9", 3), "ab");
}

// Repeats one ASCII sentence, so a shorter result is a prefix of a longer one. The capped row
// relies on this when it expects big_text(100'000) from a selection of 300,000 bytes.
std::string big_text(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. ";
  s.resize(n);
  return s;
}

// One row per behaviour: who owns PRIMARY, who is active, what the reader answers.
TEST(SelectionReaderX11, ReadsThePrimarySelectionOfTheActiveApplication) {
  struct Case {
    const char* name;
    OwnedSelection selection;
    bool owner_active;
    std::optional<std::string> expected;  // nothing: an error is expected
    // Matches the reader's own default, so only the rows about the cap need to set it.
    std::size_t max_bytes = 1 << 20;
  } cases[] = {
      {"active owner, UTF-8", {"  hello w\xC3\xB6rld\n"}, true, "  hello w\xC3\xB6rld\n"},
      {"owner not active", {"secret"}, false, ""},
      {"only STRING offered: Latin-1 converted", {"caf\xE9", false}, true, "caf\xC3\xA9"},
      {"invalid bytes replaced", {"bad\xFF\xFE!"}, true, "bad\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"large selection through INCR", {big_text(300'000), true, true, 64 * 1024}, true, big_text(300'000)},
      {"INCR beyond the cap is cut", {big_text(300'000), true, true, 64 * 1024}, true, big_text(100'000), 100'000},
      {"owner that never answers", {"late", true, false}, true, std::nullopt},
  };
  // Never owns a selection; it only gives the "owner not active" row another client's window to
  // put in front.
  SelectionOwner other;
  ASSERT_TRUE(other.error().empty()) << other.error();
  for (auto& c : cases) {
    // A new owner for each row, so the request count and the transfer state checked below belong
    // to that row alone.
    SelectionOwner owner;
    ASSERT_TRUE(owner.error().empty()) << owner.error();
    owner.own(c.selection);
    ASSERT_TRUE(owner.error().empty()) << c.name << ": " << owner.error();
    ASSERT_TRUE(c.owner_active ? owner.activate() : other.activate()) << c.name;

    // A new reader too, so no row can fall back on a window remembered from an earlier one.
    SelectionReader reader({.time_limit = 1000ms, .max_bytes = c.max_bytes});
    auto started = std::chrono::steady_clock::now();
    auto got = reader.read();
    auto took = std::chrono::steady_clock::now() - started;
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), c.expected->size()) << c.name;
      // Compared as a bool, so that a mismatch does not print hundreds of kilobytes; the size
      // check above gives the useful number.
      EXPECT_TRUE(*got == *c.expected) << c.name;
      // With a cap the reader stops asking early, so the sender never reaches its end. Chunks of
      // 65,536 bytes pass a cap of 100,000 at the second one, and the rest is not fetched.
      if (c.selection.incr_chunk && c.max_bytes >= c.selection.bytes.size()) {
        EXPECT_TRUE(owner.incremental_done()) << c.name << ": the transfer went in chunks to its end";
      }
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), "The selection owner did not answer within 1000 ms");
      // The reader gives up only once its deadline has passed, and that deadline is set after
      // `started`, so less than the full limit would mean it quit early.
      EXPECT_GE(took, 1000ms) << c.name;
      EXPECT_LT(took, 3000ms) << c.name;
    }
    // The empty answer alone would not show this, because an owner that was asked and had nothing
    // to give also reads as empty.
    if (std::string(c.name) == "owner not active") {
      EXPECT_EQ(owner.requests(), 0) << "nothing is asked of it";
    }
  }
}

// The owner and the active window come from separate X connections, so their resource ids never
// match and the pid decides. A pid missing on either side counts as a different application.
TEST(SelectionReaderX11, AnotherClientsWindowIsTheSameApplicationOnlyWithTheSamePid) {
  // Pids that are not the reader's own (that one means our panel is in front).
  const auto base = static_cast<std::uint32_t>(::getpid()) + 100'000u;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> owner_pid, active_pid;
    std::string expected;
  } cases[] = {
      {"windows of two processes", base + 1, base + 2, ""},
      {"two windows of one process", base + 3, base + 3, "shared text"},
      {"only the owner carries a pid", base + 4, std::nullopt, ""},
      {"only the active window carries a pid", std::nullopt, base + 5, ""},
  };
  for (const auto& c : cases) {
    SelectionOwner owner(c.owner_pid);
    owner.own({"shared text"});
    ASSERT_TRUE(owner.error().empty()) << c.name << ": " << owner.error();
    // Takes the focus without claiming PRIMARY, which stays with `owner`.
    SelectionOwner active(c.active_pid);
    ASSERT_TRUE(active.activate()) << c.name << ": " << active.error();
    SelectionReader reader({.time_limit = 1000ms});
    auto got = reader.read();
    // A selection that belongs to another application is an empty answer, not an error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
    if (c.expected.empty()) {
      EXPECT_EQ(owner.requests(), 0) << c.name << ": the other process was asked for its text";
    }
  }
}

// The order of reads matters: the reader remembers a foreign window only when it reads while that
// window is active.
TEST(SelectionReaderX11, OurOwnWindowInFrontReadsTheLastForeignApplication) {
  SelectionOwner foreign;
  foreign.own({"from the editor"});
  ASSERT_TRUE(foreign.activate()) << foreign.error();
  SelectionReader reader;
  // Also fills the reader's memory of the last foreign window, which the read behind the panel
  // depends on.
  ASSERT_EQ(reader.read().value_or("error"), "from the editor");

  // Our panel takes the focus; the page asks again.
  SelectionOwner panel(static_cast<std::uint32_t>(::getpid()));
  // The panel carries this process's pid, which the reader takes as its own by default. It claims
  // no selection, so the foreign client still owns PRIMARY.
  ASSERT_TRUE(panel.activate()) << panel.error();
  EXPECT_EQ(reader.read().value_or("error"), "from the editor");

  // A reader that never saw a foreign window has nothing to fall back to.
  SelectionReader fresh;
  // The panel is still in front here, so the error comes from the empty memory and not from a
  // missing active window.
  auto none = fresh.read();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No active window found");
}

}  // namespace
}  // namespace vellacor::chat_overlay
