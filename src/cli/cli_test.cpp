/*
 * Checks the command line through its two public functions, with tables of argument lists for the
 * accepted and the rejected cases. Each parse returns a variant, so the tests first assert which
 * alternative it holds and only then read it. Rejections must carry status 2 and write to the
 * error text alone, while help must carry status 0 and write to the output text alone.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

using namespace vellacor::cli;

namespace {

struct ParseCase {
  const char* name;
  // The complete list with the executable path first, unlike RejectCase::args, which leaves the
  // path out.
  std::vector<std::string> argv;
  CliArgs expected;
};

// Builds an expected result from the defaults, so a case names only the flags that should be on.
CliArgs with(std::initializer_list<bool CliArgs::*> flags, std::vector<std::string> links = {}) {
  CliArgs a;
  for (auto f : flags) a.*f = true;
  a.deep_links = std::move(links);
  return a;
}

// Covers the empty list too, which has no executable path to strip, and links on either side of a
// flag, whose order must be kept.
TEST(CommandLine, AcceptedArgumentLists) {
  const std::vector<ParseCase> cases = {
      {"nothing", {"/usr/bin/vellacor"}, {}},
      {"empty argv", {}, {}},
      {"every flag",
       {"vellacor", "--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process", "--cancel",
        "--debug"},
       with({&CliArgs::start_hidden, &CliArgs::no_tray, &CliArgs::toggle_transcription,
             &CliArgs::toggle_post_process, &CliArgs::cancel, &CliArgs::debug})},
      {"order does not matter", {"vellacor", "--debug", "--start-hidden"},
       with({&CliArgs::start_hidden, &CliArgs::debug})},
      {"cancel alone", {"vellacor", "--cancel"}, with({&CliArgs::cancel})},
      {"deep link", {"vellacor", "vellacor://auth?code=1"}, with({}, {"vellacor://auth?code=1"})},
      {"deep link scheme in capitals", {"vellacor", "VELLACOR://x"}, with({}, {"VELLACOR://x"})},
      {"links and flags", {"vellacor", "vellacor://a", "--no-tray", "vellacor://b"},
       with({&CliArgs::no_tray}, {"vellacor://a", "vellacor://b"})},
      {"link after the terminator", {"vellacor", "--", "vellacor://a"}, with({}, {"vellacor://a"})},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since the cases of one table share the same
    // assertion lines.
    SCOPED_TRACE(c.name);
    auto outcome = parse_command_line(c.argv);
    // The message is evaluated only when the assertion fails, and then the variant does hold a
    // CliExit.
    ASSERT_TRUE(std::holds_alternative<CliArgs>(outcome)) << std::get<CliExit>(outcome).err;
    // Compares the whole struct, so a flag switched on by mistake fails the case just like a
    // missing one.
    EXPECT_EQ(std::get<CliArgs>(outcome), c.expected);
  }
}

struct RejectCase {
  const char* name;
  std::vector<std::string> args;
  // Text the error must contain, so that the user can see which argument was refused.
  const char* mentions;
};

// The last case pairs a valid toggle with an unknown option: one bad argument must refuse the
// whole line, not let the toggle through.
TEST(CommandLine, MalformedListsEndWithStatusTwo) {
  const std::vector<RejectCase> cases = {
      {"unknown option", {"--bogus"}, "--bogus"},
      {"no version option", {"--version"}, "--version"},
      {"no short version", {"-V"}, "-V"},
      {"no short forms", {"-d"}, "-d"},
      {"flag with a value", {"--debug=true"}, "--debug"},
      {"flag with another value", {"--cancel=no"}, "--cancel"},
      {"stray word", {"hello"}, "hello"},
      {"other scheme", {"https://example.org"}, "https://example.org"},
      {"single dash long name", {"-debug"}, "-debug"},
      {"unknown option beside a toggle", {"--toggle-transcription", "--bogus"}, "--bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"/opt/vellacor/vellacor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto outcome = parse_command_line(argv);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find(c.mentions), std::string::npos) << exit.err;
    // The name in the usage line is the last part of the path put in front above.
    EXPECT_NE(exit.err.find("Usage: vellacor [OPTIONS]"), std::string::npos) << exit.err;
  }
}

TEST(CommandLine, HelpPageListsEveryOptionAndEndsWithStatusZero) {
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    // A valid flag stands before the help option, so this also shows that help wins over flags
    // already parsed.
    auto outcome = parse_command_line({"/some/dir/vellacor", "--debug", help});
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.err.empty());
    for (const char* text :
         {"Vellacor - Speech to Text", "Usage: vellacor", "--start-hidden", "Start with the main window hidden",
          "--no-tray", "Disable the system tray icon", "--toggle-transcription",
          "Toggle transcription on/off (sent to running instance)", "--toggle-post-process",
          "Toggle transcription with post-processing on/off (sent to running instance)", "--cancel",
          "Cancel the current operation (sent to running instance)", "--debug",
          "Enable debug mode with verbose logging", "-h,--help", "Print help"}) {
      EXPECT_NE(exit.out.find(text), std::string::npos) << text << "\n" << exit.out;
    }
    // Flags never show their value names; links are not offered to people.
    EXPECT_EQ(exit.out.find("START_HIDDEN"), std::string::npos) << exit.out;
    // Searches the whole page, so the word "link" in any future flag description would fail here
    // too.
    EXPECT_EQ(exit.out.find("link"), std::string::npos) << exit.out;
  }
}

// Uses a name other than the default "vellacor", which proves that it is taken from the path.
TEST(CommandLine, UsageNamesTheExecutableByItsFileName) {
  auto outcome = parse_command_line({"/tmp/build/vellacor-dev", "--help"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
  EXPECT_NE(std::get<CliExit>(outcome).out.find("Usage: vellacor-dev"), std::string::npos);
}

TEST(DeepLink, OnlyTheOwnScheme) {
  EXPECT_TRUE(is_deep_link("vellacor://x"));
  EXPECT_TRUE(is_deep_link("Vellacor://"));
  EXPECT_FALSE(is_deep_link("vellacor:/x"));
  EXPECT_FALSE(is_deep_link("vellacorx://x"));
  EXPECT_FALSE(is_deep_link("file:///vellacor://"));
  EXPECT_FALSE(is_deep_link(""));
}

}  // namespace
